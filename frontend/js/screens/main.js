// Main screen: the power switch of the programs' session, a card per program
// on the list, the last-session card and the carousel. The list belongs to
// the program: the page draws the last MainView it got, polls MainState every
// second and sends each change as one operation answered by the new view.
import { call } from '../api.js';
import { $, h, isOpen, isolated, setIsolated } from '../shell/dom.js';
import { toast } from '../shell/toast.js';
import { artBlock as art } from '../shell/pics.js';
import { reduced } from '../shell/anim.js';
import { L, on } from '../lib/store.js';
import { esc, escName, plural } from '../lib/format.js';
import { nodeName } from '../lib/catalog.js';
import { powerLine, switchDisabled, isBusy, statusOf, clock, edgeTag } from '../lib/mainview.js';
import { MAIN, CX, sync, fail, refresh } from '../lib/ctl/main.js';
import { openAdd, closeAdd, addRedraw } from './main/add.js';
import { openPop, closePop, popSync } from './main/route.js';
import { remove } from './main/remove.js';
import { drawLast, drawFy } from './main/last.js';

let built = false;
let tick = 0;

const wrap = () => $('[data-screen="main"] .wrap');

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
  const names = ((CX.mv && CX.mv.entries) || []).map((e) => e.name);
  $('#pwrLine').replaceChildren(...parts.flatMap((p) => (typeof p === 'string' ? isolated(p, names) : [h('kbd', { text: p.key })])));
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
    h('div', { class: 'cx-t' }, h('b', { class: 'cx-n', text: rec.name, title: rec.name }),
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
      h('div', { class: 'cx-chips' }, ...found.map((f) => h('span', { class: 'cx-chip', 'data-id': f.id, title: f.name }, art(f, 'cx-mini'), h('bdi', { text: f.name })))),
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

function liveMainEdge() {
  const el = $('#mainEdge');
  if (!el) return;
  const cities = [];
  const named = (id, city) => {
    const n = nodeName(id, city);
    cities.push(n);
    return n;
  };
  setIsolated(el, edgeTag(CX.mv, L.net, named), cities);
}

// drawSync draws what an answer taken in changed.
function drawSync({ drawn, fresh, last }) {
  build();
  if (drawn) {
    drawCards(fresh);
    drawPower();
    popSync();
    addRedraw();
  } else updateMs();
  liveMainEdge();
  if (last) drawLast(CX.mv.last || null);
  drawFy(CX.mv);
}

on('main', drawSync);

async function setPower(on) {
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
    fail(e);
    refresh();
    return;
  }
  MAIN.pending = false;
  sync(v, true);
  // The answer tells what came of it: a session the service ended as it came
  // up leaves the switch off, and sync has told the reason.
  if (on && !(v && v.on)) return;
  if (on) {
    let t = 'Velmo включён';
    if (v && v.edge) {
      t += ' · вход ' + escName(edgeName(v));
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
    fail(e);
    refresh();
    return;
  }
  sync(v, true);
  const how = !to ? 'напрямую, без Velmo' : CX.on ? 'через Velmo' : 'включится вместе с Velmo';
  toast('<b>' + esc(name) + '</b> — ' + how);
}

async function addFound(btn) {
  btn.disabled = true;
  let v;
  try {
    v = await call('MainAddFound');
  } catch (e) {
    btn.disabled = false;
    fail(e);
    return;
  }
  sync(v, true, true);
  const n = Array.isArray(v && v.entries) ? v.entries.length : 0;
  toast('Добавили ' + n + ' ' + plural(n, 'программу', 'программы', 'программ') + '. Включите Velmo — и они пойдут через наши серверы');
}

// renderMain draws the cards, the last-session card and the carousel from
// the last answer.
function renderMain() {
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
