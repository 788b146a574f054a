// Boost screen and the mini-window preview.
import { $ } from '../shell/dom.js';
import { stubHeading } from './stub.js';

export const boost = {
  key: 'boost',
  draw() { stubHeading('boost', 'Ускорение'); },
  toggleMini() {
    const m = $('#ingame');
    m.hidden = !m.hidden;
  },
  onShow() {},
};
