// The page's own title bar, shown when the shell offers window functions.
import { $ } from './dom.js';
import { win } from '../api.js';

const MAX = 'Развернуть';
const RESTORE = 'Восстановить';

async function syncMax() {
  const max = await win.isMaximised();
  const b = $('#wMax');
  b.classList.toggle('restore', max);
  b.setAttribute('aria-label', max ? RESTORE : MAX);
  b.title = max ? RESTORE : MAX;
}

export function wireTitleBar() {
  if (!win) return false;
  document.documentElement.classList.add('native');
  const bar = $('#wbar');
  bar.hidden = false;
  $('#wMin').addEventListener('click', () => win.minimise());
  $('#wMax').addEventListener('click', () => {
    win.toggleMaximise();
    setTimeout(syncMax, 120);
  });
  $('#wClose').addEventListener('click', () => win.quit());
  bar.addEventListener('dblclick', (e) => {
    if (e.target.closest('button')) return;
    win.toggleMaximise();
    setTimeout(syncMax, 120);
  });
  if (win.startDrag) {
    bar.addEventListener('mousedown', (e) => {
      if (e.button !== 0 || e.detail > 1 || e.target.closest('button')) return;
      win.startDrag();
    });
  }
  addEventListener('resize', syncMax);
  syncMax();
  return true;
}
