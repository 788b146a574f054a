// The sign-in gate's steps.
import { gateBody, registerGate, setGateBack } from '../shell/gate.js';

let step = '';

function mailStep() {
  step = 'mail';
  gateBody('<h2 class="gt">Вход</h2>');
}

registerGate('auth', mailStep);
setGateBack(mailStep);

// escape goes back from the code step to the mail step.
export function signinEscape() {
  if (step === 'code') mailStep();
}
