// What the games screen and the learn dialog ask of the Play screen: choose
// a game, take an app along, start a session, an app's own estimate. The
// Play screen's own functions are used when it offers them; a plain form
// keeps choosing a game and taking an app along usable without it.
import { show } from '../shell/nav.js';
import { S } from '../lib/state.js';
import { liveRegionOf } from '../lib/catalog.js';
import { screens } from './index.js';

const own = (name) => {
  const f = screens.home && screens.home[name];
  return typeof f === 'function' ? f : null;
};

const redrawGames = () => {
  if (S.screen === 'games' && screens.games) screens.games.draw();
};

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
      play.liveAppEstimate(id);
    }
    redrawGames();
    return undefined;
  },
  liveAppEstimate(id) {
    const f = own('liveAppEstimate');
    return f ? f(id) : undefined;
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
