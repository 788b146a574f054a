// Benchmark of the page with a large game library, in headless Chromium
// against the fake program in real time: for 300 and for 5,000 catalogue
// entries, the page's own work (the main thread's task time, from the
// browser's performance counters) for the boot, the Play screen's first
// second, each 5 s of the Play screen after it (the running-games poll and
// the 1 s main-screen poll), opening the games screen, with the wall time
// until that screen has drawn, and each step of scrolling it down. Writes its figures to
// build/bench/scale-page.txt.
//   node bench/scale.mjs
import { writeFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { launch, open, okPlan, ROOT } from '../test/page/harness.mjs';

const OUT = path.resolve(ROOT, '../build/bench/scale-page.txt');

// A games view of n entries: ruled games with a few regions, apps, catalogue
// games without rules; a tenth installed, every 50th running.
export function bigLibrary(n) {
  const games = [];
  for (let i = 0; i < n; i++) {
    const id = 'g' + i;
    const kind = i % 40 === 7 ? 'app' : 'game';
    const g = {
      id, kind, name: (i % 3 ? 'Игра номер ' : 'Game Number ') + i, short: 'G' + (i % 100), owner: 'Издатель ' + (i % 17), hue: '#' + (0x300000 + i * 997).toString(16).slice(-6),
      procs: ['game' + i + '.exe'], regions: kind === 'app' ? [{ id: 'any', name: 'Все' }] : [{ id: 'eu', name: 'Европа — Франкфурт' }, { id: 'sto', name: 'Европа — Стокгольм' }],
    };
    if (i % 4 === 0) g.store = 'steam';
    Object.assign(g, { installed: i % 10 === 0, running: false, learned: i % 6 === 0, catalog: i % 5 === 4 });
    g.genres = [['shooter', 'moba', 'racing', 'strategy'][i % 4]];
    games.push(g);
  }
  return { games, unruled: [], launchers: [{ id: 'steam', name: 'Steam', procs: ['steam.exe'] }], last_game: 'g0' };
}

async function measure(browser, n) {
  const view = bigLibrary(n);
  const running = view.games.filter((g, i) => i % 50 === 0 && !g.catalog).map((g) => g.id);
  const plan = okPlan({ Games: { value: view }, Running: { value: running } });
  const t0 = Date.now();
  const { ctx, page } = await open(browser, { plan, clock: false });
  page.on('crash', () => console.log('the page crashed'));
  page.setDefaultTimeout(180000);
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value * 1000]));
  const busy = async () => (await metrics()).TaskDuration;
  // The page's own drawing work: scripts, style and layout.
  const work = async () => {
    const m = await metrics();
    return m.ScriptDuration + m.RecalcStyleDuration + m.LayoutDuration;
  };
  await page.waitForFunction(() => {
    const b = document.getElementById('boot');
    return b && b.hidden && document.querySelector('[data-screen="main"]:not([hidden])');
  }, null, { timeout: 120000, polling: 50 });
  const bootWall = Date.now() - t0;
  const boot = await busy();

  let a = await busy();
  await page.click('[data-nav="play"]', { timeout: 120000 });
  await page.waitForTimeout(1000);
  const playFirst = (await busy()) - a;
  // Three 5 s windows of the Play screen standing still.
  const ticks = [], tickWork = [];
  for (let k = 0; k < 3; k++) {
    a = await busy();
    const w = await work();
    await page.waitForTimeout(5000);
    ticks.push((await busy()) - a);
    tickWork.push((await work()) - w);
  }

  a = await busy();
  const w0 = Date.now();
  await page.click('[data-nav="games"]', { timeout: 120000 });
  await page.waitForSelector('[data-screen="games"]:not([hidden]) .gtile', { timeout: 120000 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const gamesWall = Date.now() - w0;
  const games = (await busy()) - a;
  const tiles = await page.evaluate(() => document.querySelectorAll('#gGrid .gtile').length);
  // Scrolling down, 600 px a step for up to 100 steps.
  a = await busy();
  const steps = await page.evaluate(async () => {
    const stage = document.querySelector('[data-screen="games"]');
    const sc = [stage, document.getElementById('stage'), document.scrollingElement].find((el) => el && el.scrollHeight > el.clientHeight + 10);
    if (!sc) return 0;
    let n = 0;
    for (let y = 600; y < sc.scrollHeight && n < 100; y += 600, n++) {
      sc.scrollTop = y;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    }
    return n;
  });
  const scroll = ((await busy()) - a) / Math.max(1, steps);
  const drawn = await page.evaluate(() => document.querySelectorAll('#gGrid .gtile').length);
  await ctx.close();
  return { n, bootWall, boot, playFirst, ticks, tickWork, gamesWall, games, tiles, scroll, drawn };
}

const browser = await launch();
try {
  const lines = ['page with a large library, headless Chromium (' + new Date().toISOString() + '); page time = main-thread task time (with the frames the browser draws)'];
  const sizes = process.env.SCALE_SIZES ? process.env.SCALE_SIZES.split(',').map(Number) : [300, 5000];
  for (const n of sizes) {
    const r = await measure(browser, n);
    const ms = (x) => Math.round(x) + ' ms';
    lines.push(n + ' entries:');
    lines.push('  boot: page time ' + ms(r.boot) + ' (wall ' + ms(r.bootWall) + ')');
    lines.push('  Play screen, first second: ' + ms(r.playFirst));
    lines.push('  Play screen, each further 5 s: ' + r.ticks.map(ms).join(', ') + ', of which scripts, style and layout ' + r.tickWork.map(ms).join(', ') + ' (goal: under 100 ms)');
    lines.push('  games screen opened: page time ' + ms(r.games) + ', wall ' + ms(r.gamesWall) + ' (goal: under 1 s), ' + r.tiles + ' tiles drawn');
    lines.push('  games screen scrolled down (600 px steps): page time ' + ms(r.scroll) + ' a step, ' + r.drawn + ' tiles drawn after');
    console.log(lines.slice(-6).join('\n'));
  }
  await mkdir(path.dirname(OUT), { recursive: true });
  await writeFile(OUT, lines.join('\n') + '\n');
  console.log('written to ' + OUT);
} finally {
  await browser.close();
}
