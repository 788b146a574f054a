// A long list drawn by what is in view: its box holds a spacer of the whole
// list's height and only the rows in the box's view (and a few around it),
// each of one fixed height and placed at its own offset.
import { h } from './dom.js';

const AROUND = 4; // rows drawn past each edge of the view

// sameKids tells whether box already holds exactly els, in order.
export function sameKids(box, els) {
  if (box.childElementCount !== els.length) return false;
  let i = 0;
  for (let c = box.firstElementChild; c; c = c.nextElementSibling) if (c !== els[i++]) return false;
  return true;
}

// windowRows puts the rows of a list of n in box's view into it: rowAt(i)
// gives the i-th row's element, rowH is a row's height in pixels and
// spaceClass the spacer's class.
export function windowRows(box, n, rowH, rowAt, spaceClass) {
  const view = box.clientHeight || 8 * rowH;
  const first = Math.max(0, Math.floor(box.scrollTop / rowH) - AROUND);
  const last = Math.min(n, Math.ceil((box.scrollTop + view) / rowH) + AROUND);
  const kept = box.firstElementChild;
  const space = kept && kept.classList.contains(spaceClass) ? kept : h('i', { class: spaceClass, 'aria-hidden': 'true' });
  space.style.height = n * rowH + 'px';
  const els = [space];
  for (let i = first; i < last; i++) {
    const el = rowAt(i);
    el.style.top = i * rowH + 'px';
    els.push(el);
  }
  if (!sameKids(box, els)) box.replaceChildren(...els);
}

// onScrolled calls fn once per frame while box scrolls.
export function onScrolled(box, fn) {
  let frame = 0;
  box.addEventListener('scroll', () => {
    if (!frame) frame = requestAnimationFrame(() => { frame = 0; fn(); });
  }, { passive: true });
}
