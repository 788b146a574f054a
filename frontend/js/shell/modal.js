// The keyboard stays in the open dialog, and Tab goes round the page at its
// ends. Whatever covers the page (the boot overlay, the full-window gate, a
// modal dialog) makes everything under it inert: it takes no focus, no click
// and no key. A dialog opens with the focus inside it, and when it closes the
// focus goes back to what was focused before it opened, or, when that is
// gone, to the first control of the screen shown. The overlays are followed
// by their hidden attribute, so every way of opening or closing one is
// covered.
import { $ } from './dom.js';

// The layers from the bottom up; the title bar stays above them all.
const BASE = ['app', 'launch'];
const COVERS = ['learn', 'cxAddM', 'cxPopM', 'updM', 'gate', 'boot'];

const openers = new Map(); // overlay id -> {el, key}: what had the focus before it opened

const FOCUSABLE = 'input:not([type="hidden"]), button, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';

const isShown = (el) => !!el && !el.hidden;

// firstFocusable gives the first control of el that can take the focus.
function firstFocusable(el) {
  for (const c of el.querySelectorAll(FOCUSABLE)) {
    if (!c.disabled && !c.closest('[hidden]') && c.getClientRects().length) return c;
  }
  return null;
}

// focusScreen puts the focus on the first control of the screen shown,
// unless it is there already or a cover holds the keyboard.
export function focusScreen() {
  const sec = $('#stage > section.on');
  if (!sec || sec.closest('[inert]') || sec.contains(document.activeElement)) return;
  const c = firstFocusable(sec);
  if (c) c.focus({ preventScroll: true });
}

// lost tells that the focus is nowhere a player sees: on the page's body, or
// on a control now hidden.
export const lost = () => {
  const a = document.activeElement;
  return !a || a === document.body || !a.isConnected || !a.getClientRects().length || !!a.closest('[hidden], [inert]');
};

// focusInto puts the focus inside el, unless it is there already: on its
// first control, else on the dialog box itself.
function focusInto(el) {
  if (el.contains(document.activeElement)) return;
  const target = firstFocusable(el) || el.querySelector('[role="dialog"]') || el;
  if (!target.hasAttribute('tabindex') && !target.matches(FOCUSABLE)) target.setAttribute('tabindex', '-1');
  target.focus({ preventScroll: true });
}

// arrange makes every layer under the topmost shown cover inert and the
// rest live.
function arrange() {
  const layers = [...BASE, ...COVERS].map((id) => $('#' + id));
  let top = -1;
  for (let i = BASE.length; i < layers.length; i++) if (isShown(layers[i])) top = i;
  layers.forEach((el, i) => {
    if (el) el.inert = i < top;
  });
  return top < 0 ? null : layers[top];
}

// keyOf gives a selector that finds an element again once its list has been
// drawn anew (a card rebuilt by the poll): its id, or its kind and data-id.
function keyOf(el) {
  if (el.id) return '#' + CSS.escape(el.id);
  if (el.dataset && el.dataset.id != null) return el.tagName.toLowerCase() + '.' + CSS.escape(el.classList[0] || '') + '[data-id="' + CSS.escape(el.dataset.id) + '"]';
  return '';
}

// openerOf gives the element to give the focus back to: the one that had
// it, or the one drawn in its place.
function openerOf(o) {
  if (!o) return null;
  if (o.el.isConnected) return o.el;
  return o.key ? document.querySelector(o.key) : null;
}

// The focus now and before it: a dialog that puts the focus inside itself
// as it opens has moved it before its opening is seen here.
let now = null;
let before = null;

const opened = new Set(); // the overlays seen open, by id

function changed(el) {
  const id = el.id;
  if (isShown(el)) {
    opened.add(id);
    const was = [document.activeElement, now, before].find((x) => x && x !== document.body && x.isConnected && !el.contains(x));
    if (!openers.has(id) && was) openers.set(id, { el: was, key: keyOf(was) });
    const top = arrange();
    if (top === el) focusInto(el);
    return;
  }
  const back = openerOf(openers.get(id));
  openers.delete(id);
  const top = arrange();
  // A close of what was not open (Escape hides every dialog) moves nothing.
  if (!opened.delete(id)) return;
  // The focus stays where it is only when it is on the layer now on top
  // already (it was put there on purpose); from the closed dialog, the page's
  // edge or the title bar it goes back.
  if ((top || $('#app')).contains(document.activeElement) && !lost()) return;
  if (top) focusInto(top);
  else if (back && !back.closest('[inert], [hidden]') && back.getClientRects().length) back.focus({ preventScroll: true });
  else focusScreen();
}

// tabbables gives the controls a Tab reaches now, in their order.
function tabbables() {
  const seen = (c) => (c.checkVisibility ? c.checkVisibility({ visibilityProperty: true }) : c.getClientRects().length > 0);
  return [...document.querySelectorAll(FOCUSABLE)].filter((c) => c.tabIndex >= 0 && !c.disabled && !c.closest('[inert], [hidden]') && seen(c));
}

// At either end of the page a Tab goes round to the other end instead of
// out of the page, where no control would show the focus.
function wrapTab(e) {
  if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return;
  const all = tabbables();
  if (!all.length) return;
  const a = document.activeElement;
  const to = e.shiftKey ? (a === all[0] ? all.at(-1) : null) : (a === all.at(-1) ? all[0] : null);
  if (!to) return;
  e.preventDefault();
  to.focus({ preventScroll: false });
}

export function wireModal() {
  document.addEventListener('keydown', wrapTab);
  document.addEventListener('focusin', (e) => {
    before = now;
    now = e.target;
  }, true);
  const watch = new MutationObserver((records) => {
    const seen = new Set();
    for (const r of records) {
      if (seen.has(r.target)) continue;
      seen.add(r.target);
      changed(r.target);
    }
  });
  for (const id of COVERS) {
    const el = $('#' + id);
    if (el) watch.observe(el, { attributes: true, attributeFilter: ['hidden'] });
  }
  arrange();
}
