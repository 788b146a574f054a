// Summary of a finished session.
import { stubHeading } from './stub.js';

export const summary = {
  key: 'summary',
  draw() { stubHeading('summary', 'Итоги'); },
  onShow() {},
};
