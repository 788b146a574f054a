// Play screen: running games, the chosen game's forecast and the edge tags.
import { $ } from '../shell/dom.js';
import { call } from '../api.js';
import { S, L } from '../lib/state.js';
import { stubHeading } from './stub.js';

let running = null;

export function setLearnedTag(n) {
  const el = $('#homeLearned');
  if (el) el.textContent = 'Изучено игроками: ' + n;
}

export const home = {
  key: 'home',
  draw() { stubHeading('home', 'Играть'); },
  drawEdges() {},
  async refreshRunning() {
    try {
      running = await call('Running');
    } catch {
      // the next poll asks again
    }
    return running;
  },
  async estimate(fresh) {
    const game = S.game;
    if (!game) return null;
    try {
      const v = await call('Estimate', game, fresh);
      if (v) L.est[game] = v;
      return v;
    } catch {
      return null;
    }
  },
  boostPress() {
    const b = $('#homeBoost');
    if (b) b.click();
  },
  onShow() {},
};
