// The update strip of the Play screen and the update dialog.
import { $ } from '../shell/dom.js';
import { ACC } from '../lib/state.js';

export function showUpdateStrip() {
  const s = $('#updStrip');
  if (s) s.hidden = !ACC.update;
}

export function closeUpdateDialog() {
  const m = $('#updM');
  if (m) m.hidden = true;
}
