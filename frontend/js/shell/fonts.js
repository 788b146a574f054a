// The three web fonts load from the public font service without holding up
// anything: the style sheet is added after the page has started, for print
// only, so that no web view waits for it before it draws (WebKitGTK holds
// every frame while a screen style sheet in the head is pending); once it has
// arrived it applies to the screen. The system fonts stand in until (or
// unless) it does.
import { FONT_CSS } from '../config.js';
import { markRail } from './nav.js';

export function loadFonts() {
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.media = 'print';
  link.href = FONT_CSS;
  link.addEventListener('load', () => {
    link.media = 'all';
    if (document.fonts && document.fonts.ready) document.fonts.ready.then(markRail, () => {});
  });
  document.head.append(link);
}
