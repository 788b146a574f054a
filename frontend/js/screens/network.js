// Network map.
import { stubHeading } from './stub.js';

export const network = {
  key: 'network',
  draw() { stubHeading('network', 'Сеть'); },
  onShow() {},
};
