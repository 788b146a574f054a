// The page's keys: Space, Alt+G, Escape and "/".
import { $, isOpen } from './dom.js';
import { gateKind, gateEscape } from './gate.js';
import { S, emit } from '../lib/store.js';

let screens = {}; // the screens by key, handed in by wireKeyboard

const inField = (el) => !!el && !!el.closest && !!el.closest('input, textarea, select, [contenteditable="true"]');
const onControl = (el) => inField(el) || (!!el && !!el.closest && !!el.closest('button'));

function onKey(e) {
  const blocked = isOpen($('#boot')) || gateKind() !== '' || isOpen($('#updM'));
  if (e.code === 'Space' || e.key === ' ') {
    if (onControl(document.activeElement) && !blocked) return; // the focused control takes it
    if (blocked) {
      e.preventDefault();
      return;
    }
    if (S.screen === 'home' && !S.boosted && !isOpen($('#learn'))) {
      e.preventDefault();
      emit('press');
    } else if (S.screen === 'main') {
      e.preventDefault();
      screens.main.power();
    }
    return;
  }
  if (e.altKey && (e.key === 'g' || e.key === 'G' || e.code === 'KeyG')) {
    if (S.boosted) {
      e.preventDefault();
      screens.boost.toggleMini();
    }
    return;
  }
  if (e.key === 'Escape') {
    for (const id of ['ingame', 'learn', 'updM', 'cxAddM', 'cxPopM']) {
      const el = $('#' + id);
      if (el) el.hidden = true;
    }
    gateEscape();
    return;
  }
  if (e.key === '/' && S.screen === 'games' && !inField(document.activeElement)) {
    e.preventDefault();
    screens.games.focusSearch();
  }
}

export function wireKeyboard(registry) {
  screens = registry;
  document.addEventListener('keydown', onKey);
}
