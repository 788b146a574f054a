// The main screen's sync with the program: the list belongs to the program,
// the page keeps the last MainView it got, polls MainState every second and
// takes each operation's answer in. The views redraw on the "main" signal.
import { call } from '../../api.js';
import { emit } from '../store.js';
import { esc, escName } from '../format.js';
import { authGone } from '../uierror.js';
import { cardsSig, listOf, joinNames } from '../mainview.js';

// What the window knows besides the last answer.
// gen counts the operation answers taken in: a poll whose call began before
// one of them may carry the state from before the change and is dropped.
export const MAIN = { pending: false, sig: '', fy: '', ls: undefined, cand: {}, ended: '', gen: 0 };
// The screen's model of the last answer; cards holds the display records.
export const CX = { list: [], on: false, t0: 0, tab: 'chat', sel: '', fy: 0, anim: false, mv: null, cards: {} };

const END = {
  unauthorized: 'Вход устарел: войдите снова, ускорение остановлено',
  account_blocked: 'Аккаунт заблокирован. Напишите в поддержку',
};

// tell passes on the one-shot notices of an answer: the program hands each of
// them out once, in whichever answer (the poll's or an operation's) comes
// first, so every answer is told, also one that is not drawn.
export function tell(v) {
  if (!v || typeof v !== 'object') return;
  if (Array.isArray(v.moved) && v.moved.length) {
    emit('toast', 'Игры теперь ускоряются на экране «Играть»: ' + joinNames((v.moved || []).map(escName)) + ' — там. Главная — для программ', 7000);
  }
  if (v.error && v.error_code !== 'unauthorized') emit('toast', esc(v.error), 6000);
  if (v.ended && v.ended !== MAIN.ended) {
    MAIN.ended = v.ended;
    emit('toast', END[v.ended] || 'Ускорение остановлено');
    if (v.ended === 'unauthorized') emit('unauthorized');
  }
}

// sync takes an answer in. The signal tells whether the cards are drawn
// again (force, or another signature), which cards are new (with anim) and
// whether the last session changed.
export function sync(v, force = false, anim = false) {
  if (!v || typeof v !== 'object') return;
  if (force) MAIN.gen++;
  const sig = cardsSig(v);
  const before = new Set(CX.list.map((e) => e.id));
  const { list, cards } = listOf(v);
  CX.mv = v;
  CX.list = list;
  CX.cards = cards;
  CX.on = !!v.on;
  CX.t0 = v.since || 0;
  CX.anim = anim;
  tell(v);
  const drawn = force || sig !== MAIN.sig;
  if (drawn) MAIN.sig = sig;
  const fresh = drawn && anim ? new Set(list.map((e) => e.id).filter((id) => !before.has(id))) : null;
  const at = v.last ? v.last.at : null;
  const last = at !== MAIN.ls;
  if (last) MAIN.ls = at;
  emit('main', { drawn, fresh, last });
  CX.anim = false;
}

// fail tells an operation's failure.
export function fail(e) {
  if (!authGone(e)) emit('toast', esc((e && e.msg) || ''));
}

// refresh is the poll's step; it gives the view it drew (or the last one).
export async function refresh() {
  const gen = MAIN.gen;
  let v;
  try {
    v = await call('MainState');
  } catch (e) {
    // The screen stays as it was and the next second asks again.
    return CX.mv;
  }
  if (!v || typeof v !== 'object') return CX.mv;
  // While a power change is pending a poll's answer is not drawn (the
  // change's own answer is the one to draw), and neither is one read before a
  // later operation's answer; their one-shot notices are still told.
  if (MAIN.pending || gen !== MAIN.gen) {
    tell(v);
    return CX.mv;
  }
  sync(v);
  return v;
}
