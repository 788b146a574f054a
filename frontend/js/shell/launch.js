// The start band: a session's start shown over the window (the nodes, the
// route, the tunnel) while the program starts it, then handed to the boost
// screen. Any start of a Play-screen session goes through liveStart.
import { $, $$, h, setText, isolated } from './dom.js';
import { LIVE } from '../api.js';
import { S, L, on } from '../lib/store.js';
import { nodeName } from '../lib/catalog.js';
import { tween } from './anim.js';
import { claimStart, requestStart, enterSession } from '../lib/ctl/live.js';

// lightLine lights the i-th line of the band's log with its segment.
function lightLine(i) {
  const li = $$('#launch .lb-log li')[i];
  if (!li) return;
  li.classList.add('on');
  $$('#launch .lb-segs i')[i].classList.add('on');
}

// bandLine writes the i-th line of the band's log, its node names (cities)
// isolated, and lights it.
function bandLine(i, text, names = []) {
  const li = $$('#launch .lb-log li')[i];
  if (!li) return;
  li.querySelector('span').replaceChildren(...isolated(text, names));
  lightLine(i);
}

function openBand(g, r) {
  const el = $('#launch');
  const edges = ((L.net && L.net.edges) || []).filter((e) => e.ok).slice(0, 2);
  const cities = edges.map((e) => nodeName(e.id, e.city));
  const nodes = edges.length ? edges.map((e, i) => cities[i] + ' ' + Math.round(Number(e.ms) || 0) + ' мс').join(' · ') : 'меряем';
  const log = h('ol', { class: 'lb-log' });
  for (const t of ['узлы: ' + nodes, 'маршрут: считаем', 'туннель: поднимаем']) log.append(h('li', {}, h('span', {}, ...isolated(t, cities)), h('b', {}, 'OK')));
  const segs = h('div', { class: 'lb-segs' }, h('i'), h('i'), h('i'));
  el.replaceChildren(h('div', { class: 'lb-band' },
    h('div', { class: 'lb-l' }, h('b', { class: 'lb-title' }, 'Ищем маршрут'),
      h('span', { class: 'lb-sub' }, h('bdi', { text: g.short }), ' · ', S.region === 'auto' ? 'авто' : h('bdi', { text: r ? r.name : '—' })), log, segs),
    h('div', { class: 'lb-num' }, h('b', { class: 'mono', id: 'lbMs' }, r && r.direct ? String(r.direct) : '—'), h('span', {}, 'МС')),
    h('i', { class: 'lb-stamp', hidden: true }, 'OK'),
    h('small', { class: 'lb-hint', hidden: LIVE }, 'Нажмите, чтобы пропустить')));
  el.classList.remove('found');
  el.hidden = false;
}

function closeBand() {
  const el = $('#launch');
  el.hidden = true;
  el.classList.remove('found');
}

// The band's times. With the program the steps follow its answer and the
// band cannot be skipped; on the page's samples the band runs 2.6 s from its
// opening and a click skips it.
const BAND_TUNNEL_MS = 450;
const BAND_FOUND_MS = 900;
const BAND_CLOSE_MS = 1700;
const SAMPLE_BAND_MS = 2600;
const SAMPLE_FOUND_MS = 1700;
let bandTimers = [];
const later = (fn, ms) => bandTimers.push(setTimeout(fn, ms));

function bandFound() {
  $('#launch').classList.add('found');
  setText('#launch .lb-title', 'Маршрут найден');
  $('#launch .lb-stamp').hidden = false;
}

const easeInOut = (t) => (t < 0.5 ? 4 * t * t * t : 1 - Math.pow(-2 * t + 2, 3) / 2);

// liveStart starts a session of the chosen game with its region and apps.
export async function liveStart() {
  const claim = claimStart();
  if (!claim) return;
  const { g, r } = claim;
  const opened = Date.now();
  let entered = false;
  let v = null;
  // enter closes the band and hands the session to the boost screen, once.
  const enter = () => {
    if (entered || !v) return;
    entered = true;
    for (const t of bandTimers) clearTimeout(t);
    bandTimers = [];
    $('#launch').onclick = null;
    closeBand();
    enterSession(v, g);
  };
  openBand(g, r);
  bandTimers = [];
  // On the samples a click skips the band, as soon as there is a session.
  let skipped = false;
  $('#launch').onclick = LIVE ? null : () => { skipped = true; enter(); };
  later(() => lightLine(0), 250);
  v = await requestStart(g);
  if (!v) {
    for (const t of bandTimers) clearTimeout(t);
    $('#launch').onclick = null;
    closeBand();
    return;
  }
  if (skipped) {
    enter();
    return;
  }
  const via = Number(v.via) || 0;
  const entry = nodeName(v.edge, v.edge_city);
  const exit = nodeName(v.exit, v.exit_city);
  bandLine(1, 'маршрут: вход ' + entry + ' → выход ' + exit + (via > 0 ? ' · ' + Math.round(via) + ' мс' : ''), [entry, exit]);
  if (via > 0 && v.direct != null && v.direct > 0) {
    const num = $('#lbMs');
    tween(v.direct, via, 900, (x) => { if (!entered) num.textContent = String(Math.round(x)); }, null, easeInOut);
  }
  const session = v;
  later(() => bandLine(2, 'туннель: ' + (session.protocol || '')), BAND_TUNNEL_MS);
  if (LIVE) {
    later(bandFound, BAND_FOUND_MS);
    later(enter, BAND_CLOSE_MS);
  } else {
    const spent = Date.now() - opened;
    later(bandFound, Math.max(BAND_TUNNEL_MS + 50, SAMPLE_FOUND_MS - spent));
    later(enter, Math.max(BAND_TUNNEL_MS + 100, SAMPLE_BAND_MS - spent));
  }
}

on('start', () => liveStart());
