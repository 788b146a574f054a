// The three web fonts load from the public font service without holding up
// anything: the style sheet is added after the page has started, and the
// system fonts stand in until (or unless) it arrives.
import { FONT_CSS } from '../config.js';
import { markRail } from './nav.js';

export function loadFonts() {
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = FONT_CSS;
  link.addEventListener('load', () => {
    if (document.fonts && document.fonts.ready) document.fonts.ready.then(markRail, () => {});
  });
  document.head.append(link);
}
