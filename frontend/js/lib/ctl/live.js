// A session of the Play screen: its start, the live poll every second, the
// stop and the end on the page. The state lives in the store (S, L); the
// boost screen, the summary, the map and the Play screen draw on its signals.
import { call, set } from '../../api.js';
import { S, L, APPS, emit } from '../store.js';
import { esc } from '../format.js';
import { authGone } from '../uierror.js';
import { nodeName, regionFrom, chosenGame, currentRegion } from '../catalog.js';
import { single } from '../poll.js';
import { addSample, newStats } from '../play.js';
import { liveEstimate } from './play.js';
import { refresh as refreshMain } from './main.js';

const now = () => performance.now();
const POLL_MS = 1000;

// Whether the session's copies were on at its last answer: the summary
// reads its protection figures by it.
let copiesOn = false;

// claimStart begins a start: it gives the chosen game with its region, or
// null when a session runs (its screen is shown), a start is under way or no
// game is chosen. Each claim ends in failStart or enterSession.
export function claimStart() {
  if (S.boosted) {
    emit('show', 'boost');
    return null;
  }
  if (L.starting) return null;
  const g = chosenGame();
  if (!g) return null;
  L.starting = true;
  return { g, r: currentRegion(g) };
}

// requestStart asks the program to start the game's session with the chosen
// region and apps. It gives the session record, or null with the failure
// told and the claim given back.
export async function requestStart(g) {
  let v;
  try {
    v = await call('Start', g.id, S.region, [...S.with]);
  } catch (e) {
    L.starting = false;
    if (!authGone(e)) emit('toast', esc((e && e.msg) || 'Не удалось начать ускорение'));
    return null;
  }
  if (!v || typeof v !== 'object') {
    // No session record: nothing was started.
    L.starting = false;
    emit('toast', 'Не удалось начать ускорение');
    return null;
  }
  return v;
}

// enterSession begins following the session the start answered for g, the
// game the start was claimed for; that game is the chosen one while the
// session runs, whatever the page chose meanwhile.
export function enterSession(v, g = chosenGame()) {
  L.starting = false;
  if (!g) return;
  if (S.game !== g.id) {
    S.game = g.id;
    emit('game');
    set('SetLastGame', g.id);
  }
  L.start = v;
  S.liveRegion = v.region || '';
  S.edgeId = v.edge || '';
  S.edgeCity = nodeName(v.edge, v.edge_city);
  S.boosted = true;
  S.liveServer = '';
  S.liveServerKey = '';
  S.failing = false;
  const r = currentRegion(g);
  if (r) {
    if (v.exit) {
      r.exit = nodeName(v.exit, v.exit_city);
      r.exitId = v.exit;
    }
    if (v.direct != null) r.direct = v.direct > 0 ? Math.round(v.direct) : 0;
    if (v.via) r.ours = Math.round(v.via);
    const links = Array.isArray(v.links) ? v.links : [];
    if (links.length >= 3) r.seg = links.slice(0, 3).map((x) => Math.round(x));
    else if (links.length === 2) r.seg = [Math.round(links[0]), 0, Math.round(links[1])];
  }
  for (const a of v.apps || []) {
    if (S.with.has(a.game) && APPS[a.game]) {
      APPS[a.game].exit = nodeName(a.exit, a.exit_city);
      APPS[a.game].exitId = a.exit;
    }
  }
  S.st = newStats();
  S.samples = [];
  S.marks = [];
  S.t0 = now();
  S.home = null;
  S.line = null;
  S.adaptive = v.adaptive ? Number(v.servers) || 0 : 0;
  S.view = 'main';
  copiesOn = false;
  emit('session', v);
  emit('show', 'boost');
  if (L.runPoll) clearInterval(L.runPoll);
  L.runPoll = setInterval(() => poll(), POLL_MS);
}

const poll = single(() => livePoll());

// livePoll takes one live answer in. The "live" signal carries what the
// boost screen redraws: events (kind, text, note, at), pill, route, apps,
// map, servers, label (a new region label) and numbers.
export async function livePoll() {
  if (!S.boosted) return;
  const session = L.start;
  let v;
  try {
    v = await call('Live');
  } catch {
    return; // one tick skipped
  }
  if (!S.boosted || L.start !== session || !v) return; // the session left the page meanwhile
  if (!v.running) {
    clearInterval(L.runPoll);
    L.runPoll = null;
    let why = v.ended || '';
    if (!why) {
      // An answer without a reason may have come while the program was
      // still recording the end: one more look tells why.
      try {
        const again = await call('Live');
        if (again && !again.running) why = again.ended || '';
      } catch {
        // no second look: the end as it stands
      }
      if (!S.boosted || L.start !== session) return;
    }
    endSession(null);
    if (why === 'readdressed') {
      emit('toast', 'Сервер Velmo перезапустился: включаем ускорение заново');
      // At once: the program's start waits for the old session's end (its
      // adapter and its disconnect), however long that takes.
      emit('start');
    } else if (why === 'account_blocked') emit('toast', 'Аккаунт заблокирован. Напишите в поддержку');
    else if (why === 'unauthorized') {
      emit('toast', 'Вход устарел: войдите снова, ускорение остановлено');
      emit('unauthorized');
    } else emit('toast', 'Ускорение остановлено');
    return;
  }
  const ch = { events: [], pill: false, route: false, apps: false, map: false, servers: false, label: null, numbers: false };
  const wall = Date.now();
  const t = now();
  const samples = Array.isArray(v.samples) ? v.samples : [];
  for (const s of samples) addSample(S.samples, S.st, t - (wall - s.t), s.o, s.d, s.h, S.st.pk + 1);
  for (const e of Array.isArray(v.events) ? v.events : []) ch.events.push({ kind: e.kind, text: e.text, note: e.note || '', at: t - (wall - e.t) });

  const failing = v.state === 'failing';
  if (failing !== S.failing) {
    S.failing = failing;
    if (failing) S.marks.push({ from: t, to: null });
    else {
      const open = S.marks.find((m) => m.to == null);
      if (open) open.to = t;
    }
    ch.pill = true;
    ch.route = true;
  }
  const g = chosenGame();
  if (v.edge && v.edge !== S.edgeId) {
    S.edgeId = v.edge;
    S.edgeCity = nodeName(v.edge, v.edge_city);
    ch.route = ch.apps = ch.map = true;
  }
  S.st.failovers = Number(v.failovers) || 0;
  if (v.antiloss) {
    const a = v.antiloss;
    const before = S.st.relay && S.st.relay.name;
    S.st.alOn = !!a.on;
    S.st.alProt = !!a.protected;
    S.st.copies = Number(a.sent) || 0;
    S.st.saved = Number(a.saved) || 0;
    S.st.relay = a.relay || null;
    copiesOn = !!a.on;
    if ((S.st.relay && S.st.relay.name) !== before) ch.route = ch.map = true;
  }
  S.home = v.home || null;
  S.line = v.line || null;

  if (g) {
    let added = false;
    for (const a of Array.isArray(v.apps) ? v.apps : []) {
      if (a.game !== g.id || g.regions.some((r) => r.id === a.region)) continue;
      g.regions.push(regionFrom({ id: a.region, name: a.region_name, exit: a.exit, exit_city: a.exit_city }, g.owner));
      added = true;
    }
    if (added) {
      if (v.adaptive) {
        S.adaptive = g.regions.length;
        if (!S.liveServerKey) ch.label = 'Адаптивный маршрут';
      }
      ch.servers = true;
    }
    if (v.server) {
      const key = v.server.region + '|' + v.server.exit;
      if (key !== S.liveServerKey) {
        S.liveServerKey = key;
        S.liveServer = v.server.region;
        S.liveRegion = v.server.region;
        const r = g.regions.find((x) => x.id === v.server.region);
        if (r) {
          if (v.server.exit) {
            r.exit = nodeName(v.server.exit, v.server.exit_city);
            r.exitId = v.server.exit;
          }
          ch.label = 'Сервер игры · ' + r.name;
          ch.route = ch.servers = ch.map = true;
        }
      }
    }
  }
  ch.numbers = samples.length > 0;
  emit('live', ch);
}

// stopSession asks the program to stop and ends the session on the page
// with its summary (the page's own figures when the program gives none).
export async function stopSession() {
  if (!S.boosted) return;
  clearInterval(L.runPoll);
  L.runPoll = null;
  emit('stopping', true);
  let sum = null;
  try {
    sum = await call('Stop');
  } catch (e) {
    if (!authGone(e)) emit('toast', esc((e && e.msg) || 'Не удалось завершить ускорение'));
    sum = null;
  }
  emit('stopping', false);
  endSession(sum);
}

// endSession ends the session on the page: the summary is filled, the
// session's state cleared, the summary shown, and the forecast asked again.
export function endSession(sum) {
  if (!S.boosted) return;
  clearInterval(L.runPoll);
  L.runPoll = null;
  setTimeout(() => refreshMain(), 300);
  if (sum) S.hasSummary = true;
  const g = chosenGame();
  const r = currentRegion(g);
  emit('summary', { sum, copiesOn, st: S.st, duration: now() - S.t0, game: g, region: r, route: S.edgeCity + ' → ' + ((r && r.exit) || '—') });
  S.boosted = false;
  S.liveServer = '';
  S.liveServerKey = '';
  S.liveRegion = '';
  S.adaptive = 0;
  S.failing = false;
  emit('ended');
  emit('show', 'summary');
  const id = S.game;
  setTimeout(() => liveEstimate(id, true), 1500);
}
