// Games screen and the learn dialog.
import { $ } from '../shell/dom.js';
import { stubHeading } from './stub.js';

export const games = {
  key: 'games',
  draw() { stubHeading('games', 'Игры'); },
  focusSearch() {
    const q = $('#gq');
    if (q) q.focus();
  },
  onShow() {},
};
