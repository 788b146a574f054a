// Main screen: the power switch of the programs' session, a card per program
// on the list, the last-session card and the carousel. The list belongs to
// the program: the page draws the last MainView it got, polls MainState every
// second and sends each change as one operation answered by the new view.
import { call } from '../api.js';
import { $, h, isOpen } from '../shell/dom.js';
import { toast } from '../shell/toast.js';
import { show } from '../shell/nav.js';
import { authLost, gateKind } from '../shell/gate.js';
import { setPic, letters } from '../shell/pics.js';
import { reduced } from '../shell/anim.js';
import { L } from '../lib/state.js';
import { esc, plural } from '../lib/format.js';
import { nodeName } from '../lib/catalog.js';
import {
  powerLine, switchDisabled, isBusy, cardsSig, listOf, statusOf, clock, edgeTag, joinNames,
} from '../lib/mainview.js';
import { openAdd, closeAdd, addRedraw } from './main_add.js';
import { openPop, closePop, popSync } from './main_route.js';
import { drawLast, drawFy } from './main_last.js';

// What the window knows besides the last answer.
// gen counts the operation answers drawn: a poll whose call began before one
// of them may carry the state from before the change and is dropped.
export const MAIN = { pending: false, sig: '', fy: '', ls: undefined, cand: {}, ended: '', gen: 0 };
// The screen's model of the last answer; cards holds the display records.
export const CX = { list: [], on: false, t0: 0, tab: 'chat', sel: '', fy: 0, anim: false, mv: null, cards: {} };

let built = false;
let tick = 0;

const wrap = () => $('[data-screen="main"] .wrap');

// art builds a picture block of a given size class.
export function art(rec, cls) {
  const b = h('div', { class: 'art ' + cls, 'data-art': rec.id }, h('span', { class: 'art-s', 'data-n': letters(rec.short), text: rec.short || '' }));
  setPic(b, { id: rec.id, hue: rec.hue, icon: rec.icon });
  return b;
}

const knob = () => {
  const s = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  s.setAttribute('viewBox', '0 0 16 16');
  s.setAttribute('aria-hidden', 'true');
  const p = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  p.setAttribute('d', 'M1 3h5l2 4 2-4h5l-7 11z');
  s.append(p);
  return s;
};

function build() {
  const w = wrap();
  if (!w || built) return;
  built = true;
  const sw = h('button', { type: 'button', id: 'pwrSw', class: 'mn-sw', role: 'switch', 'aria-checked': 'false', 'aria-label': 'Velmo' },
    h('i', { class: 'mn-knob' }, knob()));
  sw.addEventListener('click', () => setPower(!CX.on));
  w.replaceChildren(
    h('div', { class: 'mn-head' }, h('h1', { class: 'sh', text: 'Главная' }),
      h('button', { type: 'button', class: 'tag mn-edge', id: 'mainEdge', 'data-go': 'network', text: 'Входы не отвечают' })),
    h('section', { class: 'panel mn-pwr', id: 'pwr' }, sw,
      h('div', { class: 'mn-pt' },
        h('div', { class: 'mn-ptitle' }, 'Velmo ', h('em', { id: 'pwrWord', text: 'выключен' })),
        h('p', { class: 'mn-line', id: 'pwrLine' }),
        h('p', { class: 'mn-tail', id: 'pwrTail', hidden: true })),
      h('div', { class: 'mn-clock', id: 'pwrClock', hidden: true }, h('small', { text: 'Сеанс' }), h('b', { class: 'mono', id: 'pwrTime', text: '00:00:00' }))),
    h('section', { class: 'mn-sec' },
      h('div', { class: 'phrow' }, h('h2', { class: 'ph', text: 'Программы через Velmo' }),
        h('span', { class: 'pnote', text: 'голос и чаты, браузеры, лаунчеры, любая программа' })),
      h('div', { class: 'mn-grid', id: 'cxGrid' })),
    h('button', { type: 'button', class: 'mn-play', id: 'mnPlay', 'data-go': 'play' },
      h('span', { class: 'mn-pt2' }, h('b', { text: 'Игры — на экране «Играть»' }),
        h('small', { text: 'Там маршрут до сервера матча, пинг и потери. Discord и Telegram с главной идут вместе с игрой.' })),
      h('span', { class: 'mn-go' }, 'Играть', h('i', { class: 'chev' }), h('i', { class: 'chev' }))),
    h('div', { class: 'mn-cols' },
      h('section', { class: 'panel mn-last', id: 'mnLast' },
        h('div', { class: 'phrow' }, h('h2', { class: 'ph', text: 'Последний сеанс' }),
          h('button', { type: 'button', class: 'alink', id: 'mnSum', 'data-go': 'summary', hidden: true, text: 'Итоги' })),
        h('div', { id: 'mnLastBody' })),
      h('section', { class: 'panel mn-fy', id: 'mnFy', tabindex: '-1' },
        h('div', { class: 'phrow' }, h('h2', { class: 'ph', text: 'Для вас' }), h('div', { class: 'fy-nav', id: 'fyNav' })),
        h('div', { class: 'fy-stage', id: 'fyStage' }))));
  clearInterval(tick);
  tick = setInterval(drawClock, 1000);
  drawCards(null);
  drawPower();
}

function drawClock() {
  const c = $('#pwrClock');
  if (!c) return;
  c.hidden = !CX.on;
  if (CX.on) $('#pwrTime').textContent = clock(CX.t0 ? Date.now() - CX.t0 : 0);
}

// drawPower draws the panel; word overrides the busy word while a change
// is pending.
function drawPower(word) {
  const pwr = $('#pwr');
  if (!pwr) return;
  const mv = word ? { ...(CX.mv || {}), busy: word } : (CX.mv || {});
  const busy = isBusy(mv, MAIN.pending);
  const sw = $('#pwrSw');
  sw.setAttribute('aria-checked', String(CX.on));
  sw.disabled = switchDisabled(mv, MAIN.pending);
  pwr.classList.toggle('on', CX.on);
  pwr.classList.toggle('busy', busy);
  $('#pwrWord').textContent = CX.on ? 'включён' : 'выключен';
  const { parts, tail } = CX.mv ? powerLine(mv, MAIN.pending) : { parts: [], tail: '' };
  $('#pwrLine').replaceChildren(...parts.map((p) => (typeof p === 'string' ? p : h('kbd', { text: p.key }))));
  const t = $('#pwrTail');
  t.textContent = tail;
  t.hidden = !tail;
  drawClock();
}

function cardEl(it, rec) {
  const st = statusOf(it);
  const input = h('input', { type: 'checkbox', role: 'switch', 'aria-label': 'Ускорять ' + rec.name });
  input.checked = it.on;
  input.addEventListener('change', () => toggle(it.id, input));
  const rm = h('button', { type: 'button', class: 'cx-rm', 'aria-label': 'Убрать ' + rec.name + ' с главной', title: 'Убрать ' + rec.name + ' с главной' });
  rm.addEventListener('click', () => remove(it.id));
  const card = h('div', { class: 'cx ' + it.st, 'data-id': it.id, tabindex: '0' },
    art(rec, 'cx-art'),
    h('div', { class: 'cx-t' }, h('b', { class: 'cx-n', text: rec.name }),
      h('div', { class: 'cx-st' }, h('i', { class: 'cx-dot' }), h('span', { class: 'cx-sv', text: st.text }),
        st.ms ? h('span', { class: 'cx-ms mono', text: st.ms }) : null)),
    h('label', { class: 'sw' }, input, h('i', { class: 'knob' })),
    rm);
  card.addEventListener('click', (e) => {
    if (e.target.closest('.sw, .cx-rm')) return;
    openPop(it.id);
  });
  card.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.target === card) openPop(it.id);
  });
  return card;
}

function emptyBlock() {
  const mv = CX.mv || {};
  const found = Array.isArray(mv.found) ? mv.found : [];
  const box = h('div', { class: 'cx-empty' }, h('h3', { text: 'Какие программы вести через Velmo?' }));
  if (found.length) {
    const addAll = h('button', { type: 'button', class: 'btn', id: 'cxAddFound', text: 'Добавить найденное' });
    addAll.addEventListener('click', () => addFound(addAll));
    const pick = h('button', { type: 'button', class: 'btn ghost', text: 'Выбрать самому' });
    pick.addEventListener('click', () => openAdd('chat'));
    box.append(
      h('p', { text: 'Нашли на компьютере программы, которые играют рядом с играми. Добавьте их одним нажатием или выберите сами.' }),
      h('div', { class: 'cx-chips' }, ...found.map((f) => h('span', { class: 'cx-chip', 'data-id': f.id }, art(f, 'cx-mini'), h('span', { text: f.name })))),
      h('div', { class: 'cx-btns' }, addAll, pick));
  } else {
    const add = h('button', { type: 'button', class: 'btn', text: 'Добавить' });
    add.addEventListener('click', () => openAdd('chat'));
    box.append(h('p', { text: 'Добавьте голосовой чат, мессенджер, браузер или лаунчер: Velmo поведёт его трафик через свои серверы. Игры — на экране «Играть».' }),
      h('div', { class: 'cx-btns' }, add));
  }
  return box;
}

function drawCards(fresh) {
  const grid = $('#cxGrid');
  if (!grid) return;
  if (!CX.mv) return; // nothing is known before the first answer
  if (!CX.list.length) {
    grid.replaceChildren(emptyBlock());
    return;
  }
  const kids = [];
  let k = 0;
  for (const it of CX.list) {
    const c = cardEl(it, CX.cards[it.id]);
    if (fresh && fresh.has(it.id) && !reduced()) {
      c.classList.add('enter');
      c.style.setProperty('--d', (k++ * 45) + 'ms');
    }
    kids.push(c);
  }
  const add = h('button', { type: 'button', class: 'cx-add', id: 'cxAdd', text: 'Добавить программу' });
  add.addEventListener('click', () => openAdd('chat'));
  grid.replaceChildren(...kids, add);
}

// updateMs rewrites only the ping figures of the drawn cards.
function updateMs() {
  for (const it of CX.list) {
    const el = $(`#cxGrid .cx[data-id="${CSS.escape(it.id)}"] .cx-ms`);
    if (el && it.ms) el.textContent = Math.round(it.ms) + ' мс';
  }
}

const edgeName = (mv) => (mv.edge_id ? nodeName(mv.edge_id, mv.edge) : mv.edge);

export function liveMainEdge() {
  const el = $('#mainEdge');
  if (el) el.textContent = edgeTag(CX.mv, L.net, nodeName);
}

function tellMoved(v) {
  if (Array.isArray(v.moved) && v.moved.length) {
    toast('Игры теперь ускоряются на экране «Играть»: ' + esc(joinNames(v.moved)) + ' — там. Главная — для программ', 7000);
  }
}

// liveMainSync takes an answer in and draws what changed; force redraws the
// cards whatever the signature says, anim lets newly listed cards enter.
export function liveMainSync(v, force = false, anim = false) {
  if (!v || typeof v !== 'object') return;
  build();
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
  tellMoved(v);
  if (force || sig !== MAIN.sig) {
    MAIN.sig = sig;
    drawCards(anim ? new Set(list.map((e) => e.id).filter((id) => !before.has(id))) : null);
    drawPower();
    popSync();
    addRedraw();
  } else updateMs();
  CX.anim = false;
  liveMainEdge();
  const at = v.last ? v.last.at : null;
  if (at !== MAIN.ls) {
    MAIN.ls = at;
    drawLast(v.last || null);
  }
  drawFy(v);
}

// liveMainFail handles an operation's failure.
export function liveMainFail(e) {
  const err = e || {};
  if (err.code === 'unauthorized') authLost();
  else toast(esc(err.msg));
}

const END = {
  unauthorized: 'Вход устарел: войдите снова, ускорение остановлено',
  account_blocked: 'Аккаунт заблокирован. Напишите в поддержку',
};

export async function liveMainRefresh() {
  const gen = MAIN.gen;
  let v;
  try {
    v = await call('MainState');
  } catch (e) {
    // The screen stays as it was and the next second asks again; a lost
    // sign-in still leads to the gate.
    if (e && e.code === 'unauthorized' && gateKind() !== 'auth') authLost();
    return CX.mv;
  }
  if (MAIN.pending || !v || typeof v !== 'object') return CX.mv;
  // An answer read before a later operation's answer is not drawn; its
  // one-shot notices are still told, since the program gives them once.
  if (gen === MAIN.gen) liveMainSync(v);
  else tellMoved(v);
  if (v.error && v.error_code !== 'unauthorized') toast(esc(v.error), 6000);
  if (v.ended && v.ended !== MAIN.ended) {
    MAIN.ended = v.ended;
    toast(END[v.ended] || 'Ускорение остановлено');
    if (v.ended === 'unauthorized') authLost();
  }
  return v;
}

export async function setPower(on) {
  if (MAIN.pending) return;
  if (on && !CX.list.some((e) => e.on)) {
    toast('Добавьте или включите хотя бы одну программу');
    return;
  }
  MAIN.pending = true;
  MAIN.gen++;
  MAIN.ended = '';
  drawPower(on ? 'starting' : 'stopping');
  const pwr = $('#pwr');
  if (pwr && !reduced()) {
    pwr.classList.remove('flash');
    void pwr.offsetWidth;
    pwr.classList.add('flash');
    setTimeout(() => pwr.classList.remove('flash'), 700);
  }
  let v;
  try {
    v = await call('MainPower', on);
  } catch (e) {
    MAIN.pending = false;
    drawPower();
    liveMainFail(e);
    liveMainRefresh();
    return;
  }
  MAIN.pending = false;
  liveMainSync(v, true);
  if (on) {
    let t = 'Velmo включён';
    if (v && v.edge) {
      t += ' · вход ' + esc(edgeName(v));
      if (v.edge_ms) t += ' · ' + Math.round(v.edge_ms) + ' мс';
    }
    toast(t);
  } else toast('Velmo выключен: всё идёт напрямую, как без него');
}

async function toggle(id, input) {
  const it = CX.list.find((e) => e.id === id);
  if (!it) return;
  const to = !it.on;
  const name = (CX.cards[id] || {}).name || id;
  let v;
  try {
    v = await call('MainToggle', id, to);
  } catch (e) {
    if (input) input.checked = it.on;
    liveMainFail(e);
    liveMainRefresh();
    return;
  }
  liveMainSync(v, true);
  const how = !to ? 'напрямую, без Velmo' : CX.on ? 'через Velmo' : 'включится вместе с Velmo';
  toast('<b>' + esc(name) + '</b> — ' + how);
}

export async function remove(id) {
  const rec = { ...(CX.cards[id] || { id, name: id, kind: '' }) };
  let v;
  try {
    v = await call('MainRemove', id);
  } catch (e) {
    liveMainFail(e);
    return;
  }
  liveMainSync(v, true);
  const el = toast('Убрали с главной: <b>' + esc(rec.name) + '</b> <button class="link" data-act="undo">Вернуть</button>', 4200);
  el.querySelector('[data-act="undo"]').addEventListener('click', async () => {
    try {
      liveMainSync(await call('MainAdd', rec.id, rec.name, rec.kind === 'proc' ? rec.exe : ''), true, true);
    } catch (e) {
      liveMainFail(e);
    }
  });
}

async function addFound(btn) {
  btn.disabled = true;
  let v;
  try {
    v = await call('MainAddFound');
  } catch (e) {
    btn.disabled = false;
    toast(esc(e.msg));
    return;
  }
  liveMainSync(v, true, true);
  const n = Array.isArray(v && v.entries) ? v.entries.length : 0;
  toast('Добавили ' + n + ' ' + plural(n, 'программу', 'программы', 'программ') + '. Включите Velmo — и они пойдут через наши серверы');
}

// The Telegram card of the carousel: switch the entry on, or add it.
export async function telegramOn() {
  const it = CX.list.find((e) => e.id === 'telegram');
  if (it && it.on) {
    openPop('telegram');
    return;
  }
  try {
    const v = it ? await call('MainToggle', 'telegram', true) : await call('MainAdd', 'telegram', '', '');
    liveMainSync(v, true, !it);
    toast('<b>Telegram</b> — через Амстердам');
  } catch (e) {
    liveMainFail(e);
  }
}

// renderMain draws the cards, the last-session card and the carousel from
// the last answer.
export function renderMain() {
  build();
  drawCards(null);
  drawPower();
  liveMainEdge();
  const mv = CX.mv || {};
  MAIN.ls = mv.last ? mv.last.at : null;
  drawLast(mv.last || null);
  drawFy(mv, true);
}

export const main = {
  key: 'main',
  draw() { renderMain(); },
  refresh: liveMainRefresh,
  // Space: presses the switch unless a dialog is open or it is disabled.
  power() {
    if (isOpen($('#cxAddM')) || isOpen($('#cxPopM'))) return;
    if (MAIN.pending || switchDisabled(CX.mv || {}, false)) return;
    setPower(!CX.on);
  },
  onShow() { build(); },
  closeOverlays() {
    closeAdd();
    closePop();
  },
};

export { openAdd, openPop, show };
