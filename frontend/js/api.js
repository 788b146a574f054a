// The page's one way to the program. The window shell binds the program's
// page operations as window.desktop.App.<Name>(...args), each returning a
// promise, and the title bar's window functions as window.velmoWindow.
// Nothing else in the page touches those objects, so the transport can change
// here alone. frontend/README.md is the contract with the shell.
import { liveErr } from './lib/uierror.js';
import { sampleApp } from './sample/app.js';

const shell = globalThis.desktop && globalThis.desktop.App;

// LIVE is true when the shell's binding exists; fixed at load. Without it
// the page runs on its own samples (sample mode).
export const LIVE = !!shell;
const bound = shell || sampleApp();

// call awaits one operation; a failure is rethrown as {code, msg}.
export async function call(name, ...args) {
  if (!bound || typeof bound[name] !== 'function') throw { code: 'error', msg: '' };
  try {
    return await bound[name](...args);
  } catch (e) {
    throw liveErr(e);
  }
}

// set calls a setter without waiting and without reading a failure.
export function set(name, ...args) {
  if (!bound || typeof bound[name] !== 'function') return;
  try {
    Promise.resolve(bound[name](...args)).catch(() => {});
  } catch {
    // a setter's failure is not the page's to show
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
