// Benchmark of the main screen's add window in headless Chromium against the
// fake program in real time: for 2,000 and for 10,000 candidates, the time
// to open the window until its list has drawn, and the time of each typed
// key of a query (typed, then taken back to empty), from the key's input
// event until its frame is drawn, and its script, style and layout part.
// Writes its figures to build/bench/add-window.txt.
//   node bench/addwindow.mjs
import { writeFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { launch, open, okPlan, ROOT } from '../test/page/harness.mjs';
import { installMain, manyCandidates } from '../test/page/fixtures/main.mjs';

const OUT = path.resolve(ROOT, '../build/bench/add-window.txt');
const QUERY = 'prog12';

async function measure(browser, n) {
  const { ctx, page } = await open(browser, { plan: okPlan(), clock: false });
  page.setDefaultTimeout(180000);
  await installMain(page, { entries: [], found: [], cand: { chat: manyCandidates(n, 'chat') } });
  await page.waitForFunction(() => document.querySelector('.cx-empty .btn'), null, { timeout: 60000, polling: 50 });
  const opened = await page.evaluate(async () => {
    const t0 = performance.now();
    document.querySelector('.cx-empty .btn').click();
    while (!document.querySelector('#adList .ad-row')) await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return performance.now() - t0;
  });
  const keys = await page.evaluate(async (query) => {
    const q = document.getElementById('adQ');
    const out = [];
    const steps = [];
    for (let i = 1; i <= query.length; i++) steps.push(query.slice(0, i));
    for (let i = query.length - 1; i >= 0; i--) steps.push(query.slice(0, i));
    for (const value of steps) {
      const t0 = performance.now();
      q.value = value;
      q.dispatchEvent(new Event('input', { bubbles: true }));
      void document.getElementById('adList').getBoundingClientRect();
      const work = performance.now() - t0;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      out.push({ value, work, frame: performance.now() - t0, rows: document.querySelectorAll('#adList .ad-row').length });
    }
    return out;
  }, QUERY);
  await ctx.close();
  return { opened, keys };
}

const browser = await launch();
try {
  const lines = ['add window with many candidates, headless Chromium (' + new Date().toISOString() + ')'];
  const sizes = process.env.ADD_SIZES ? process.env.ADD_SIZES.split(',').map(Number) : [2000, 10000];
  const ms = (x) => x.toFixed(1) + ' ms';
  for (const n of sizes) {
    const r = await measure(browser, n);
    const works = r.keys.map((k) => k.work);
    const framesMs = r.keys.map((k) => k.frame);
    lines.push(n + ' candidates:');
    lines.push('  opened, list drawn: ' + ms(r.opened));
    lines.push('  per key, script + style + layout: max ' + ms(Math.max(...works)) + ', mean ' + ms(works.reduce((a, b) => a + b, 0) / works.length) + '; to its frame: max ' + ms(Math.max(...framesMs)) + ' (goal: under 50 ms)');
    lines.push('  keys: ' + r.keys.map((k) => JSON.stringify(k.value) + ' ' + ms(k.frame) + ' (' + k.rows + ' rows in the page)').join(', '));
    console.log(lines.slice(-4).join('\n'));
  }
  await mkdir(path.dirname(OUT), { recursive: true });
  await writeFile(OUT, lines.join('\n') + '\n');
  console.log('written to ' + OUT);
} finally {
  await browser.close();
}
