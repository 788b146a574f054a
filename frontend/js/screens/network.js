// Network map: our nodes on a lettered grid over Europe, the user's route,
// and the list of nodes with their pings and roles. Drawn from the last
// edge list (L.net), the chosen game and region and, during a session, the
// session's entry and relay. It keeps no data of its own and calls nothing.
import { $, h } from '../shell/dom.js';
import { S, L, on } from '../lib/store.js';
import { nodeName, chosenGame, currentRegion } from '../lib/catalog.js';
import { cityIn, hasLoc } from '../lib/play.js';
import { fitText } from '../lib/format.js';

const NS = 'http://www.w3.org/2000/svg';
const W = 800, H = 480;
// How close a text may come to the map's left and right edges.
const EDGE = 4;

const CITIES = {
  'Москва': [37.62, 55.75], 'Амстердам': [4.9, 52.37], 'Санкт-Петербург': [30.32, 59.94],
  'Стокгольм': [18.07, 59.33], 'Франкфурт': [8.68, 50.11], 'Варшава': [21.01, 52.23], 'Вена': [16.37, 48.21],
  'Париж': [2.9, 48.86], 'Лондон': [2.3, 51.5], 'Мадрид': [2.5, 45.2], 'Хельсинки': [24.94, 60.17],
  'Екатеринбург': [54.5, 56.84], 'Новосибирск': [54.5, 52.4],
};
const OTHER = [45, 58];
const FAN = { step: [3.2, -2.6], sides: ['top', 'right'] };
const FAN_SPB = { step: [-3.4, 1.7], sides: ['right', 'top'] };

export const baseCity = (c) => String(c ?? '').replace(/-\d+$/, '');
export const px = (lon, lat) => [30 + (lon - 2) / 53 * 740, 30 + (64 - lat) / 20 * 420];
const where = (city) => CITIES[baseCity(city)] || OTHER;
// The place a node stands at: its city when the map knows it, else the one
// point of every other city (''), where their nodes fan out together.
const placeOf = (city) => (CITIES[baseCity(city)] ? baseCity(city) : '');
const inFrame = (lon, lat) => lon >= 3 && lon <= 54 && lat >= 45 && lat <= 63;

// fanned gives the i-th node of a place: i fan steps from the place; when
// steps would leave the frame, the fan goes on in a new row a step further
// west, and what still falls outside is held at the frame's edge.
export function fanned([lon0, lat0], i, step) {
  let k = 1;
  while (k < 64 && inFrame(lon0 + k * step[0], lat0 + k * step[1])) k++;
  const row = i % k, col = Math.floor(i / k);
  const lon = lon0 + row * step[0] - col * Math.abs(step[0]), lat = lat0 + row * step[1];
  return [Math.min(54, Math.max(3, lon)), Math.min(63, Math.max(45, lat))];
}
const ms = (v) => (typeof v === 'number' && v > 0 ? Math.round(v) : null);

// liveNetModel builds the map's nodes, links and list rows from the caches.
export function liveNetModel() {
  const net = L.net;
  const edges = (net && Array.isArray(net.edges)) ? net.edges : [];
  const best = edges.find((e) => e.id === (net && net.best) && e.ok);
  const bestMs = best ? ms(best.ms) : null;
  const you = { id: 'you', lon: 52.5, lat: 62.2, name: 'Вы', sub: bestMs != null ? 'до входа ' + bestMs + ' мс' : 'ваш компьютер', kind: 'you', side: 'left' };
  const m = { nodes: [you], links: [], rows: [] };
  const g = chosenGame();
  const r = currentRegion(g);
  if (!net || !g) return m;

  let ours = Array.isArray(net.nodes) && net.nodes.length ? net.nodes.slice()
    : edges.map((e) => ({ id: e.id, city: e.city, country: e.country, edge: true, exit: false, online: true }));
  ours.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const session = S.boosted;
  const entry = (session && S.edgeId) || (r && r.edgeId) || net.best || '';
  const exit = (r && r.exitId) || '';
  const relay = session && S.st && S.st.alOn && S.st.relay && S.st.relay.node ? S.st.relay.node : '';
  const meas = new Map(edges.map((e) => [e.id, e]));
  const byCity = new Map();
  for (const n of ours) {
    const c = placeOf(n.city);
    byCity.set(c, (byCity.get(c) || 0) + 1);
  }
  const seen = new Map();
  const backbone = Array.isArray(net.links) ? net.links : [];

  const addNode = (n, { forced = false } = {}) => {
    const e = meas.get(n.id);
    const isEntry = n.id === entry, isExit = n.id === exit, isRelay = n.id === relay;
    const answered = e && e.ok && ms(e.ms) != null;
    const silent = !!n.edge && !answered && !forced;
    const offline = !forced && !n.online;
    const down = offline || silent;
    const m1 = answered ? ms(e.ms) : null;
    let role;
    if (isEntry && isExit) role = 'вход и выход';
    else if (isEntry) role = 'вход';
    else if (isExit) role = 'выход';
    else if (isRelay) role = 'второй вход';
    else if (n.edge) role = 'запасной вход';
    else role = 'выход';
    const special = isEntry || isExit || isRelay;
    let sub;
    if (forced) sub = 'выход';
    else if (silent) sub = 'не отвечает';
    else if (offline) sub = 'не на связи';
    else sub = (special ? role : 'запасной') + (m1 != null ? ' · ' + m1 + ' мс' : '');
    const c = baseCity(n.city);
    const place = placeOf(n.city);
    const i = seen.get(place) || 0;
    seen.set(place, i + 1);
    const fan = c === 'Санкт-Петербург' ? FAN_SPB : FAN;
    const [lon0, lat0] = where(n.city);
    let side;
    if ((byCity.get(place) || 0) > 1) side = fan.sides[Math.min(i, fan.sides.length - 1)];
    else side = lon0 < 12 ? 'top' : 'bottom';
    const [lon, lat] = fanned([lon0, lat0], i, fan.step);
    const node = {
      id: n.id, lon, lat,
      name: nodeName(n.id, n.city), sub, kind: isExit && !isEntry ? 'exit' : 'edge',
      down, idle: !down && !special, side, city: c, entry: !!n.edge, fanned: i > 0,
    };
    m.nodes.push(node);
    if (n.edge) {
      const lit = isEntry || isRelay;
      m.links.push({ a: 'you', b: n.id, on: lit, bb: false, rl: isRelay && !isEntry, dead: silent, text: isEntry && m1 != null ? m1 + ' мс' : '' });
    }
    let does = '';
    if (offline) does = 'не на связи';
    else if (silent) does = 'не отвечает на замер';
    else if (isEntry) does = session ? 'в работе' : 'лучший вход для вас';
    else if (isRelay) does = 'копии пакетов идут и через него';
    else if (isExit) {
      const rc = r && hasLoc(baseCity(r.name)) ? cityIn(baseCity(r.name)) : '';
      does = 'рядом с серверами ' + (g.owner || 'игры') + (rc ? ' в ' + rc : '');
    }
    const mine = backbone.filter((l) => l.a === n.id || l.b === n.id);
    const note = [does, n.provider || '', mine.length ? 'связь с узлами ' + mine.filter((l) => l.up).length + ' из ' + mine.length : ''].filter(Boolean).join(' · ');
    const rank = down ? 4 : isEntry ? 0 : isRelay ? 1 : isExit ? 2 : 3;
    m.rows.push({
      name: node.name, role, ms: m1 != null ? m1 : '—', status: down ? 'down' : special ? '' : 'standby',
      load: m1 != null ? Math.max(0.1, 1 - m1 / 150) : down ? 0 : 0.5, note, rank, id: n.id,
    });
    return node;
  };
  for (const n of ours) addNode(n);

  for (const l of backbone) {
    const route = (l.a === entry && l.b === exit) || (l.a === exit && l.b === entry);
    const rs = relay && ((l.a === relay && l.b === entry) || (l.a === entry && l.b === relay));
    const lm = ms(l.ms);
    m.links.push({ a: l.a, b: l.b, on: !!l.up && (route || !!rs), bb: true, rl: !!rs && !route, dead: !l.up, text: route && l.up && lm != null ? lm + ' мс' : '' });
  }
  if (exit && !m.nodes.some((n) => n.id === exit)) {
    addNode({ id: exit, city: L.names[exit] || exit, edge: false, exit: true, online: true }, { forced: true });
  }
  if (!backbone.length && entry && exit && entry !== exit) m.links.push({ a: entry, b: exit, on: true, bb: false, rl: false, dead: false, text: '' });

  // Game servers, once per city.
  const done = new Set();
  const seg3 = r && r.seg && r.seg[2] > 0 ? r.seg[2] + ' мс' : '';
  for (const reg of g.regions || []) {
    const c = baseCity(reg.name);
    if (!CITIES[c] || done.has(c)) continue;
    done.add(c);
    const mineChosen = r && reg.id === r.id;
    const here = m.nodes.find((n) => n.id !== 'you' && n.kind !== 'pop' && n.city === c);
    if (here) {
      here.sub += ' · рядом ' + (g.owner || 'сервер игры');
      if (mineChosen && exit && here.id !== exit) m.links.push({ a: exit, b: here.id, on: true, bb: false, rl: false, dead: false, text: seg3 });
    } else {
      const id = 'pop:' + c;
      const [lon, lat] = CITIES[c];
      m.nodes.push({ id, lon, lat, name: (g.owner || 'Игра') + ' · ' + c, sub: 'сервер игры', kind: 'pop', side: c === 'Стокгольм' ? 'top' : 'bottom', city: c });
      if (mineChosen && exit) m.links.push({ a: exit, b: id, on: true, bb: false, rl: false, dead: false, text: seg3 });
    }
  }
  m.rows.sort((a, b) => a.rank - b.rank || (a.ms === '—' ? 1e6 : a.ms) - (b.ms === '—' ? 1e6 : b.ms));
  return m;
}

function sv(tag, attrs, text) {
  const el = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) if (v != null && v !== false) el.setAttribute(k, String(v));
  if (text != null) el.textContent = text;
  return el;
}

const reduced = () => !!(globalThis.matchMedia && globalThis.matchMedia('(prefers-reduced-motion: reduce)').matches);

function drawMap(svg, m) {
  svg.replaceChildren();
  const grid = sv('g', { class: 'nm-grid' });
  for (let i = 0; i < 9; i++) {
    const x = 30 + i * 92.5;
    grid.append(sv('line', { x1: x, y1: 30, x2: x, y2: 450 }));
    if (i < 8) grid.append(sv('text', { x: x + 46.25, y: 22, 'text-anchor': 'middle' }, String.fromCharCode(65 + i)));
  }
  for (let j = 0; j < 6; j++) {
    const y = 30 + j * 84;
    grid.append(sv('line', { x1: 30, y1: y, x2: 770, y2: y }));
    if (j < 5) grid.append(sv('text', { x: 18, y: y + 46, 'text-anchor': 'middle' }, String(j + 1)));
  }
  svg.append(grid);
  const at = new Map(m.nodes.map((n) => [n.id, px(n.lon, n.lat)]));
  const links = sv('g', { class: 'nm-links' });
  const texts = sv('g', { class: 'nm-ltexts' });
  const said = [];
  for (const l of m.links) {
    const p = at.get(l.a), q = at.get(l.b);
    if (!p || !q) continue;
    let cls = 'nm-link';
    if (l.on) cls += l.rl ? ' on rl' : ' on';
    else if (l.bb) cls += ' bb';
    if (l.dead) cls += ' dead';
    const d = `M${p[0].toFixed(1)},${p[1].toFixed(1)} L${q[0].toFixed(1)},${q[1].toFixed(1)}`;
    links.append(sv('path', { class: cls, d, 'data-a': l.a, 'data-b': l.b }));
    if (l.on && !l.rl && !reduced()) {
      for (let k = 0; k < 3; k++) {
        const sq = sv('rect', { class: 'nm-pkt', x: -2.5, y: -2.5, width: 5, height: 5 });
        sq.append(sv('animateMotion', { dur: '3.6s', begin: (k * 1.2) + 's', repeatCount: 'indefinite', path: d }));
        links.append(sq);
      }
    }
    if (l.text) said.push([p, q, l.text]);
  }
  svg.append(links);
  const nodes = sv('g', { class: 'nm-nodes' });
  svg.append(nodes, texts);
  // Boxes taken on the map, each with the node it belongs to.
  const owned = [], labels = [];
  for (const n of m.nodes) {
    const [x, y] = at.get(n.id);
    const cls = 'nm-node ' + n.kind + (n.down ? ' down' : '') + (n.idle ? ' idle' : '');
    const gEl = sv('g', { class: cls, 'data-id': n.id, transform: `translate(${x.toFixed(1)},${y.toFixed(1)})` });
    if (n.kind === 'pop') gEl.append(sv('rect', { x: -4, y: -4, width: 8, height: 8 }));
    else if (n.kind === 'you') gEl.append(sv('circle', { r: 5 }));
    else {
      gEl.append(sv('circle', { class: 'ring', r: 11 }));
      gEl.append(sv('path', { class: 'dia', d: 'M0,-7 L7,0 L0,7 L-7,0 Z' }));
      gEl.append(sv('circle', { class: 'core', r: 2.5 }));
    }
    const [tx, ty, anchor] = labelAt(x, n.side);
    const name = sv('text', { class: 'nm-name', x: tx, y: ty, 'text-anchor': anchor }, n.name);
    const sub = sv('text', { class: 'nm-sub', x: tx, y: ty + 13, 'text-anchor': anchor }, n.sub);
    gEl.append(name, sub);
    nodes.append(gEl);
    owned.push([[x - 12, y - 12, x + 12, y + 12], n.id, x, y]);
    labels.push({ n, gEl, name, sub, x, y, tx, ty, anchor });
  }
  // Each text is fitted to the map's width and to the other nodes' marks and
  // texts placed before it: a centred text slides inside the map, then what
  // still does not fit is cut with "…" (left out when not one letter fits),
  // the full wording kept as the node's title. Marks at the node's own point
  // do not count: of nodes drawn on one point the first keeps its texts.
  const cut = new Map();
  const blocked = (b, id, x, y) => b[0] < EDGE - 0.25 || b[2] > W - EDGE + 0.25
    || owned.some(([o, by, ox, oy]) => by !== id && !(ox === x && oy === y) && hits(b, o));
  // place sets a text at its spot, a centred one slid inside the map; it
  // gives the text's box.
  const place = (el, x, y, tx0, ty, anchor, size) => {
    let tx = tx0;
    const box = () => {
      el.setAttribute('x', tx.toFixed(1));
      return textBox(el, x, y, tx, ty, anchor, size, 0.62);
    };
    let b = box();
    if (anchor === 'middle') {
      // Half a unit further in, against the measure's rounding.
      if (b[0] < EDGE) tx += EDGE - b[0] + 0.5;
      else if (b[2] > W - EDGE) tx -= b[2] - (W - EDGE) + 0.5;
      b = box();
    }
    return b;
  };
  for (const l of labels) {
    const { n, gEl, name, sub, x, y } = l;
    let { tx, ty, anchor } = l;
    // A later node of a fanned place whose name does not fit whole on its
    // side tries the other sides before its name is cut.
    if (n.fanned) {
      for (const side of [n.side, ...['top', 'bottom', 'right', 'left'].filter((k) => k !== n.side)]) {
        const [sx, sy, sa] = labelAt(x, side);
        name.setAttribute('y', String(sy));
        name.setAttribute('text-anchor', sa);
        if (!blocked(place(name, x, y, sx, sy, sa, 12), n.id, x, y)) {
          [tx, ty, anchor] = [sx, sy, sa];
          break;
        }
      }
      for (const [el, dy] of [[name, 0], [sub, 13]]) {
        el.setAttribute('y', String(ty + dy));
        el.setAttribute('text-anchor', anchor);
      }
    }
    for (const [el, ty1, size] of [[name, ty, 12], [sub, ty + 13, 10]]) {
      const full = el.textContent;
      const fits = (t) => {
        el.textContent = t;
        return !blocked(place(el, x, y, tx, ty1, anchor, size), n.id, x, y);
      };
      let text = fitText(full, fits);
      if (text === '…') text = '';
      fits(text);
      if (text !== full) cut.set(gEl, [...(cut.get(gEl) || []), full]);
      if (text) owned.push([place(el, x, y, tx, ty1, anchor, size), n.id]);
    }
  }
  // A tooltip is plain text: names joined in one keep to themselves
  // between the isolate marks of Unicode.
  for (const [gEl, texts] of cut) gEl.append(sv('title', {}, texts.length > 1 ? texts.map((t) => '\u2068' + t + '\u2069').join(' · ') : texts[0]));
  const taken = owned.map(([b]) => b);
  for (const [p, q, text] of said) {
    const [x, y] = labelSpot(p, q, text, taken);
    const el = sv('text', { class: 'nm-ltext', x: x.toFixed(1), y: y.toFixed(1), 'text-anchor': 'middle' }, text);
    texts.append(el);
    taken.push(textBox(el, 0, 0, x, y, 'middle', 11, 0.62));
  }
}

// labelAt gives a label's offset from its node at x and its anchor for a
// side; labels near the map's left or right edge are anchored inward.
function labelAt(x, side) {
  let tx = 0, ty = 0, anchor = 'middle';
  if (side === 'top') ty = -30;
  else if (side === 'bottom') ty = 24;
  else if (side === 'left') { tx = -16; anchor = 'end'; ty = -4; } else { tx = 16; anchor = 'start'; ty = -4; }
  if (x + tx < 110 && anchor !== 'start') { anchor = 'start'; tx = side === 'left' ? 16 : -8; }
  if (x + tx > 690 && anchor !== 'end') { anchor = 'end'; tx = side === 'right' ? -16 : 8; }
  return [tx, ty, anchor];
}

// textBox gives the box [x0, y0, x1, y1] a text takes on the map: measured
// when the map is on screen, else reckoned from its length.
function textBox(el, x, y, tx, ty, anchor, size, em) {
  const b = typeof el.getBBox === 'function' ? el.getBBox() : null;
  if (b && b.width > 0) return [x + b.x - 2, y + b.y - 1, x + b.x + b.width + 2, y + b.y + b.height + 1];
  const w = String(el.textContent).length * size * em + 4;
  const x0 = anchor === 'middle' ? tx - w / 2 : anchor === 'end' ? tx - w : tx;
  return [x + x0, y + ty - size, x + x0 + w, y + ty + size * 0.3];
}

const hits = (a, b) => a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];

// labelSpot places a link's text beside its line where it covers no node,
// no node's text and no other link's text: the middle first, then further
// along the line and further from it; the middle when nothing is free.
export function labelSpot(p, q, text, taken) {
  const dx = q[0] - p[0], dy = q[1] - p[1], len = Math.hypot(dx, dy) || 1;
  const w = String(text).length * 11 * 0.62 + 6;
  let first = null;
  for (const off of [12, 22]) {
    for (const t of [0.5, 0.4, 0.6, 0.3, 0.7, 0.2, 0.8]) {
      for (const side of [1, -1]) {
        const x = p[0] + dx * t - side * dy / len * off, y = p[1] + dy * t + side * dx / len * off + 4;
        first = first || [x, y];
        const box = [x - w / 2, y - 11, x + w / 2, y + 3];
        if (!taken.some((b) => hits(box, b))) return [x, y];
      }
    }
  }
  return first;
}

function drawList(box, m) {
  box.replaceChildren();
  if (!m.rows.length) {
    box.append(h('div', { class: 'nm-wait' }, 'Меряем узлы…'));
    return;
  }
  for (const r of m.rows) {
    const segs = h('span', { class: 'nm-bar' });
    const on = Math.round(r.load * 10);
    for (let i = 0; i < 10; i++) segs.append(h('i', { class: i < on ? 'f' : '' }));
    box.append(h('div', { class: 'nm-row' + (r.status ? ' ' + r.status : ''), 'data-id': r.id },
      h('span', { class: 'nm-st' }),
      h('div', { class: 'nm-txt' },
        h('b', {}, h('bdi', { text: r.name }), h('em', {}, ' · ' + r.role)),
        h('small', {}, r.note)),
      h('span', { class: 'nm-ms' }, r.ms === '—' ? '—' : r.ms + ' мс'),
      segs));
  }
}

function frame(root) {
  const legend = h('div', { class: 'nm-legend' },
    h('span', { class: 'l-on' }, 'ваш маршрут'), h('span', { class: 'l-spare' }, 'запасные входы'), h('span', { class: 'l-bb' }, 'связи наших узлов'));
  const svg = sv('svg', { id: 'netMap', viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': 'Схема узлов сети на карте Европы' });
  root.append(
    h('div', { class: 'nm-head' }, h('h1', { class: 'sh' }, 'Сеть'), legend),
    h('div', { class: 'nm-panels' },
      h('div', { class: 'nm-panel nm-mapp' },
        h('div', { class: 'nm-ph' }, h('b', {}, 'Карта узлов'), h('small', {}, 'замер раз в минуту')),
        h('div', { class: 'nm-scroll' }, svg)),
      h('div', { class: 'nm-panel nm-listp' },
        h('div', { class: 'nm-ph' }, h('b', {}, 'Наши узлы'), h('small', {}, 'пинг от вас · связи между узлами')),
        h('div', { id: 'netList' }),
        h('p', { class: 'nm-foot' }, 'Вход — узел рядом с вами, выход — рядом с серверами игры. Если вход перестаёт отвечать, клиент за пару секунд переходит на запасной, а сервер игры продолжает видеть тот же адрес.'))));
}

export const NET = {
  render() {
    const root = $('[data-screen="network"] .wrap');
    if (!root) return;
    if (!$('#netMap', root)) frame(root);
    const m = liveNetModel();
    drawMap($('#netMap', root), m);
    drawList($('#netList', root), m);
  },
  update() { NET.render(); },
};

// The map follows the edge list, the forecasts, a session's start and end,
// and a live answer that brings a new entry (a failover), a new second entry
// or another followed server (its "map" change).
for (const name of ['net', 'estimate', 'session', 'ended']) on(name, () => NET.update());
on('live', (ch) => { if (ch.map) NET.update(); });

export const network = {
  key: 'network',
  draw() { NET.update(); },
  onShow() { NET.update(); },
};
