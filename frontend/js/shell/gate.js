// The full-window gate: sign-in ("auth"), install ("install") and the forced
// update ("force"). The screens that own those steps fill its card.
import { $ } from './dom.js';
import { shown } from '../api.js';
import { stopTimers } from './timers.js';
import { L, ACC } from '../lib/state.js';
import { gateNetLine } from '../lib/bootsteps.js';
import { SUPPORT } from '../config.js';

const fillers = {}; // kind -> function filling the card
const escapes = {}; // kind -> what Escape does on it
let back = null; // the sign-in's mail step, for the card's "Назад"

// registerGate names the function filling a kind's card and, optionally,
// what Escape does while it is open.
export function registerGate(kind, fn, onEscape) {
  fillers[kind] = fn;
  if (onEscape) escapes[kind] = onEscape;
}

// gateEscape runs the open gate's Escape, if it has one.
export function gateEscape() {
  const fn = escapes[gateKind()];
  if (fn) fn();
}

export function setGateBack(fn) {
  back = fn;
}

export const gateKind = () => {
  const g = $('#gate');
  return g && !g.hidden ? g.dataset.kind : '';
};

function replay(el, cls) {
  el.classList.remove(cls);
  void el.offsetWidth;
  el.classList.add(cls);
}

export function openGate(kind) {
  const g = $('#gate');
  $('#gateNet').textContent = gateNetLine(L.net);
  $('#gateHelp').textContent = 'Помощь: ' + SUPPORT + ' · ' + 'версия ' + ACC.ver;
  stopTimers();
  g.dataset.kind = kind;
  g.hidden = false;
  shown('gate');
  replay(g, 'enter');
  const fn = fillers[kind];
  if (fn) fn();
}

export function closeGate() {
  const g = $('#gate');
  g.hidden = true;
  g.dataset.kind = '';
}

// gateBody replaces the card's content. The markup is the caller's; every
// outside text in it must have gone through esc.
export function gateBody(html) {
  const card = $('#gateCard');
  card.innerHTML = html;
  replay(card, 'enter');
  const b = card.querySelector('[data-back]');
  if (b && back) b.addEventListener('click', () => back());
}

// authLost marks the page signed out and opens the sign-in gate; the screens
// call it for the code "unauthorized".
export function authLost() {
  ACC.signedIn = false;
  openGate('auth');
}
