// What the games screen and the learn dialog ask of the Play screen: choose
// a game, take an app along, start a session, an app's own estimate. The
// Play screen's own functions are used when it offers them; until then the
// plain form below keeps the two screens usable.
import { call } from '../api.js';
import { show } from '../shell/nav.js';
import { S, APPS } from '../lib/state.js';
import { liveRegionOf, nodeName } from '../lib/catalog.js';
import { screens } from './index.js';

const own = (name) => {
  const f = screens.home && screens.home[name];
  return typeof f === 'function' ? f : null;
};

const redrawGames = () => {
  if (S.screen === 'games' && screens.games) screens.games.draw();
};

// liveAppEstimate keeps an app's route (exit, forecast, direct ping) from its
// own estimate; a failure is ignored.
async function liveAppEstimate(id) {
  let v;
  try {
    v = await call('Estimate', id, false);
  } catch {
    return;
  }
  const a = APPS[id];
  const r = v && Array.isArray(v.regions) ? v.regions[0] : null;
  if (!a || !r) return;
  if (r.exit) {
    a.exit = nodeName(r.exit, r.exit_city);
    a.exitId = r.exit;
  }
  a.ours = r.via > 0 ? Math.round(r.via) : 0;
  a.direct = r.direct > 0 ? Math.round(r.direct) : 0;
  redrawGames();
}

export const play = {
  selectGame(id) {
    const f = own('selectGame');
    if (f) return f(id);
    S.game = id;
    S.region = liveRegionOf(id);
    S.with.delete(id);
    show('play');
    return undefined;
  },
  toggleApp(id) {
    const f = own('toggleApp');
    if (f) return f(id);
    if (S.with.has(id)) S.with.delete(id);
    else {
      S.with.add(id);
      liveAppEstimate(id);
    }
    redrawGames();
    return undefined;
  },
  liveAppEstimate(id) {
    const f = own('liveAppEstimate');
    return f ? f(id) : liveAppEstimate(id);
  },
  liveStart() {
    const f = own('liveStart');
    return f ? f() : undefined;
  },
  redraw() {
    const f = own('draw');
    if (f) f();
  },
};
