// The page's own stand-in for the program when it is opened without one: the
// same operations, answered from built-in samples (js/sample/data.js), so
// that every screen can be clicked through. A session makes four samples a
// second from its region's sample pings with spread, spikes and losses; the
// main screen's list is kept here and changes with MainPower, MainAdd and the
// other main-screen operations. Nothing leaves the page.
// test/page/sample.test.mjs runs the page on it.
import {
  GAMES_VIEW, NETWORK_VIEW, PINGS, estimate, regionOf, exitOf, KNOWN, RUNNING, INSTALLED, OTHER, LAST,
} from './data.js';

const VERSION = '1.13.1';
const SAMPLE_MS = 250;
const START_MS = 700;

const fail = (code, msg) => Promise.reject(new Error(code + '|' + msg));

// sampleApp gives an object with the program's operations, each returning a
// promise. rand is the source of the spread (Math.random unless a test
// passes its own).
export function sampleApp(rand = Math.random) {
  // Live figures (samples, the session's clock) run on the page's own clock;
  // the fixed sample day dates only the stored records.
  const now = () => Date.now();

  // ---- main screen ----
  const M = {
    on: false, since: 0, entries: [{ id: 'discord', on: true, route: '' }, { id: 'steam', on: true, route: '' }, { id: 'chrome', on: false, route: '' }],
    ended: '', last: LAST,
  };
  let session = null; // the Play screen's session
  const item = (e) => (e.id.startsWith('proc-')
    ? { kind: 'proc', name: e.name, short: e.name.slice(0, 2).toUpperCase(), hue: '#8E7CF0', what: '', exe: e.exe, far: false, whole: true }
    : KNOWN[e.id]);
  const card = (e) => {
    const it = item(e);
    const running = RUNNING.has(it.exe.toLowerCase());
    const state = !e.on ? 'off' : M.on ? (running ? 'live' : 'wait') : 'ready';
    const v = { id: e.id, kind: it.kind, name: it.name, short: it.short, hue: it.hue };
    if (it.what) v.what = it.what;
    Object.assign(v, { on: e.on, route: e.route, state, running, exe: it.exe });
    const city = { ams: 'Амстердам', msk: 'Москва' }[e.route] || '';
    v.via = (it.far ? 'Амстердам' : city) || (M.on ? 'Москва' : 'через Velmo');
    if (state === 'live') v.ms = it.far ? 24 + rand() * 3 : 7 + rand() * 2;
    v.far = it.far;
    v.whole = it.whole;
    if (it.far) v.why = 'Работает в России с ограничениями: ведём только через сервер за рубежом.';
    return v;
  };
  const mainView = () => {
    const v = { on: M.on };
    if (session) v.busy = 'play';
    if (M.on && M.since) v.since = M.since;
    if (M.ended) v.ended = M.ended;
    if (M.on && !session) Object.assign(v, { edge: 'Москва', edge_id: 'msk1', edge_ms: 6.2 });
    v.split = M.on && !session;
    v.whole_games = true;
    v.entries = M.entries.map(card);
    if (!M.entries.length) v.found = ['discord', 'steam'].map((id) => ({ id, name: KNOWN[id].name, short: KNOWN[id].short, hue: KNOWN[id].hue }));
    v.last = M.last;
    M.ended = '';
    return v;
  };
  const find = (id) => M.entries.find((e) => e.id === id);
  const candidates = (tab) => {
    if (tab === 'proc') {
      return OTHER.map((o) => ({ id: 'proc-' + o.exe.toLowerCase(), kind: 'proc', name: o.name, short: o.name.slice(0, 2).toUpperCase(), hue: '#8E7CF0', sub: o.sub, exe: o.exe, installed: true, running: false, added: !!find('proc-' + o.exe.toLowerCase()), far: false }));
    }
    return Object.entries(KNOWN).filter(([, k]) => k.kind === tab).map(([id, k]) => ({
      id, kind: k.kind, name: k.name, short: k.short, hue: k.hue, sub: k.far ? k.what + ' · через Амстердам' : k.what, exe: k.exe,
      installed: INSTALLED.has(k.exe.toLowerCase()), running: RUNNING.has(k.exe.toLowerCase()), added: !!find(id), far: k.far,
    }));
  };

  // ---- Play screen's session ----
  const ping = (base, spikes, lost) => {
    if (rand() < lost) return null;
    const v = base + (rand() - 0.5) * base * 0.08;
    return rand() < spikes ? v + 15 + rand() * 25 : v;
  };
  const samplesUpTo = (t) => {
    const out = [];
    while (session.next <= t) {
      const [via, direct] = session.pings;
      out.push({ t: session.next, o: ping(via, 0.01, 0.003), d: ping(direct, 0.06, 0.02), h: 1.2 + rand() * 0.8 });
      session.next += SAMPLE_MS;
    }
    return out;
  };

  const ops = {
    Version: () => VERSION,
    Mode: () => 'app',
    Settings: () => ({ slow_updates: true, wifi_game: false, whole_games: true, regions: {} }),
    CheckUpdate: () => ({ current: VERSION, available: false }),
    Account: () => ({ email: 'gamer@example.ru', via: 'mail', devices: [{ id: 'd1', name: 'GAMER-PC', created: '2026-11-01T10:00:00Z', connected: true, me: true }] }),
    Network: () => ({ ...NETWORK_VIEW, at: now() }),
    Games: () => structuredClone(GAMES_VIEW),
    Estimate: (id) => { const v = estimate(id); if (v) v.at = now(); return v; },
    GameServers: () => null,
    Running: () => GAMES_VIEW.games.filter((g) => g.procs.some((p) => RUNNING.has(p.toLowerCase()))).map((g) => g.id),
    LastExit: () => null,
    Logout: () => null,
    Start: async (id, region, apps) => {
      const est = estimate(id);
      if (!est) return fail('unknown_game', 'Этой игры нет в списке');
      await new Promise((done) => setTimeout(done, START_MS)); // the route is measured
      const r = region === 'auto' || !regionOf(id, region) ? est.best : region;
      const [exit, exitCity] = exitOf(r);
      const pings = (PINGS[id] || {})[r] || [50, 70];
      const t = now();
      session = { game: id, region: r, pings, next: t, started: t, exit, exitCity, apps: apps || [] };
      const name = regionOf(id, r).name;
      return {
        game: id, region: r, region_name: name, edge: 'msk1', edge_city: 'Москва', exit, exit_city: exitCity, protocol: 'AmneziaWG',
        apps: [{ game: id, region: r, region_name: name, exit, exit_city: exitCity }], direct: pings[1], via: pings[0],
        links: [6, Math.max(1, pings[0] - 9), 3], started_at: t, auto: region === 'auto', locked: region !== 'auto', adaptive: false, servers: 1,
      };
    },
    Live: () => {
      if (!session) return { running: false, state: '', samples: [], events: [], edge: '', edge_city: '', exit: '', exit_city: '', rx_bytes: 0, tx_bytes: 0, failovers: 0, adaptive: false, apps: [] };
      const samples = samplesUpTo(now());
      return {
        running: true, state: 'boost', samples, events: [], edge: 'msk1', edge_city: 'Москва', exit: session.exit, exit_city: session.exitCity,
        rx_bytes: 0, tx_bytes: 0, failovers: 0, adaptive: false, apps: [],
        antiloss: { on: true, sent: 0, protected: true, saved: Math.floor((now() - session.started) / 20000) },
        home: { link: 'ethernet', router: true, silent: false, spiky: false, median_ms: 1.6, p95_ms: 2.4 },
        line: { down_mbps: 0.4, up_mbps: 0.1, busy: false, slowed: false },
      };
    },
    Stop: () => {
      if (!session) return null;
      const s = session;
      session = null;
      const duration = now() - s.started;
      const [via, direct] = s.pings;
      const g = GAMES_VIEW.games.find((x) => x.id === s.game);
      M.last = { ...LAST, game: g.id, name: g.name, short: g.short, hue: g.hue, at: now(), duration_ms: duration, via, direct };
      return {
        game: g.id, game_name: g.name, region_name: regionOf(g.id, s.region).name, route: 'Москва → ' + s.exitCity,
        duration_ms: duration, avg_o: via, avg_d: direct, jit_o: 0.9, jit_d: 4.4, loss_o: 2, loss_d: 8,
        samples: Math.max(1, Math.round(duration / SAMPLE_MS)), failovers: 0, rx_bytes: 0, tx_bytes: 0, saved: Math.floor(duration / 20000),
        med_o: via, med_d: direct, p95_o: via + 4, p95_d: direct + 12,
      };
    },
    MainState: () => mainView(),
    MainPower: (on) => {
      if (on && session) return fail('busy', 'Сейчас идёт ускорение на экране «Играть». Остановите его — и включите Velmo здесь');
      if (on && !M.entries.some((e) => e.on)) return fail('empty', 'Добавьте или включите хотя бы одну игру или программу');
      M.on = !!on;
      M.since = on ? now() : 0;
      return mainView();
    },
    MainToggle: (id, on) => {
      const e = find(id);
      if (!e) return fail('unknown_entry', 'Этого нет на главной');
      e.on = !!on;
      return mainView();
    },
    MainRemove: (id) => {
      M.entries = M.entries.filter((e) => e.id !== id);
      return mainView();
    },
    MainAdd: (id, name, exe) => {
      let entry;
      if (exe) entry = { id: 'proc-' + exe.toLowerCase(), on: true, route: '', name: String(name || exe).trim(), exe };
      else if (KNOWN[id]) entry = { id, on: true, route: '' };
      else return fail('unknown_game', 'Этой программы нет в списке. Обновите список игр');
      if (!find(entry.id)) M.entries.push(entry);
      return mainView();
    },
    MainAddFound: () => {
      for (const id of ['discord', 'steam']) if (!find(id)) M.entries.push({ id, on: true, route: '' });
      return mainView();
    },
    MainRoute: (id, route) => {
      const e = find(id);
      if (!e) return fail('unknown_entry', 'Этого нет на главной');
      if (route === 'msk' && item(e).far) return fail('far', 'Это работает в России с ограничениями: через Москву его не провести');
      e.route = route;
      return mainView();
    },
    MainCandidates: (tab) => candidates(tab),
  };

  const app = {};
  for (const [name, fn] of Object.entries(ops)) {
    app[name] = async (...args) => fn(...args);
  }
  // Setters are accepted and forgotten; anything else is not in the sample.
  for (const name of ['SetRegion', 'SetLastGame', 'SetSlowUpdates', 'SetWholeGames', 'SetWiFiGame', 'LearnCancel']) app[name] = async () => null;
  return app;
}
