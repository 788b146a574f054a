// TIMERS: the one-shot and repeating timers that belong to the current boot
// run, gate step or sign-in step. Each of those begins with stopTimers().
const TIMERS = new Set();

export function aLater(fn, ms) {
  const t = { kind: 'once', id: 0 };
  t.id = setTimeout(() => { TIMERS.delete(t); fn(); }, ms);
  TIMERS.add(t);
  return t;
}

export function aEvery(fn, ms) {
  const t = { kind: 'every', id: setInterval(fn, ms) };
  TIMERS.add(t);
  return t;
}

export function aStop(t) {
  if (!t || !TIMERS.has(t)) return;
  if (t.kind === 'once') clearTimeout(t.id);
  else clearInterval(t.id);
  TIMERS.delete(t);
}

export function stopTimers() {
  for (const t of [...TIMERS]) aStop(t);
}

export const timerCount = () => TIMERS.size;
