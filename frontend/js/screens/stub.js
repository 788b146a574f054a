// A screen that later versions fill: its heading and nothing else yet.
import { $ } from '../shell/dom.js';

export function stubHeading(key, title) {
  const el = $(`[data-screen="${key}"] .wrap`);
  if (el && !el.firstChild) {
    const h = document.createElement('h1');
    h.className = 'sh';
    h.textContent = title;
    el.append(h);
  }
}
