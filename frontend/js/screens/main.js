// Main screen. The shell refreshes it every second through refresh().
import { call } from '../api.js';
import { authLost, gateKind } from '../shell/gate.js';
import { stubHeading } from './stub.js';

let view = null;

export const main = {
  key: 'main',
  draw() { stubHeading('main', 'Главная'); },
  async refresh() {
    try {
      view = await call('MainState');
    } catch (e) {
      if (e.code === 'unauthorized' && gateKind() !== 'auth') authLost();
    }
    return view;
  },
  power() {},
  onShow() {},
  closeOverlays() {},
};
