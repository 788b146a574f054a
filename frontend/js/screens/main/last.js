// The main screen's lower panels: the last finished session with its ping
// chart, and the carousel "Для вас".
import { call } from '../../api.js';
import { $, h } from '../../shell/dom.js';
import { show } from '../../shell/nav.js';
import { toast } from '../../shell/toast.js';
import { reduced } from '../../shell/anim.js';
import { artBlock as art } from '../../shell/pics.js';
import * as upd from '../../shell/update.js';
import { S, L, APPS } from '../../lib/store.js';
import {
  lossText, gainOf, durationText, whenText, sparkPoints, pathOf, fyCards, fySig, SPARK_W, SPARK_H,
} from '../../lib/mainview.js';
import { MAIN, CX, sync, fail } from '../../lib/ctl/main.js';
import { openPop } from './route.js';

const NS = 'http://www.w3.org/2000/svg';
const svg = (tag, attrs) => {
  const el = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
};

function spark(last) {
  const { via, dir } = sparkPoints(last.via_series, last.dir_series);
  const v = Math.round(Number(last.via) || 0);
  let label = 'Пинг за сеанс: через Velmo около ' + v + ' мс';
  if (Number(last.direct) > 0) label += ', напрямую около ' + Math.round(last.direct) + ' мс';
  const s = svg('svg', { class: 'ls-spark', viewBox: `0 0 ${SPARK_W} ${SPARK_H}`, preserveAspectRatio: 'none', role: 'img', 'aria-label': label });
  const line = pathOf(via);
  s.append(svg('path', { class: 'ls-area', d: line + ` L${SPARK_W} ${SPARK_H} L0 ${SPARK_H} Z` }));
  if (dir.length) s.append(svg('path', { class: 'ls-dir', d: pathOf(dir) }));
  s.append(svg('path', { class: 'ls-via', d: line }));
  const legend = h('div', { class: 'ls-legend' }, h('span', { class: 'lg-via', text: 'через Velmo' }),
    dir.length ? h('span', { class: 'lg-dir', text: 'напрямую' }) : null);
  return [s, legend];
}

const fig = (value, label, cls) => h('div', { class: 'ls-fig' + (cls ? ' ' + cls : '') }, h('b', { class: 'mono', text: value }), h('small', { text: label }));

export function drawLast(last) {
  const body = $('#mnLastBody');
  if (!body) return;
  $('#mnSum').hidden = !S.hasSummary;
  if (!last) {
    body.replaceChildren(h('p', { class: 'mn-empty', text: 'Здесь будет ваш первый сеанс: пинг через Velmo и напрямую, потери и сколько длилась игра.' }));
    return;
  }
  const gain = gainOf(last);
  const kids = [
    h('div', { class: 'ls-head' }, art({ id: last.game, short: last.short, hue: last.hue, icon: last.icon }, 'ls-art'),
      h('div', { class: 'ls-t' }, h('b', { text: last.name, title: last.name }), h('small', { text: whenText(last.at, Date.now()) + ' · ' + durationText(last.duration_ms) }))),
    h('div', { class: 'ls-figs' },
      fig(Math.round(Number(last.via) || 0) + 'мс', 'средний пинг'),
      gain ? fig(gain.text, gain.label, gain.good ? 'good' : '') : null,
      fig(lossText(last.loss), 'потери')),
  ];
  if (Array.isArray(last.via_series) && last.via_series.length > 1) kids.push(...spark(last));
  body.replaceChildren(...kids);
}

// The carousel: one card at a time, the next every 7 s.
const TURN = 7000;
const FY = { cards: [], i: 0, left: TURN, t0: 0, timer: 0, hover: false, focus: false };
let wired = false;

const held = () => FY.hover || FY.focus;

function stopTimer() {
  if (!FY.timer) return;
  clearTimeout(FY.timer);
  FY.timer = 0;
  FY.left = Math.max(0, FY.left - (Date.now() - FY.t0));
}

function schedule() {
  clearTimeout(FY.timer);
  FY.timer = 0;
  if (FY.cards.length < 2 || held() || reduced() || document.hidden) return;
  FY.t0 = Date.now();
  FY.timer = setTimeout(onTime, FY.left);
}

function onTime() {
  FY.timer = 0;
  if (S.screen !== 'main') {
    FY.left = TURN; // the card stays; its time starts again
    markDashes();
    schedule();
    return;
  }
  turn(1);
}

function cardEl(c) {
  const b = h('button', { type: 'button', class: 'btn small fy-btn', text: c.button });
  b.addEventListener('click', () => act(c.action));
  const el = h('div', { class: 'fy-card', 'data-key': c.key },
    h('i', { class: 'fy-glyph', 'aria-hidden': 'true', text: c.short }),
    h('span', { class: 'fy-chip', text: c.key.toUpperCase() }),
    h('div', { class: 'fy-row' }, h('span', { class: 'fy-sq', text: c.short }),
      h('div', { class: 'fy-t' }, h('b', { text: c.title }), h('p', { text: c.text }))),
    b);
  el.style.setProperty('--k', c.color);
  el.querySelector('.fy-sq').style.setProperty('--sq', c.sq);
  return el;
}

// The Telegram card of the carousel: switch the entry on, or add it.
async function telegramOn() {
  const it = CX.list.find((e) => e.id === 'telegram');
  if (it && it.on) {
    openPop('telegram');
    return;
  }
  try {
    const v = it ? await call('MainToggle', 'telegram', true) : await call('MainAdd', 'telegram', '', '');
    sync(v, true, !it);
    toast('<b>Telegram</b> — через Амстердам');
  } catch (e) {
    fail(e);
  }
}

function act(action) {
  if (action === 'play') show('play');
  else if (action === 'settings') show('settings');
  else if (action === 'telegram') telegramOn();
  else if (action === 'update' && typeof upd.openUpd === 'function') upd.openUpd();
}

function markDashes() {
  const nav = $('#fyNav');
  if (!nav) return;
  nav.querySelectorAll('.fy-dash').forEach((d, j) => {
    d.classList.remove('cur');
    if (j === FY.i) {
      void d.offsetWidth; // restart the filling
      d.classList.add('cur');
    }
    d.setAttribute('aria-current', String(j === FY.i));
  });
  nav.classList.toggle('held', held());
}

// turn moves by dir cards (or to index to) and slides the cards.
function turn(dir, to) {
  const n = FY.cards.length;
  if (n < 2) return;
  const next = to === undefined ? (FY.i + dir + n) % n : to;
  if (next === FY.i) return;
  const back = to === undefined ? dir < 0 : next < FY.i;
  const stage = $('#fyStage');
  const old = stage.querySelector('.fy-card:not(.gone)');
  FY.i = next;
  CX.fy = next;
  const el = cardEl(FY.cards[next]);
  if (old) {
    if (reduced()) old.remove();
    else {
      old.classList.add('gone', back ? 'out-r' : 'out-l');
      setTimeout(() => old.remove(), 500);
      el.classList.add(back ? 'in-l' : 'in-r');
    }
  }
  stage.append(el);
  FY.left = TURN;
  markDashes();
  schedule();
}

function wire(panel) {
  if (wired) return;
  wired = true;
  const nav = () => $('#fyNav');
  const hold = () => { stopTimer(); nav().classList.add('held'); };
  const release = () => {
    if (held()) return;
    FY.left = Math.max(500, FY.left);
    nav().classList.remove('held');
    schedule();
  };
  panel.addEventListener('mouseenter', () => { FY.hover = true; hold(); });
  panel.addEventListener('mouseleave', () => { FY.hover = false; release(); });
  panel.addEventListener('focusin', () => { FY.focus = true; hold(); });
  panel.addEventListener('focusout', (e) => {
    if (e.relatedTarget && panel.contains(e.relatedTarget)) return;
    FY.focus = false;
    release();
  });
  panel.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowLeft') { e.preventDefault(); turn(-1); }
    if (e.key === 'ArrowRight') { e.preventDefault(); turn(1); }
  });
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) stopTimer();
    else schedule();
  });
}

// drawFy rebuilds the carousel when its cards changed (or when forced).
export function drawFy(mv, force = false) {
  const stage = $('#fyStage');
  if (!stage) return;
  const cards = fyCards(mv, L.update, !!APPS.telegram);
  const sig = fySig(cards);
  if (!force && sig === MAIN.fy) return;
  MAIN.fy = sig;
  wire($('#mnFy'));
  const key = FY.cards[FY.i] && FY.cards[FY.i].key;
  FY.cards = cards;
  const same = cards.findIndex((c) => c.key === key);
  FY.i = same >= 0 ? same : 0;
  CX.fy = FY.i;
  stage.replaceChildren(cardEl(cards[FY.i]));
  const nav = $('#fyNav');
  const prev = h('button', { type: 'button', class: 'fy-arr', 'aria-label': 'Предыдущая карточка', title: 'Предыдущая карточка', text: '‹' });
  prev.addEventListener('click', () => turn(-1));
  const next = h('button', { type: 'button', class: 'fy-arr', 'aria-label': 'Следующая карточка', title: 'Следующая карточка', text: '›' });
  next.addEventListener('click', () => turn(1));
  const dashes = cards.map((c, j) => {
    const d = h('button', { type: 'button', class: 'fy-dash', 'aria-label': c.title }, h('i'));
    d.addEventListener('click', () => turn(0, j));
    return d;
  });
  nav.replaceChildren(h('div', { class: 'fy-dashes' }, ...dashes), prev, next);
  nav.hidden = cards.length < 2;
  if (same < 0) FY.left = TURN;
  markDashes();
  schedule();
}
