// The page's one way to the program. The window shell binds the program's
// page operations as window.desktop.App.<Name>(...args), each returning a
// promise, and the title bar's window functions as window.velmoWindow.
// Nothing else in the page touches those objects, so the transport can change
// here alone. frontend/README.md is the contract with the shell.
import { liveErr } from './lib/uierror.js';
import { emit } from './lib/store.js';
import { esc } from './lib/format.js';
import { sampleApp } from './sample/app.js';

const shell = globalThis.desktop && globalThis.desktop.App;

// LIVE is true when the shell's binding exists; fixed at load. Without it
// the page runs on its own samples (sample mode).
export const LIVE = !!shell;
const bound = shell || sampleApp();

// failure reads a rejection. A lost sign-in ("unauthorized"), whichever
// operation found it, opens the sign-in gate here, once for all of them; the
// callers show no message for it.
function failure(e) {
  const f = liveErr(e);
  if (f.code === 'unauthorized') emit('unauthorized');
  return f;
}

// call awaits one operation; a failure is rethrown as {code, msg}.
export async function call(name, ...args) {
  if (!bound || typeof bound[name] !== 'function') throw { code: 'error', msg: '' };
  try {
    return await bound[name](...args);
  } catch (e) {
    throw failure(e);
  }
}

// set calls a setter without waiting. Its failures are not the page's to
// show but one: a change the program could not keep ("not_saved"), whose
// message goes up as a toast. It gives a promise of the failure's code ("" on
// success) for a caller that puts its control back.
export function set(name, ...args) {
  if (!bound || typeof bound[name] !== 'function') return Promise.resolve('error');
  try {
    return Promise.resolve(bound[name](...args)).then(() => '', (e) => {
      const f = failure(e);
      if (f.code === 'not_saved') emit('toast', esc(f.msg));
      return f.code;
    });
  } catch {
    return Promise.resolve('error');
  }
}

const w = globalThis.velmoWindow;

// win holds the window functions, or null when the shell offers none.
export const win = w && ['minimise', 'toggleMaximise', 'isMaximised', 'quit'].every((f) => typeof w[f] === 'function')
  ? {
      minimise: () => w.minimise(),
      toggleMaximise: () => w.toggleMaximise(),
      isMaximised: async () => { try { return !!(await w.isMaximised()); } catch { return false; } },
      quit: () => w.quit(),
      startDrag: typeof w.startDrag === 'function' ? () => w.startDrag() : null,
    }
  : null;

// shown tells the shell, once per view, that the first frame showing it has
// been drawn (a gate, the ready page; js/shown.js tells the boot overlay's):
// the program's log then times the start as the player sees it. Without the
// shell's function it does nothing.
const told = new Set();
export function shown(view) {
  if (told.has(view) || !w || typeof w.shown !== 'function') return;
  told.add(view);
  // The frame is drawn after the animation-frame callbacks; the task after
  // them runs once it is out.
  requestAnimationFrame(() => setTimeout(() => {
    try {
      Promise.resolve(w.shown(view)).catch(() => {});
    } catch {
      // a shell without the function's other end: nothing to tell
    }
  }, 0));
}
