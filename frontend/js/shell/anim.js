// Motion: the reduced-motion preference, tweens, counters, segment bars and
// the page's one animation-frame loop.
const mq = globalThis.matchMedia ? globalThis.matchMedia('(prefers-reduced-motion: reduce)') : null;
export const reduced = () => !!(mq && mq.matches);

const easeOut = (t) => 1 - Math.pow(1 - t, 3);

// tween animates a number by animation frames; under reduced motion it
// jumps to the end value at once.
export function tween(from, to, ms, fn, done, ease = easeOut) {
  if (reduced() || ms <= 0) {
    fn(to);
    if (done) done();
    return;
  }
  const t0 = performance.now();
  const step = (now) => {
    const k = Math.min(1, (now - t0) / ms);
    fn(from + (to - from) * ease(k));
    if (k < 1) requestAnimationFrame(step);
    else if (done) done();
  };
  requestAnimationFrame(step);
}

export function countUp(el, to, digits = 0, ms = 1200, format = (v, d) => v.toFixed(d)) {
  tween(0, to, ms, (v) => { el.textContent = format(v, digits); });
}

// bar fills el with n skewed segments; fill lights the first part of them.
export function bar(el, n) {
  el.replaceChildren();
  for (let i = 0; i < n; i++) {
    const s = document.createElement('i');
    s.className = 'seg';
    el.append(s);
  }
}

export function fill(el, frac) {
  const segs = el.querySelectorAll('.seg');
  const lit = Math.round(Math.min(1, Math.max(0, frac)) * segs.length);
  segs.forEach((s, i) => s.classList.toggle('on', i < lit));
}

// The one frame loop: screens add steps, each with a test of whether it has
// work now. The loop asks for frames only while one of them has (an idle
// page draws no frames at all); wake starts it again when a step may have
// work once more.
const steps = new Map(); // step -> busy()
let running = false;

const wanted = () => {
  for (const busy of steps.values()) if (busy()) return true;
  return false;
};

function loop(now) {
  for (const f of steps.keys()) f(now);
  if (wanted()) requestAnimationFrame(loop);
  else running = false;
}

export function wake() {
  if (running || !wanted()) return;
  running = true;
  requestAnimationFrame(loop);
}

export function onFrame(fn, busy = () => true) {
  steps.set(fn, busy);
  wake();
  return () => steps.delete(fn);
}
