// Navigation between the stage's screens and the rail's marking.
import { $, $$ } from './dom.js';
import { reduced } from './anim.js';
import { focusScreen, lost } from './modal.js';
import { S } from '../lib/state.js';

const hooks = {}; // screen key -> {onShow}
let fx = 0;

export function registerScreen(key, mod) {
  hooks[key] = mod;
}

// The rail key a screen marks.
export const railKeyOf = (screen) => (screen === 'home' || screen === 'boost' || screen === 'summary' ? 'play' : screen);

// show displays a screen by its key; "play" means the boost screen while a
// Play-screen session runs, else the Play screen.
export function show(key) {
  let target = key;
  if (key === 'play') target = S.boosted ? 'boost' : 'home';
  const el = $(`[data-screen="${target}"]`);
  if (!el || S.screen === target) return;
  const stage = $('#stage');
  const old = S.screen && $(`[data-screen="${S.screen}"]`);
  if (old) {
    old.hidden = true;
    old.classList.remove('on');
  }
  S.screen = target;
  el.hidden = false;
  el.scrollTop = 0;
  el.classList.add('on');
  document.body.dataset.current = target;
  if (!reduced()) {
    clearTimeout(fx);
    stage.classList.remove('wipe');
    void stage.offsetWidth; // restart the wipe
    stage.classList.add('wipe');
    fx = setTimeout(() => stage.classList.remove('wipe'), 700);
  }
  markRail();
  const mod = hooks[target];
  if (mod && mod.onShow) mod.onShow();
  // A screen reached from a control of the one before (a button that is now
  // hidden with it) takes the keyboard on its first control; one reached
  // from the rail leaves the focus on the rail.
  if (lost()) focusScreen();
}

// markRail marks the current screen's button and slides the indicator there.
export function markRail() {
  const key = railKeyOf(S.screen);
  let marked = null;
  for (const b of $$('[data-nav]')) {
    const on = b.dataset.nav === key;
    b.classList.toggle('on', on);
    if (on) {
      b.setAttribute('aria-current', 'page');
      marked = b;
    } else b.removeAttribute('aria-current');
  }
  const ind = $('#railInd');
  if (!ind) return;
  if (!marked || key === 'account') {
    ind.hidden = true;
    return;
  }
  ind.hidden = false;
  const nav = marked.offsetParent || marked.parentElement;
  ind.style.transform = `translate(${marked.offsetLeft}px, ${marked.offsetTop}px)`;
  ind.style.width = marked.offsetWidth + 'px';
  ind.style.height = marked.offsetHeight + 'px';
  void nav;
}

export function wireNav() {
  document.addEventListener('click', (e) => {
    const go = e.target.closest('[data-go]');
    if (go) {
      show(go.dataset.go);
      return;
    }
    const nav = e.target.closest('[data-nav]');
    if (nav) show(nav.dataset.nav);
  });
  const live = $('#railLive');
  if (live) live.addEventListener('click', () => show('boost'));
  addEventListener('resize', markRail);
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(markRail, () => {});
}
