// Drives the page in Debian's Chromium with a fake program behind it.
// The files are served through playwright's routes under a made-up origin;
// nothing leaves the machine: every other request is refused.
import { chromium } from 'playwright-core';
import { readFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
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

export async function shot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name + '.png') });
}

export const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n).length, name);
export const visible = (page, sel) => page.isVisible(sel);

// Records of the program's account operations, key for key as it writes
// them: an AccountView (email, via, staff left out when empty, devices) and
// its DeviceViews (id, name, created as RFC 3339 UTC, connected, me).
export function deviceView(id, name, { created = '2026-12-01T10:00:00Z', connected = false, me = false } = {}) {
  return { id, name, created, connected, me };
}

export function accountView(devices = [deviceView('d1', 'GAMER-PC', { me: true })], { email = 'gamer@example.ru', staff = '' } = {}) {
  const v = { email, via: 'mail' };
  if (staff) v.staff = staff;
  v.devices = devices;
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
