// Account screen and the account as shown.
import { ACC } from '../lib/state.js';
import { dmy } from '../lib/format.js';
import { stubHeading } from './stub.js';

// liveAccount takes an account view into ACC.
export function liveAccount(v) {
  ACC.signedIn = true;
  ACC.mail = v.email || '';
  ACC.via = v.via || '';
  ACC.who = '';
  ACC.staff = v.staff || '';
  ACC.devices = (v.devices || []).map((d) => ({
    id: d.id, name: d.name, os: 'Windows', me: !!d.me,
    seen: d.connected ? 'сейчас с ускорением' : 'добавлен ' + (d.created && !isNaN(Date.parse(d.created)) ? dmy(Date.parse(d.created)) : ''),
  }));
  account.draw();
}

export const account = {
  key: 'account',
  draw() { stubHeading('account', 'Аккаунт'); },
  onShow() {},
};
