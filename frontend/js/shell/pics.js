// Game and app pictures: a coloured slab with the short letters, and the
// picture from the program's "/icons/" handler over it once it has loaded.
import { esc } from '../lib/format.js';
import { h } from './dom.js';

// artHTML gives the markup of a picture block; setPic then colours it and
// loads its picture.
export function artHTML(game) {
  return '<div class="art" data-art="' + esc(game.id) + '"><span class="art-s" dir="auto" data-n="' + letters(game.short) + '">' + esc(game.short) + '</span></div>';
}

// letters gives how many letters a block shows (counted up to 6), by which
// the style sizes them.
export const letters = (short) => Math.min(6, [...String(short ?? '')].length);

export function setPic(block, game) {
  if (!block) return;
  if (game.hue) block.style.setProperty('--hue', game.hue);
  block.querySelector('img')?.remove();
  if (!game.icon) return;
  const img = new Image();
  img.alt = '';
  img.loading = 'lazy';
  img.decoding = 'async';
  img.addEventListener('load', () => {
    const w = img.naturalWidth;
    const hgt = img.naturalHeight;
    block.classList.toggle('tall', hgt > 1.15 * w);
    block.classList.toggle('wide', w > 1.3 * hgt);
    block.classList.add('pic');
  });
  img.addEventListener('error', () => img.remove());
  img.src = '/icons/' + encodeURIComponent(game.id) + '?v=' + encodeURIComponent(game.icon);
  block.append(img);
}

// artBlock builds a picture block of a given size class as elements.
export function artBlock(rec, cls) {
  const b = h('div', { class: 'art ' + cls, 'data-art': rec.id }, h('span', { class: 'art-s', dir: 'auto', 'data-n': letters(rec.short), text: rec.short || '' }));
  setPic(b, { id: rec.id, hue: rec.hue, icon: rec.icon });
  return b;
}
