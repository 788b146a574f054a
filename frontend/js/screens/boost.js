// Boost screen: a running session followed live (the rolling ping, the
// comparison, losses, copies, the home line, the apps, the route diagram, the
// minute chart and the events), the in-game mini window, and the stop.
import { $, $$, h, setText, setIsolated, isolated } from '../shell/dom.js';
import { S, L, APPS, on } from '../lib/store.js';
import { fmt, mmss } from '../lib/format.js';
import { chosenGame as game, currentRegion as R } from '../lib/catalog.js';
import {
  recentMed, recentP95, recentJit, recent, verdict, gainTag, lossTxt, shareTxt,
  homeCell, lineCell, copiesCell, nodeAbbr, lossPoint,
} from '../lib/play.js';
import { artHTML, setPic } from '../shell/pics.js';
import { bar, fill, onFrame, wake, reduced } from '../shell/anim.js';
import { stopSession } from '../lib/ctl/live.js';
import { drawChart, drawDiagram, packetStep, clearPackets } from './boost/draw.js';

const now = () => performance.now();

let lastSec = -1;
let lastSr = 0;
let evN = 0;
const packets = { list: [], next: 0 };

// ---- the frame ----

function cell(title, ...kids) {
  return h('div', { class: 'panel bs-cell' }, h('span', { class: 'bs-ct' }, title), ...kids);
}

function pair(id, label) {
  return h('div', { class: 'bs-pair' }, h('b', { class: 'mono', id: id + 'V' }, '—'), h('small', { id: id + 'L' }, label), h('div', { class: 'segbar', id: id + 'B' }));
}

function frame(root) {
  root.replaceChildren(
    h('div', { class: 'bs-head' },
      h('div', { class: 'bs-art', id: 'bArt' }),
      h('div', { class: 'bs-name' }, h('h1', { class: 'bs-title clamp2', id: 'bTitle' }), h('span', { class: 'bs-region', id: 'bRegion' })),
      h('span', { class: 'tag', id: 'bProto' }),
      h('div', { class: 'bs-state' }, h('span', { class: 'bs-pill', id: 'bPill' }, 'Ускорение включено'), h('span', { class: 'mono bs-timer', id: 'bTimer' }, '00:00')),
      h('button', { class: 'btn bad', id: 'bStop', type: 'button' }, 'Завершить')),
    h('div', { class: 'bs-top' },
      h('div', { class: 'panel bs-big' },
        h('div', { class: 'bs-num', id: 'bNum', 'aria-hidden': 'true' }, h('i', { class: 'dg' }), h('i', { class: 'dg' }), h('i', { class: 'dg' }), h('span', {}, 'МС')),
        h('span', { class: 'sr', id: 'bSr', 'aria-live': 'polite' }),
        h('div', { class: 'bs-vs' }, h('span', { id: 'bDirect' }, 'напрямую — мс'), h('small', {}, 'медианы за 30 с'), h('span', { class: 'bs-gain', id: 'bGain' }, 'меряем…'))),
      h('div', { class: 'bs-cells' },
        cell('Потери за матч', pair('bLossO', 'через Velmo'), pair('bLossD', 'напрямую')),
        cell('Скачки пинга', pair('bJitO', 'через Velmo'), pair('bJitD', 'напрямую')),
        cell('Защита от потерь', h('div', { class: 'bs-pair' }, h('b', { class: 'mono', id: 'bSaved' }, '—'), h('small', { id: 'bSavedL' }, 'защита выключена')),
          h('div', { class: 'bs-pair' }, h('b', { class: 'mono', id: 'bCopies' }, '—'), h('small', {}, 'копий отправлено'))),
        h('div', { class: 'panel bs-cell', id: 'bRelay', hidden: true }, h('span', { class: 'bs-ct' }, 'Второй вход'),
          h('div', { class: 'bs-pair' }, h('b', { class: 'mono', id: 'bRelayShare' }), h('small', { id: 'bRelayName' })),
          h('div', { class: 'bs-pair' }, h('b', { class: 'mono', id: 'bRelayOnly' }), h('small', {}, 'пакетов доставил только он'))),
        cell('Домашняя сеть', h('div', { class: 'bs-pair', id: 'bHome' }, h('b', { class: 'mono', id: 'bHomeV' }, '—'), h('small', { id: 'bHomeL' }, 'домашняя сеть не определена')),
          h('div', { class: 'bs-pair', id: 'bLine' }, h('b', { class: 'mono', id: 'bLineV' }, '—'), h('small', { id: 'bLineL' }, 'фоновые загрузки'))))),
    h('div', { class: 'bs-mid' },
      h('div', { class: 'panel bs-route' },
        h('div', { class: 'pl-ph' }, h('b', { id: 'bRouteT' }, 'Маршрут игры'), h('div', { class: 'bs-tabs', id: 'bTabs' })),
        document.createElementNS('http://www.w3.org/2000/svg', 'svg'),
        h('div', { class: 'bs-legend' }, h('span', { class: 'o' }, 'через Velmo'), h('span', { class: 'd' }, 'напрямую'), h('span', { class: 'x' }, 'потерянный пакет'))),
      h('div', { class: 'panel bs-apps' },
        h('div', { class: 'pl-ph' }, h('b', {}, 'Ускоряем'), h('small', {}, 'у каждого приложения свой выход, туннель один')),
        h('div', { id: 'bApps' }))),
    h('div', { class: 'bs-low' },
      h('div', { class: 'panel bs-chart' },
        h('div', { class: 'pl-ph' }, h('b', {}, 'Пинг за минуту'), h('small', {}, 'оба пути меряем в одно и то же время')),
        h('canvas', { id: 'bChart' })),
      h('div', { class: 'panel bs-events' }, h('div', { class: 'pl-ph' }, h('b', {}, 'События')), h('ol', { id: 'bFeed' }))),
  );
  const svg = $('.bs-route svg', root);
  svg.id = 'bDiag';
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', 'Схема маршрута');
  for (const id of ['bLossOB', 'bLossDB']) bar($('#' + id), 20);
  for (const id of ['bJitOB', 'bJitDB']) bar($('#' + id), 20);
  $('#bStop').addEventListener('click', () => stopSession());
  $('#bTabs').addEventListener('click', (e) => {
    const t = e.target.closest('[data-view]');
    if (!t) return;
    S.view = t.dataset.view;
    drawRoute();
    drawApps();
  });
}

function ensure() {
  const root = $('[data-screen="boost"] .wrap');
  if (root && !$('#bNum', root)) frame(root);
  return root;
}

// ---- entering ----

function regionLabel(v, g, r) {
  if (v.adaptive) return 'Адаптивный маршрут';
  let pre = 'Сервер игры · ';
  if (g.app) pre = 'Приложение · ';
  else if (v.locked || (g.ownSetting && S.region !== 'auto' && g.inSetting.has(S.region))) pre = 'Сервер матча · ';
  return pre + (r ? r.name : '—');
}

function setRegionLabel(text, name) {
  const el = $('#bRegion');
  setIsolated(el, text, [name]);
  el.classList.toggle('ad', text === 'Адаптивный маршрут');
}

// enter draws the session the start answered.
function enter(v) {
  ensure();
  const g = game();
  if (!g) return;
  const r = R(g);
  lastSec = -1;
  document.body.classList.add('boosted');
  $('#bFeed').replaceChildren();
  const art = $('#bArt');
  art.innerHTML = artHTML(g);
  setPic(art.firstElementChild, g);
  setIsolated('#bTitle', g.name, [g.name]);
  $('#bTitle').title = g.name;
  setRegionLabel(regionLabel(v, g, r), r && r.name);
  setText('#bProto', v.protocol || '');
  drawRoute();
  rollTo(r ? (r.ours || r.direct || 0) : 0);
  setPill();
  addEvent('info', { text: S.edgeCity + ' → ' + ((r && r.exit) || '—') + ' → ' + (r ? r.pop : '—'), names: [S.edgeCity, r && r.exit, r && r.pop] },
    'Вход и выход — наши серверы, дальше сервер игры. Прогноз ' + ((r && r.ours) || '—') + ' мс, напрямую до старта было ' + ((r && r.direct) || '—') + ' мс.');
  drawApps();
  updateLive();
}

// live draws what a live answer changed.
function live(ch) {
  for (const e of ch.events) addEvent(e.kind, e.text, e.note, e.at);
  if (ch.pill) setPill();
  if (ch.label != null) setRegionLabel(ch.label);
  if (ch.route) drawRoute();
  if (ch.apps) drawApps();
  if (ch.numbers) updateLive();
}

// ---- numbers ----

function rollTo(value) {
  const cells = $$('#bNum .dg');
  if (!cells.length) return;
  const txt = String(Math.max(0, Math.min(999, Math.round(value || 0)))).padStart(3, ' ');
  cells.forEach((c, i) => {
    const ch = txt[i];
    const blank = ch === ' ';
    c.classList.toggle('blank', blank);
    const want = blank ? '' : ch;
    if (c.textContent !== want) {
      c.textContent = want;
      if (!reduced()) {
        c.classList.remove('roll');
        void c.offsetWidth;
        c.classList.add('roll');
      }
    }
  });
  setText('#railPing', String(Math.round(value || 0)));
}

function setPill() {
  const p = $('#bPill');
  if (!p) return;
  p.textContent = S.failing ? 'Переключаем узел' : 'Ускорение включено';
  p.classList.toggle('failing', S.failing);
}

function tone(el, t) {
  el.dataset.tone = t || '';
}

// updateLive redraws the numbers from the samples.
function updateLive() {
  const s = S.samples;
  const st = S.st;
  const big = recentMed(s, 'o', 5);
  if (big != null) rollTo(big);
  const t = now();
  if (big != null && t - lastSr >= 1000) {
    lastSr = t;
    setText('#bSr', 'Пинг ' + Math.round(big) + ' мс');
  }
  const mo = recentMed(s, 'o', 30);
  const md = recentMed(s, 'd', 30);
  const jit = recentJit(s, 'o', 40);
  const jd = recentJit(s, 'd', 40);
  setText('#bDirect', 'напрямую ' + (md != null ? Math.round(md) : '—') + ' мс');
  const gt = gainTag(big, mo, md, jit, jd, s.length);
  const gEl = $('#bGain');
  gEl.textContent = gt.text;
  tone(gEl, gt.tone);
  if (!st.evenTold && st.pk >= 30 && verdict(mo ?? 0, md ?? 0).kind === 'even') {
    st.evenTold = true;
    addEvent('info', 'Пинг как напрямую', 'Ваш провайдер уже ведёт к серверу игры коротким путём, быстрее по расстоянию не сделать. Velmo держит защиту от потерь: каждый пакет игры идёт дважды, потерянный заменяет копия.');
  }
  const lo = st.pk ? (st.lostO / st.pk) * 100 : 0;
  const ld = st.pk ? (st.lostDWould / st.pk) * 100 : 0;
  setText('#bLossOV', lossTxt(lo));
  setText('#bLossDV', fmt(ld, 1) + '%');
  fill($('#bLossOB'), lo / 8);
  fill($('#bLossDB'), ld / 8);
  if (jit != null) {
    setText('#bJitOV', fmt(jit, 1) + ' мс');
    fill($('#bJitOB'), jit / 10);
  }
  if (jd != null) {
    setText('#bJitDV', fmt(jd, 1) + ' мс');
    fill($('#bJitDB'), jd / 10);
  }
  const c = copiesCell(st);
  setText('#bSavedL', c.label);
  setText('#bSaved', c.saved);
  setText('#bCopies', c.sent);
  const rl = st.alOn && st.relay ? st.relay : null;
  $('#bRelay').hidden = !rl;
  if (rl) {
    setText('#bRelayShare', shareTxt(Number(rl.share) || 0) + '%');
    setIsolated('#bRelayName', rl.name + ' · пришёл первым', [rl.name]);
    setText('#bRelayOnly', fmt(Math.round(Number(rl.only) || 0)));
  }
  const hc = homeCell(S.home, recentMed(s, 'h', 30), recentP95(s, 'h', 30));
  setText('#bHomeL', hc.label);
  const hv = $('#bHomeV');
  hv.textContent = hc.value;
  tone(hv, hc.tone);
  if (hc.title) $('#bHome').title = hc.title;
  else $('#bHome').removeAttribute('title');
  const lc = lineCell(S.line, S.home);
  setText('#bLineL', lc.label);
  const lv = $('#bLineV');
  lv.textContent = lc.value;
  tone(lv, lc.tone);
  miniNumbers();
}

// ---- events ----

function addEvent(kind, line, note, at = now()) {
  const feed = $('#bFeed');
  if (!feed) return;
  const k = kind === 'good' || kind === 'warn' ? kind : 'info';
  const li = h('li', { class: 'ev ' + k + ' new', 'data-kind': kind || 'info', 'data-n': ++evN },
    h('span', { class: 'mono ev-t' }, mmss(Math.max(0, at - S.t0))),
    h('b', {}, ...(line && typeof line === 'object' ? isolated(line.text, line.names) : [line || ''])), note ? h('small', {}, note) : null);
  feed.prepend(li);
  setTimeout(() => li.classList.remove('new'), 1000);
  while (feed.children.length > 30) feed.lastElementChild.remove();
}

// ---- apps list and route ----

function routeOf() {
  const g = game();
  const r = R(g);
  if (S.view && S.view !== 'main' && APPS[S.view]) {
    const a = APPS[S.view];
    return { entry: S.edgeCity, exit: a.exit || '—', pop: a.name, seg: [0, 0, 0], direct: a.direct, loss: 0, lossTxt: '0' };
  }
  return {
    entry: S.edgeCity, exit: (r && r.exit) || '—', pop: r ? r.pop : '—', seg: r ? r.seg : [0, 0, 0],
    direct: r ? r.direct : 0, loss: r ? r.loss : 0, lossTxt: lossPoint(r ? r.loss : 0),
  };
}

function drawRoute() {
  const svg = $('#bDiag');
  if (!svg) return;
  const d = routeOf();
  const st = S.st || {};
  d.relay = st.alOn && st.relay ? st.relay : null;
  d.backup = L.start && L.start.backup;
  d.failing = S.failing;
  clearPackets(svg, packets);
  drawDiagram(svg, d);
}

// wayOf gives the way in and out as a text with its names: the entry's
// city, an arrow and the exit's.
const wayOf = (exit) => ({ text: S.edgeCity + ' → ' + (exit || '—'), names: [S.edgeCity, exit] });

// appRow draws a row of what the session carries; name and route are a text
// with the outside names in it.
function appRow(attrs, art, name, route, ours, direct) {
  const v = verdict(ours, direct);
  const dir = !(direct > 0) ? h('small', {}, 'вместо —')
    : v.kind === 'win' ? h('small', {}, 'вместо ', h('s', {}, String(direct))) : h('small', {}, 'напрямую ' + direct);
  return h('div', { class: 'bs-app', ...attrs }, art, h('span', { class: 'bs-an' }, h('b', { title: name.text }, ...isolated(name.text, name.names)),
    h('small', {}, ...isolated(route.text, route.names))),
    h('span', { class: 'bs-ams' }, h('b', { class: 'mono' }, ours ? ours + ' мс' : '— мс'), dir));
}

function drawApps() {
  const box = $('#bApps');
  const g = game();
  if (!box || !g) return;
  const r = R(g);
  const art = h('div', { class: 'bs-aart' });
  art.innerHTML = artHTML(g);
  setPic(art.firstElementChild, g);
  const rows = [appRow({ 'data-id': g.id }, art, { text: g.name, names: [g.name] }, wayOf(r && r.exit), r ? r.ours : 0, r ? r.direct : 0)];
  const apps = [...S.with].filter((id) => APPS[id]);
  for (const id of apps) {
    const a = APPS[id];
    rows.push(appRow({ 'data-id': id }, null, { text: a.name + ' · ' + a.kind, names: [a.name] }, wayOf(a.exit), a.ours, a.direct));
  }
  box.replaceChildren(...rows);
  const tabs = $('#bTabs');
  if (apps.length) {
    tabs.replaceChildren(h('button', { type: 'button', 'data-view': 'main', 'aria-pressed': String(S.view === 'main') }, g.short),
      ...apps.map((id) => h('button', { type: 'button', 'data-view': id, 'aria-pressed': String(S.view === id) }, APPS[id].name)));
    setText('#bRouteT', 'Маршрут');
  } else {
    tabs.replaceChildren();
    setText('#bRouteT', 'Маршрут игры');
  }
}

// ---- the frame loop's step ----

// step is the screen's one step of the page's frame loop: while a session
// runs it ticks the timer and the open mini window's chart; the chart and
// the route diagram's packets are drawn only while the boost screen shows.
function step(t) {
  if (!S.boosted) return;
  const sec = Math.floor((t - S.t0) / 1000);
  if (sec !== lastSec) {
    lastSec = sec;
    setText('#bTimer', mmss(t - S.t0));
  }
  const mini = $('#ingame');
  if (mini && !mini.hidden) miniChart(t);
  if (S.screen !== 'boost') return;
  const c = $('#bChart');
  const r = R(game());
  if (c) drawChart(c, { samples: S.samples, marks: S.marks, now: t, t0: S.t0, directForecast: r ? r.direct : 0 });
  const svg = $('#bDiag');
  if (svg && !reduced() && r && r.ours > 0) {
    const last3 = recent(S.samples, 'o', 3);
    const cur = last3 != null ? last3 : r.ours;
    packetStep(svg, packets, t, { tunnelMs: (3000 * cur) / r.ours, directMs: (3000 * (r.direct || r.ours)) / r.ours, loss: r.loss || 0 });
  }
}

// ---- the mini window ----

function markSvg() {
  const svgNS = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(svgNS, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  const p = document.createElementNS(svgNS, 'path');
  p.setAttribute('d', 'M1 3h5l2 4 2-4h5l-7 11z');
  svg.append(p);
  return svg;
}

function miniFrame() {
  const el = $('#ingame');
  if ($('.ig-win', el)) return el;
  const win = h('div', { class: 'ig-win', id: 'igWin' },
    h('div', { class: 'ig-top' }, h('b', { class: 'ig-mark' }, markSvg(), 'Velmo'), h('span', { id: 'igState' }, 'ускорено')),
    h('div', { class: 'ig-ping' }, h('b', { class: 'mono', id: 'igPing' }, '—'), h('small', {}, 'мс'), h('span', { class: 'ig-badge', id: 'igBadge' }, '…')),
    h('canvas', { id: 'igChart' }),
    h('div', { class: 'ig-row' }, h('span', {}, 'потери ', h('b', { id: 'igLoss' }, '0%')), h('span', {}, 'скачки ', h('b', { id: 'igJit' }, '—')), h('span', { id: 'igRoute' })));
  const slider = h('input', { type: 'range', id: 'igAlpha', min: 40, max: 100, value: 80, 'aria-label': 'Прозрачность' });
  el.replaceChildren(
    h('div', { class: 'ig-scene' }, h('span', {}, 'здесь идёт ваша игра')),
    win,
    h('div', { class: 'ig-bar' }, h('label', {}, 'Прозрачность ', slider),
      h('button', { class: 'btn small', id: 'igBack', type: 'button' }, 'Вернуться в клиент')));
  win.style.opacity = '0.8';
  slider.addEventListener('input', () => { win.style.opacity = String(Number(slider.value) / 100); });
  $('#igBack', el).addEventListener('click', () => { el.hidden = true; });
  let drag = null;
  win.addEventListener('pointerdown', (e) => {
    const b = win.getBoundingClientRect();
    drag = { dx: e.clientX - b.left, dy: e.clientY - b.top };
    win.setPointerCapture(e.pointerId);
  });
  win.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const box = el.getBoundingClientRect();
    const w = win.offsetWidth;
    const hh = win.offsetHeight;
    const x = Math.min(Math.max(8, e.clientX - box.left - drag.dx), box.width - w - 8);
    const y = Math.min(Math.max(8, e.clientY - box.top - drag.dy), box.height - hh - 8);
    win.style.left = x + 'px';
    win.style.top = y + 'px';
    win.style.right = 'auto';
  });
  win.addEventListener('pointerup', () => { drag = null; });
  return el;
}

function miniNumbers() {
  const el = $('#ingame');
  if (!el || el.hidden || !S.st) return;
  const s = S.samples;
  const big = recentMed(s, 'o', 5);
  setText('#igPing', big != null ? String(Math.round(big)) : '—');
  setText('#igState', S.failing ? 'смена узла' : 'ускорено');
  const v = verdict(recentMed(s, 'o', 30) ?? 0, recentMed(s, 'd', 30) ?? 0);
  const b = $('#igBadge');
  b.textContent = v.kind === 'win' ? '−' + v.ms : v.kind === 'worse' ? '+' + v.ms : v.kind === 'even' ? '±0' : '…';
  b.dataset.tone = v.kind;
  setText('#igLoss', lossTxt(S.st.pk ? (S.st.lostO / S.st.pk) * 100 : 0));
  const j = recentJit(s, 'o', 40);
  setText('#igJit', j != null ? fmt(j, 1) + ' мс' : '—');
  const r = R(game());
  const [inA, outA] = [nodeAbbr(S.edgeCity), nodeAbbr((r && r.exit) || '—')];
  setIsolated('#igRoute', inA + ' → ' + outA, [inA, outA]);
}

function miniChart(t) {
  const c = $('#igChart');
  if (c) drawChart(c, { samples: S.samples, marks: S.marks, now: t, t0: S.t0, span: 30000, tags: false, margins: { l: 4, r: 4, t: 4, b: 4 } });
}

function toggleMini() {
  if (!S.boosted) return;
  const el = miniFrame();
  el.hidden = !el.hidden;
  if (!el.hidden) miniNumbers();
}

// ---- the stop ----

function ended() {
  document.body.classList.remove('boosted');
  clearPackets($('#bDiag'), packets);
  const mini = $('#ingame');
  if (mini) mini.hidden = true;
}

on('session', enter);
on('live', live);
on('stopping', (busy) => { $('#bStop').disabled = busy; });
on('ended', ended);
on('session', () => wake()); // the frame loop runs while a session does

let looped = false;

export const boost = {
  key: 'boost',
  draw() {
    ensure();
    if (!looped) {
      looped = true;
      onFrame(step, () => S.boosted);
    }
  },
  toggleMini,
  onShow() {
    ensure();
    drawApps();
  },
};
