// Drives the page in Debian's Chromium with a fake program behind it.
// The files are served through playwright's routes under a made-up origin;
// nothing leaves the machine: every other request is refused.
import { chromium } from 'playwright-core';
import { readFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { inflateSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../..');
export const ARTIFACTS = path.resolve(ROOT, '../build/artifacts/frontend');
export const ORIGIN = 'https://velmo.test';
const FONT_HOSTS = /^https:\/\/fonts\.(googleapis|gstatic)\.com\//;

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

// The fake program, installed before the page's scripts. Each operation
// answers from window.__plan[name]: {value}, {error: "code|message"},
// {hang: true}, a function of the arguments, or a list taken one by one.
// Calls are recorded in window.__calls, pending ones counted in __inflight.
function fakeProgram({ plan, withWindow }) {
  window.__plan = plan;
  window.__calls = [];
  window.__inflight = {};
  window.__winCalls = [];
  window.__shown = [];
  const answer = (name, args) => {
    let p = window.__plan[name];
    if (Array.isArray(p)) p = p.length > 1 ? p.shift() : p[0];
    if (typeof p === 'function') p = p(...args);
    if (p === undefined) p = { value: null };
    if (p.hang) return new Promise(() => {});
    if (p.error !== undefined) return Promise.reject(new Error(p.error));
    return Promise.resolve(p.value);
  };
  const App = new Proxy({}, {
    get(_, name) {
      if (typeof name !== 'string') return undefined;
      return (...args) => {
        window.__calls.push({ name, args });
        window.__inflight[name] = (window.__inflight[name] || 0) + 1;
        const max = 'max_' + name;
        window.__inflight[max] = Math.max(window.__inflight[max] || 0, window.__inflight[name]);
        return answer(name, args).finally(() => { window.__inflight[name]--; });
      };
    },
  });
  window.desktop = { App };
  if (withWindow) {
    let max = false;
    window.velmoWindow = {
      minimise: () => { window.__winCalls.push('minimise'); },
      toggleMaximise: () => { window.__winCalls.push('toggleMaximise'); max = !max; },
      isMaximised: () => Promise.resolve(max),
      quit: () => { window.__winCalls.push('quit'); },
      shown: (view) => { window.__shown.push(view); return Promise.resolve(null); },
    };
  }
}

// A program whose every check passes.
export function okPlan(over = {}) {
  return {
    Version: { value: '1.13.1' },
    Settings: { value: { slow_updates: true, wifi_game: false, regions: {} } },
    Mode: { value: 'app' },
    CheckUpdate: { value: { current: '1.13.1', available: false } },
    Account: { value: { email: 'gamer@example.ru', via: 'mail', devices: [] } },
    Network: { value: { online: 3, best: 'ams1', edges: [{ id: 'ams1', city: 'Амстердам', ms: 23.4, ok: true }], nodes: [] } },
    Games: {
      value: {
        games: [{ id: 'cs2', kind: 'game', name: 'Counter-Strike 2', short: 'CS2', owner: 'Valve', regions: [{ id: 'eu', name: 'Европа — Стокгольм' }], installed: true, learned: true }],
        unruled: [], launchers: [{ id: 'steam', name: 'Steam', procs: ['steam.exe'] }], last_game: 'cs2',
      },
    },
    MainState: { value: { on: false, split: false, whole_games: true, entries: [] } },
    Running: { value: [] },
    Estimate: { value: null },
    LastExit: { value: null },
    ...over,
  };
}

// open starts a page on the fake program. fonts: "fail" refuses the font
// service, "hang" never answers it. Virtual time from page.clock.
export async function open(browser, { plan = okPlan(), window: withWindow = true, fonts = 'fail', time = new Date(2026, 11, 15, 12, 0), storage, viewport, icons = {}, motion = 'reduce', clock = true, program = true } = {}) {
  const ctx = await browser.newContext({ viewport: viewport || { width: 1280, height: 800 }, reducedMotion: motion });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error' && !/fonts\.|ERR_FAILED|net::/.test(m.text())) errors.push(m.text()); });
  await ctx.route('**/*', async (route) => {
    const url = route.request().url();
    if (url.startsWith(ORIGIN + '/icons/')) {
      const id = decodeURIComponent(new URL(url).pathname.slice('/icons/'.length));
      const pic = icons[id];
      return pic ? route.fulfill({ status: 200, body: pic, contentType: 'image/svg+xml' }) : route.fulfill({ status: 404 });
    }
    if (url.startsWith(ORIGIN + '/')) {
      const rel = decodeURIComponent(new URL(url).pathname).replace(/^\/+/, '') || 'index.html';
      const file = path.resolve(ROOT, rel);
      if (!file.startsWith(ROOT + path.sep) || rel.startsWith('node_modules') || rel.startsWith('test')) return route.fulfill({ status: 404 });
      try {
        const body = await readFile(file);
        return route.fulfill({ status: 200, body, contentType: TYPES[path.extname(file)] || 'application/octet-stream' });
      } catch {
        return route.fulfill({ status: 404 });
      }
    }
    if (FONT_HOSTS.test(url) && fonts === 'hang') return; // never answered
    return route.abort('addressunreachable');
  });
  // Virtual time stands still but for run(): no real time leaks in.
  // (A benchmark passes clock: false to run in real time.)
  if (clock) {
    await page.clock.install({ time: new Date(time).getTime() - 60000 });
    await page.clock.pauseAt(time);
  }
  if (storage) await page.addInitScript((s) => { for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v); }, storage);
  // program: false opens the page with nothing behind it (its sample mode).
  if (program) await page.addInitScript(fakeProgram, { plan, withWindow });
  // Functions in the plan do not survive serialisation; tests set them later.
  await page.goto(ORIGIN + '/index.html', { waitUntil: 'domcontentloaded' });
  return { ctx, page, errors };
}

// run advances virtual time in small steps so that answers between timers
// are handled as they would be.
export async function run(page, ms, step = 50) {
  for (let t = 0; t < ms; t += step) await page.clock.runFor(Math.min(step, ms - t));
}

// settle waits until every animation that ends has ended: entrances, wipes
// and fades run on the browser's own clock, not on the virtual one.
export async function settle(page) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity), null, { timeout: 10000, polling: 50 });
}

// pixels decodes an 8-bit, non-interlaced RGB or RGBA PNG as Chromium writes
// it: { width, height, channels, data } with the rows unfiltered.
export function pixels(png) {
  let width = 0, height = 0, channels = 0;
  const idat = [];
  for (let at = 8; at < png.length;) {
    const len = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error('unexpected PNG depth or interlace');
      channels = { 2: 3, 6: 4 }[body[9]];
      if (!channels) throw new Error('unexpected PNG colour type ' + body[9]);
    } else if (type === 'IDAT') idat.push(body);
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const data = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = data.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? data.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? row[i - channels] : 0, b = up[i], c = i >= channels ? up[i - channels] : 0;
      let p;
      if (f === 0) p = 0;
      else if (f === 1) p = a;
      else if (f === 2) p = b;
      else if (f === 3) p = (a + b) >> 1;
      else {
        const q = a + b - c, pa = Math.abs(q - a), pb = Math.abs(q - b), pc = Math.abs(q - c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      row[i] = (src[i] + p) & 255;
    }
  }
  return { width, height, channels, data };
}

// colours counts the distinct colours inside a box of a decoded picture.
export function colours({ width, height, channels, data }, box) {
  const seen = new Set();
  const x0 = Math.max(0, Math.floor(box.x)), y0 = Math.max(0, Math.floor(box.y));
  const x1 = Math.min(width, Math.ceil(box.x + box.width)), y1 = Math.min(height, Math.ceil(box.y + box.height));
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const i = (y * width + x) * channels;
      seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
    }
  }
  return seen.size;
}

// A stage with nothing drawn on it shows the background and its scanlines
// only; any text or picture brings dozens of shades.
const BLANK_COLOURS = 12;

// shot saves a screenshot once the page has settled, and fails when the
// shown screen (or whatever covers it) came out blank.
export async function shot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  await settle(page);
  const box = await page.evaluate(() => {
    const el = document.querySelector('#stage > section.on') || document.body;
    const r = el.getBoundingClientRect();
    const x = Math.max(0, r.left), y = Math.max(0, r.top);
    return { x, y, width: Math.min(innerWidth, r.right) - x, height: Math.min(innerHeight, r.bottom) - y };
  });
  const flaws = await page.evaluate(() => {
    const out = [];
    for (const s of document.querySelectorAll('.art-s')) {
      if (!s.checkVisibility({ visibilityProperty: true })) continue;
      const b = s.parentElement.getBoundingClientRect(), r = s.getBoundingClientRect();
      if (r.width > b.width + 0.5 || b.width === 0) out.push('letters "' + s.textContent + '" overflow their ' + Math.round(b.width) + ' px block');
    }
    // Nothing of the shown screen reaches past its right edge, unless a
    // scroller of its own holds it.
    const sec = document.querySelector('#stage > section.on');
    const edge = sec ? sec.getBoundingClientRect().right + 1 : Infinity;
    const held = (e) => {
      for (let a = e.parentElement; a && a !== sec; a = a.parentElement) {
        if (getComputedStyle(a).overflowX !== 'visible' && a.getBoundingClientRect().right <= edge) return true;
      }
      return false;
    };
    for (const e of sec ? sec.querySelectorAll('*') : []) {
      const r = e.getBoundingClientRect();
      if (r.width > 0 && r.right > edge && !held(e)) {
        out.push(e.tagName.toLowerCase() + '.' + String(e.className.baseVal ?? e.className).split(' ')[0] + ' reaches ' + Math.round(r.right) + ' px, past the screen\'s ' + Math.round(edge - 1));
        break;
      }
    }
    return out;
  });
  const png = await page.screenshot({ path: path.join(ARTIFACTS, name + '.png') });
  if (flaws.length) throw new Error(`screenshot ${name}: ` + flaws.join('; '));
  const n = colours(pixels(png), box);
  if (n < BLANK_COLOURS) throw new Error(`screenshot ${name} is blank (${n} colours on the screen)`);
}

export const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n).length, name);
export const visible = (page, sel) => page.isVisible(sel);

// Records of the program's account operations, key for key as it writes
// them: an AccountView (email, via, staff left out when empty, devices, os
// left out when empty) and
// its DeviceViews (id, name, created as RFC 3339 UTC, connected, me).
export function deviceView(id, name, { created = '2026-12-01T10:00:00Z', connected = false, me = false } = {}) {
  return { id, name, created, connected, me };
}

export function accountView(devices = [deviceView('d1', 'GAMER-PC', { me: true })], { email = 'gamer@example.ru', staff = '', os = 'Windows' } = {}) {
  const v = { email, via: 'mail' };
  if (staff) v.staff = staff;
  v.devices = devices;
  if (os) v.os = os;
  return v;
}

// A CodeStatus answer: status, and message and mailbox when set.
export function codeStatus(status, message = '', mailbox = false) {
  const v = { status };
  if (message) v.message = message;
  if (mailbox) v.mailbox = true;
  return v;
}

// both shoots the page at the wide and the narrow breakpoint.
export async function both(page, name) {
  const size = page.viewportSize();
  await shot(page, name + '-wide');
  await page.setViewportSize({ width: 720, height: 800 });
  await page.clock.runFor(50);
  await shot(page, name + '-narrow');
  await page.setViewportSize(size);
  await page.clock.runFor(50);
}

// gapBetween measures, inside el's text, the visual gap from the end of
// the figure `a` to the start of `b` (negative when b is drawn before a).
export const gapBetween = (page, sel, a, b) => page.$eval(sel, (el, [a, b]) => {
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  const rectOf = (s) => {
    for (let n = walker.currentNode; n; n = walker.nextNode()) {
      const i = n.nodeType === 3 ? n.data.indexOf(s) : -1;
      if (i < 0) continue;
      const r = document.createRange();
      r.setStart(n, i);
      r.setEnd(n, i + s.length);
      return r.getBoundingClientRect();
    }
    return null;
  };
  const ra = rectOf(a);
  const rb = rectOf(b);
  return ra && rb ? Math.round(rb.left - ra.right) : null;
}, [a, b]);
