// The page's catalogue model, built from the program's games view, and the
// display helpers every screen shares for games, regions and nodes.
import { S, L, GAMES, APPS, UNRULED, LAUNCHERS, clear } from './state.js';
import { plural } from './format.js';
import { bestRegion } from './play.js';

const UNRULED_HUES = ['#D14B3B', '#C8703A', '#8E7CF0', '#5AB0E8', '#A7B58C'];

// regionCity gives the city of a region's display name the way the program
// reads it: the text after the last "—" (all of it without one, or when
// no city follows the dash), cut at the first comma and trimmed, so that the
// page and the program's event texts name the same city.
export function regionCity(name) {
  const whole = String(name ?? '');
  const i = whole.lastIndexOf('—');
  const city = i >= 0 ? beforeComma(whole.slice(i + 1)) : '';
  return city || beforeComma(whole);
}

function beforeComma(s) {
  const c = s.indexOf(',');
  return (c >= 0 ? s.slice(0, c) : s).trim();
}

// nodeName names a node for display. The city is remembered for the id; a
// city shared by several nodes of the last network view gets the id's digits.
export function nodeName(id, city) {
  if (!id) return '—';
  const c = city || L.names[id] || id;
  L.names[id] = c;
  const digits = String(id).replace(/\D/g, '');
  if (digits) {
    const list = (L.net && (L.net.nodes && L.net.nodes.length ? L.net.nodes : L.net.edges)) || [];
    let same = 0;
    for (const n of list) if (n && n.city === c) same++;
    if (same > 1) return c + '-' + digits;
  }
  return c;
}

// shortOf gives the letters drawn on a game's slab.
export function shortOf(name) {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean);
  if (words.length > 1) return words.slice(0, 4).map((w) => Array.from(w)[0]).join('').toUpperCase();
  return Array.from(words[0] || '').slice(0, 5).join('').toUpperCase();
}

const rnd = (v) => (typeof v === 'number' && v > 0 ? Math.round(v) : 0);

// regionFrom turns one region estimate (or a bare id and name) into the
// record the screens draw.
export function regionFrom(est, owner) {
  const e = est || {};
  const city = regionCity(e.name);
  const links = Array.isArray(e.links) ? e.links : [];
  let seg = [0, 0, 0];
  if (links.length >= 3) seg = links.slice(0, 3).map((x) => Math.round(Number(x) || 0));
  else if (links.length === 2) seg = [Math.round(Number(links[0]) || 0), 0, Math.round(Number(links[1]) || 0)];
  const r = {
    id: e.id,
    name: city,
    full: e.name ?? '',
    exit: e.exit ? nodeName(e.exit, e.exit_city) : '',
    exitId: e.exit || '',
    edgeId: e.edge || '',
    edgeName: e.edge ? nodeName(e.edge, e.edge_city) : '',
    pop: owner ? owner + ' · ' + city : 'Сервер игры · ' + city,
    direct: rnd(e.direct),
    ours: rnd(e.via),
    loss: Math.round((Number(e.direct_loss) || 0) * 10) / 10,
    jitD: e.direct_jitter ?? 0,
    jitO: e.via_jitter ?? 0,
    seg,
    err: e.error || '',
    ping: Math.round(Number(e.ping) || 0),
  };
  if (e.transit) {
    const t = e.transit;
    r.transit = { city: t.city ?? '', backbone: Math.round(Number(t.backbone_ms) || 0), own: Math.round(Number(t.own_ms) || 0) };
  }
  return r;
}

function launcherNaming(view, appId) {
  return (view.launchers || []).find((l) => l.app && l.app === appId);
}

function estimateFor(gameId, regionId) {
  const est = L.est[gameId];
  if (!est || !Array.isArray(est.regions)) return null;
  return est.regions.find((r) => r.id === regionId) || null;
}

function gameRecord(g, view) {
  const isApp = g.kind === 'app';
  const regions = (g.regions || []).map((rv) => {
    const est = estimateFor(g.id, rv.id);
    return regionFrom(est || { id: rv.id, name: rv.name }, g.owner);
  });
  let meta;
  if (isApp) meta = 'Приложение отдельно от игр';
  else if (g.owner) {
    const n = regions.length;
    meta = 'Серверы ' + g.owner + ' · ' + n + plural(n, ' регион', ' региона', ' регионов');
  } else meta = 'Изучена по трафику';
  const procs = g.procs || [];
  const named = isApp ? launcherNaming(view, g.id) : null;
  return {
    id: g.id, app: isApp, name: named ? named.name : g.name, short: g.short,
    proc: procs[0] || '', procs, store: g.store || '', launcher: g.launcher || '',
    aliases: g.aliases || [], hue: g.hue, owner: g.owner || '', icon: g.icon || '',
    genres: g.genres || [], learned: !!g.learned, installed: !!g.installed,
    running: !!g.running, ownSetting: !!g.own_setting,
    inSetting: new Set((g.regions || []).filter((r) => r.in_setting).map((r) => r.id)),
    meta, regions,
  };
}

// liveApp builds the record of an app, keeping the route fields that its own
// estimate filled into the previous record.
export function liveApp(g, view, prev) {
  const l = launcherNaming(view, g.id);
  const procs = g.procs || [];
  const p = prev || {};
  return {
    id: g.id, name: l ? l.name : g.name, short: g.short, hue: g.hue, icon: g.icon || '',
    proc: procs[0] || (l && l.procs && l.procs[0]) || '',
    learned: !!g.learned, running: !!g.running || !!(l && l.running),
    kind: g.id === 'discord' ? 'голос и чат' : l ? 'лаунчер' : 'приложение',
    exit: p.exit ?? '', exitId: p.exitId ?? '', direct: p.direct ?? 0, ours: p.ours ?? 0,
  };
}

// pickGame chooses the game to show: the first running one, else the last
// game played, else the first installed, else the first.
export function pickGame() {
  const games = Object.values(GAMES).filter((g) => !g.app);
  const running = games.find((g) => g.running);
  if (running) return running.id;
  const last = L.games && L.games.last_game;
  if (last && GAMES[last]) return last;
  const inst = games.find((g) => g.installed);
  if (inst) return inst.id;
  return games.length ? games[0].id : '';
}

// liveRegionOf gives the region stored for a game, else "auto".
export function liveRegionOf(game) {
  const regs = L.settings && L.settings.regions;
  return (regs && game && regs[game]) || 'auto';
}

// rememberRegion keeps the page's copy of the settings in step with SetRegion.
export function rememberRegion(game, region) {
  if (!L.settings) L.settings = {};
  if (!L.settings.regions) L.settings.regions = {};
  if (region === 'auto') delete L.settings.regions[game];
  else L.settings.regions[game] = region;
}

export function rememberWhole(noWhole) {
  if (!L.settings) L.settings = {};
  L.settings.no_whole = noWhole;
}

// liveCatalog rebuilds the model from a games view. It returns the number of
// learned entries for the Play screen's tag.
export function liveCatalog(view) {
  const v = view || {};
  L.games = v;
  const prevApps = { ...APPS };
  clear(GAMES);
  clear(APPS);
  clear(UNRULED);
  let learned = 0;
  for (const g of v.games || []) {
    if (g.learned) learned++;
    if (g.catalog) {
      UNRULED[g.id] = {
        id: g.id, catalog: true, name: g.name, short: g.short, hue: g.hue, icon: g.icon || '',
        procs: g.procs || [], proc: (g.procs || [])[0] || '', aliases: g.aliases || [], store: g.store || '',
        genres: g.genres || [], installed: !!g.installed, running: !!g.running,
      };
      continue;
    }
    GAMES[g.id] = gameRecord(g, v);
    if (g.kind === 'app') APPS[g.id] = liveApp(g, v, prevApps[g.id]);
  }
  (v.unruled || []).forEach((u, i) => {
    UNRULED['u' + i] = {
      id: 'u' + i, name: u.name, short: shortOf(u.name), proc: u.exe || u.name,
      store: u.store || '', hue: UNRULED_HUES[i % UNRULED_HUES.length],
      installed: true, running: false,
    };
  });
  const present = new Set((v.launchers || []).map((l) => l.id));
  for (const l of LAUNCHERS) l.present = present.has(l.id);
  for (const id of [...S.with]) if (!APPS[id]) S.with.delete(id);
  if (!GAMES[S.game]) {
    S.game = pickGame();
    S.region = liveRegionOf(S.game);
  }
  return learned;
}

// chosenGame gives the record of the chosen game, or null.
export const chosenGame = () => (S.game && GAMES[S.game]) || null;

// currentRegion gives the region a game plays in now: the session's while
// it plays, else the best for "auto", else the chosen one (or the best when
// it is gone).
export function currentRegion(g = chosenGame()) {
  if (!g) return null;
  const regs = g.regions || [];
  if (S.boosted && S.liveRegion) {
    const live = regs.find((r) => r.id === S.liveRegion);
    if (live) return live;
  }
  const best = bestRegion(regs, L.est[g.id] && L.est[g.id].best);
  if (S.region === 'auto') return best;
  return regs.find((r) => r.id === S.region) || best;
}
