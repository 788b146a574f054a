// The boost screen's drawings: the one-minute ping chart on a canvas and the
// route diagram in SVG with its travelling packets.
import { tagsApart, relayLabel } from '../../lib/play.js';
import { fitText } from '../../lib/format.js';

const NS = 'http://www.w3.org/2000/svg';

function sv(tag, attrs, text) {
  const el = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) if (v != null) el.setAttribute(k, String(v));
  if (text != null) el.textContent = text;
  return el;
}

// The theme's colours, read once: reading computed styles every frame
// would cost a style pass each time.
let colours = null;
function theme() {
  if (!colours) {
    const st = getComputedStyle(document.documentElement);
    const v = (name, dflt) => st.getPropertyValue(name).trim() || dflt;
    colours = { text3: v('--text-3', '#7D8595'), ours: v('--ours', '#27E1FA'), direct: v('--direct', '#FF9548'), warn: v('--warn', '#FFC53D'), bad: v('--bad', '#FF4560') };
  }
  return colours;
}

// Canvas sizes kept by an observer, so a frame never forces a layout.
const sizes = new WeakMap();
const watcher = typeof ResizeObserver === 'function'
  ? new ResizeObserver((entries) => {
    for (const e of entries) sizes.set(e.target, { w: e.contentRect.width, h: e.contentRect.height });
  })
  : null;

function sizeOf(canvas) {
  let sz = sizes.get(canvas);
  if (!sz) {
    const b = canvas.getBoundingClientRect();
    sz = { w: b.width, h: b.height };
    sizes.set(canvas, sz);
    if (watcher) watcher.observe(canvas);
  }
  return sz;
}

// ---- chart ----

const M = { l: 34, r: 60, t: 16, b: 24 };
const YMAX = 125;
const SPAN = 60000;
const PERIOD = 1000;

let hatch = null;
let warnHatch = null;

function hatchPattern(ctx, colour) {
  const c = document.createElement('canvas');
  c.width = 8;
  c.height = 8;
  const x = c.getContext('2d');
  x.strokeStyle = colour;
  x.lineWidth = 1;
  x.beginPath();
  x.moveTo(0, 8);
  x.lineTo(8, 0);
  x.stroke();
  return ctx.createPattern(c, 'repeat');
}

// The segments of a line: runs of answered samples, broken at a missing
// value (when breakMissing) and where two samples are more than maxGap apart.
function runs(samples, key, maxGap, breakMissing) {
  const out = [];
  let cur = [];
  let last = null;
  for (const s of samples) {
    const v = s[key];
    if (v == null) {
      if (breakMissing && cur.length) {
        out.push(cur);
        cur = [];
      }
      continue;
    }
    if (last && s.t - last.t > maxGap && cur.length) {
      out.push(cur);
      cur = [];
    }
    cur.push(s);
    last = s;
  }
  if (cur.length) out.push(cur);
  return out;
}

// valueAt interpolates a path's value at time t, else the last answered of
// the eight samples before it.
function valueAt(samples, key, t) {
  for (let i = samples.length - 1; i > 0; i--) {
    const a = samples[i - 1];
    const b = samples[i];
    if (a.t <= t && b.t >= t && a[key] != null && b[key] != null) {
      const k = b.t === a.t ? 1 : (t - a.t) / (b.t - a.t);
      return a[key] + (b[key] - a[key]) * k;
    }
  }
  let seen = 0;
  for (let i = samples.length - 1; i >= 0 && seen < 8; i--) {
    if (samples[i].t > t) continue;
    seen++;
    if (samples[i][key] != null) return samples[i][key];
  }
  return null;
}

// drawChart paints samples [{t, o, d}] (page-clock times) as they stand at now.
export function drawChart(canvas, { samples, marks, now, t0 = -Infinity, directForecast = 0, span = SPAN, tags = true, margins = M }) {
  const box = sizeOf(canvas);
  const dpr = Math.min(2, globalThis.devicePixelRatio || 1);
  const w = Math.max(1, Math.round(box.w));
  const hgt = Math.max(1, Math.round(box.h));
  if (canvas.width !== w * dpr || canvas.height !== hgt * dpr) {
    canvas.width = w * dpr;
    canvas.height = hgt * dpr;
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, hgt);
  const m = margins;
  const pw = w - m.l - m.r;
  const ph = hgt - m.t - m.b;
  const at = now - PERIOD; // the picture runs one period behind
  const X = (t) => m.l + ((t - (at - span)) / span) * pw;
  const Y = (v) => m.t + ph - (Math.min(v, YMAX) / YMAX) * ph;
  const { text3, ours, direct, warn, bad } = theme();

  // Grid and labels.
  ctx.font = '10px "IBM Plex Mono", monospace';
  ctx.fillStyle = text3;
  ctx.strokeStyle = '#1E232C';
  ctx.lineWidth = 1;
  ctx.setLineDash([2, 4]);
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  for (const v of [0, 25, 50, 75, 100, 125]) {
    const y = Math.round(Y(v)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(m.l, y);
    ctx.lineTo(m.l + pw, y);
    ctx.stroke();
    ctx.fillText(String(v), m.l - 6, y);
  }
  ctx.setLineDash([]);
  ctx.textBaseline = 'top';
  ctx.textAlign = 'left';
  ctx.fillText('−' + Math.round(span / 1000) + ' С', m.l, m.t + ph + 8);
  ctx.textAlign = 'center';
  ctx.fillText('−' + Math.round(span / 2000) + ' С', m.l + pw / 2, m.t + ph + 8);
  ctx.textAlign = 'right';
  ctx.fillText('СЕЙЧАС', m.l + pw, m.t + ph + 8);

  ctx.save();
  ctx.beginPath();
  ctx.rect(m.l, 0, pw + 1, hgt);
  ctx.clip();

  // Failure gaps.
  for (const g of marks || []) {
    const x1 = X(g.from);
    const x2 = X(g.to == null ? now : g.to);
    if (x2 < m.l || x1 > m.l + pw) continue;
    if (!warnHatch) warnHatch = hatchPattern(ctx, warn);
    ctx.fillStyle = warnHatch;
    ctx.globalAlpha = 0.5;
    ctx.fillRect(x1, m.t, Math.max(2, x2 - x1), ph);
    ctx.globalAlpha = 1;
    ctx.fillStyle = warn;
    ctx.textAlign = 'left';
    ctx.textBaseline = 'top';
    ctx.fillText('СМЕНА УЗЛА', x1 + 4, m.t + 4);
  }

  const smooth = (pts) => {
    ctx.moveTo(pts[0][0], pts[0][1]);
    for (let i = 1; i < pts.length - 1; i++) {
      const mx = (pts[i][0] + pts[i + 1][0]) / 2;
      const my = (pts[i][1] + pts[i + 1][1]) / 2;
      ctx.quadraticCurveTo(pts[i][0], pts[i][1], mx, my);
    }
    if (pts.length > 1) ctx.lineTo(pts[pts.length - 1][0], pts[pts.length - 1][1]);
  };

  // The direct line: dashed by measurement (every third piece left out).
  ctx.strokeStyle = direct;
  ctx.lineWidth = 2;
  for (const run of runs(samples, 'd', 3.5 * PERIOD, false)) {
    for (let i = 1; i < run.length; i++) {
      if (i % 3 === 0) continue;
      ctx.beginPath();
      ctx.moveTo(X(run[i - 1].t), Y(run[i - 1].d));
      ctx.lineTo(X(run[i].t), Y(run[i].d));
      ctx.stroke();
    }
  }
  // Lost direct samples: a red cross at the last answered value before them.
  ctx.strokeStyle = bad;
  ctx.lineWidth = 2;
  let lastD = null;
  for (const s of samples) {
    if (s.d != null) {
      lastD = s.d;
      continue;
    }
    if (s.t < t0 - 2000) continue;
    const v = lastD != null ? lastD : directForecast;
    const x = X(s.t);
    const y = Y(v);
    ctx.beginPath();
    ctx.moveTo(x - 4, y - 4);
    ctx.lineTo(x + 4, y + 4);
    ctx.moveTo(x + 4, y - 4);
    ctx.lineTo(x - 4, y + 4);
    ctx.stroke();
  }

  // The line through the tunnel with its hatched fill.
  if (!hatch) hatch = hatchPattern(ctx, 'rgba(39, 225, 250, .28)');
  for (const run of runs(samples, 'o', 1.5 * PERIOD, true)) {
    const pts = run.map((s) => [X(s.t), Y(s.o)]);
    ctx.beginPath();
    smooth(pts);
    ctx.lineTo(pts[pts.length - 1][0], Y(0));
    ctx.lineTo(pts[0][0], Y(0));
    ctx.closePath();
    ctx.fillStyle = hatch;
    ctx.fill();
    ctx.beginPath();
    smooth(pts);
    ctx.strokeStyle = ours;
    ctx.lineWidth = 3;
    ctx.stroke();
  }
  ctx.restore();

  if (!tags) return;
  // The value of each path at the picture's time, at the right edge.
  const vo = valueAt(samples, 'o', at);
  const vd = valueAt(samples, 'd', at);
  const xr = m.l + pw;
  const both = vo != null && vd != null ? tagsApart(Y(vo), Y(vd)) : [vo != null ? Y(vo) : 0, vd != null ? Y(vd) : 0];
  const tag = (v, y, colour, ty) => {
    ctx.fillStyle = colour;
    ctx.beginPath();
    ctx.moveTo(xr, y - 5);
    ctx.lineTo(xr + 5, y);
    ctx.lineTo(xr, y + 5);
    ctx.lineTo(xr - 5, y);
    ctx.fill();
    ctx.fillRect(xr + 9, ty - 9, 40, 18);
    ctx.fillStyle = '#0A0B0E';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.font = '600 11px "IBM Plex Mono", monospace';
    ctx.fillText(String(Math.round(v)), xr + 29, ty);
  };
  if (vd != null) tag(vd, Y(vd), direct, both[1]);
  if (vo != null) tag(vo, Y(vo), ours, both[0]);
}

// ---- route diagram ----

const P = { you: [60, 130], entry: [330, 130], exit: [620, 130], srv: [900, 130], up: [330, 32], mid: [480, 262] };

function node(id, [x, y], name, sub, cls) {
  const g = sv('g', { class: 'rd-node ' + (cls || ''), 'data-node': id, transform: `translate(${x},${y})` });
  // The server stands near the right edge: its labels end at the picture's
  // edge, so that a long name stays inside and clear of the exit's.
  const at = id === 'srv' ? { x: 1000 - 5 - x, 'text-anchor': 'end' } : { 'text-anchor': 'middle' };
  g.append(sv('circle', { r: id === 'you' || id === 'srv' ? 16 : 20 }),
    sv('text', { class: 'rd-name', y: 44, ...at }, name),
    sv('text', { class: 'rd-sub', y: 64, ...at }, sub));
  return g;
}

// The labels under the route's nodes: the entry's and the exit's, centred
// on their nodes, may each reach half-way to the next node; the server's
// takes the room right of the exit's label, less a gap, squeezed up to a
// fifth. Whatever still does not fit is cut with "…", the full name kept as
// the node's title.
const LABEL_GAP = 24;
const textWidth = (el, size) => {
  const w = typeof el.getComputedTextLength === 'function' ? el.getComputedTextLength() : 0;
  return w > 0 ? w : String(el.textContent).length * size * 0.66;
};

export function serverRoom(exitWidth) {
  return Math.max(0, 1000 - 5 - (P.exit[0] + exitWidth / 2 + LABEL_GAP));
}

// centredRoom is the widest label a centred node between two others may have.
const centredRoom = (x, left, right) => 2 * Math.min(x - (x + left) / 2, (x + right) / 2 - x) - LABEL_GAP;

function fit(el, room, squeeze = 1) {
  const full = el.textContent;
  el.textContent = fitText(full, (t) => {
    el.textContent = t;
    return textWidth(el, 20) * squeeze <= room;
  });
  if (el.textContent !== full) el.parentNode.append(sv('title', {}, full));
  return textWidth(el, 20);
}

function fitLabels(nodes) {
  const name = (id) => nodes.querySelector(`[data-node="${id}"] .rd-name`);
  const entry = name('entry'), exit = name('exit'), srv = name('srv');
  if (!entry || !exit || !srv) return;
  fit(entry, centredRoom(P.entry[0], P.you[0], P.exit[0]));
  const room = serverRoom(fit(exit, centredRoom(P.exit[0], P.entry[0], P.srv[0])));
  const w = fit(srv, room, 0.8);
  if (w > room) {
    srv.setAttribute('textLength', room.toFixed(1));
    srv.setAttribute('lengthAdjust', 'spacingAndGlyphs');
  }
}

// drawDiagram rebuilds the diagram for a route {entry, exit, pop, seg, direct, loss, relay, backup, failing}.
export function drawDiagram(svg, d) {
  svg.replaceChildren();
  svg.setAttribute('viewBox', '0 0 1000 300');
  const up = relayLabel(d.relay, d.backup);
  const paths = sv('g', { class: 'rd-paths' });
  const tunnel = `M${P.you} L${P.entry} L${P.exit} L${P.srv}`;
  const directD = `M${P.you} L${P.mid} L${P.srv}`;
  paths.append(
    sv('path', { class: 'rd-direct', d: directD, id: 'rdDirectPath' }),
    sv('path', { class: 'rd-tunnel', d: tunnel, id: 'rdTunnelPath' }),
  );
  if (up.on) paths.append(sv('path', { class: 'rd-relay', d: `M${P.you} L${P.up} L${P.exit}` }));
  svg.append(paths);
  const labels = sv('g', { class: 'rd-labels' });
  const legTxt = (v) => (v ? v + ' МС' : '—');
  const mid = (a, b) => [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2 - 12];
  for (const [a, b, v] of [[P.you, P.entry, d.seg[0]], [P.entry, P.exit, d.seg[1]], [P.exit, P.srv, d.seg[2]]]) {
    const [x, y] = mid(a, b);
    labels.append(sv('text', { class: 'rd-leg', x, y, 'text-anchor': 'middle' }, legTxt(v)));
  }
  labels.append(sv('text', { class: 'rd-dleg', x: 720, y: 222, 'text-anchor': 'start' }, 'НАПРЯМУЮ ' + (d.direct || '—') + ' МС'));
  svg.append(labels);
  const nodes = sv('g', { class: 'rd-nodes' });
  nodes.append(
    node('you', P.you, 'Вы', '', 'you'),
    node('entry', P.entry, d.failing ? 'нет ответа' : d.entry, 'вход', d.failing ? 'fail' : ''),
    node('exit', P.exit, d.exit, 'выход', ''),
    node('srv', P.srv, d.pop, 'сервер', 'srv'),
    node('up', P.up, up.name, up.sub, up.on ? 'relay' : 'off'),
  );
  const dia = sv('g', { class: 'rd-isp' + (d.loss < 1 ? ' muted' : ''), transform: `translate(${P.mid})` });
  dia.append(sv('rect', { x: -11, y: -11, width: 22, height: 22, transform: 'rotate(45)' }),
    sv('text', { class: 'rd-name', x: 24, y: 2 }, 'Транзит провайдера'),
    sv('text', { class: 'rd-sub', x: 24, y: 24 }, 'путь провайдера · потери ' + d.lossTxt + '%'));
  nodes.append(dia);
  svg.append(nodes, sv('g', { class: 'rd-packets' }));
  fitLabels(nodes);
}

// A point at fraction k of a polyline's length.
function along(pts, k) {
  let total = 0;
  const lens = [];
  for (let i = 1; i < pts.length; i++) {
    const l = Math.hypot(pts[i][0] - pts[i - 1][0], pts[i][1] - pts[i - 1][1]);
    lens.push(l);
    total += l;
  }
  let d = Math.min(1, Math.max(0, k)) * total;
  for (let i = 0; i < lens.length; i++) {
    if (d <= lens[i] || i === lens.length - 1) {
      const f = lens[i] ? Math.min(1, d / lens[i]) : 0;
      return [pts[i][0] + (pts[i + 1][0] - pts[i][0]) * f, pts[i][1] + (pts[i + 1][1] - pts[i][1]) * f];
    }
    d -= lens[i];
  }
  return pts[0];
}

const TUNNEL = [P.you, P.entry, P.exit, P.srv];
const DIRECT = [P.you, P.mid, P.srv];

// Packets travel both paths: one every 0.4 s on each.
export function packetStep(svg, state, now, { tunnelMs, directMs, loss }) {
  const layer = svg.querySelector('.rd-packets');
  if (!layer) return;
  if (!state.next || now - state.next > 2000) state.next = now;
  while (now >= state.next) {
    const jt = 1 + (Math.random() * 2 - 1) * 0.015;
    const jd = 1 + (Math.random() * 2 - 1) * 0.15;
    state.list.push({ pts: TUNNEL, t: state.next, dur: tunnelMs * jt, el: sv('circle', { class: 'rd-pk', r: 5 }) });
    state.list.push({ pts: DIRECT, t: state.next, dur: directMs * jd, lost: Math.random() * 100 < loss, el: sv('circle', { class: 'rd-pk d', r: 4 }) });
    state.next += 400;
  }
  for (const p of state.list) if (!p.el.parentNode) layer.append(p.el);
  state.list = state.list.filter((p) => {
    const k = (now - p.t) / p.dur;
    if (p.lost && k >= 0.5) {
      if (!p.fell) {
        p.fell = now;
        const [x, y] = along(p.pts, 0.5);
        const cross = sv('text', { class: 'rd-lost', x: x.toFixed(1), y: y.toFixed(1), 'text-anchor': 'middle' }, '×');
        p.el.replaceWith(cross);
        p.el = cross;
      }
      const f = (now - p.fell) / 1200;
      if (f >= 1) {
        p.el.remove();
        return false;
      }
      p.el.setAttribute('transform', `translate(0,${(f * 40).toFixed(1)})`);
      p.el.setAttribute('opacity', (1 - f).toFixed(2));
      return true;
    }
    if (k >= 1) {
      p.el.remove();
      return false;
    }
    const [x, y] = along(p.pts, k);
    p.el.setAttribute('cx', x.toFixed(1));
    p.el.setAttribute('cy', y.toFixed(1));
    return true;
  });
}

export function clearPackets(svg, state) {
  for (const p of state.list) p.el.remove();
  state.list = [];
  state.next = 0;
  const layer = svg && svg.querySelector('.rd-packets');
  if (layer) layer.replaceChildren();
}
