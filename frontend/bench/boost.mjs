// Benchmark of the boost screen in headless Chromium against the fake
// program: the drawing work per frame (chart and route packets) with 600
// samples on the chart, and the script heap over 30 minutes of virtual
// session time. Writes its figures to build/bench/boost-page.txt.
//   node bench/boost.mjs
import { writeFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { launch, open, okPlan, run, ROOT } from '../test/page/harness.mjs';
import { gamesView, cs2Estimate, networkView, startView, liveView } from '../test/page/fixtures/live.mjs';

const OUT = path.resolve(ROOT, '../build/bench/boost-page.txt');
const plan = okPlan({ Games: { value: gamesView }, Network: { value: networkView }, Estimate: { value: cs2Estimate }, Start: { value: startView() }, Live: { value: liveView() } });

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(p * s.length) - 1))];
};

async function frames(browser) {
  const { ctx, page } = await open(browser, { plan, clock: false, motion: 'no-preference' });
  await page.waitForTimeout(2500);
  await page.click('[data-nav="play"]');
  await page.waitForTimeout(800);
  await page.click('#homeBoost');
  await page.waitForSelector('[data-screen="boost"]:not([hidden])', { timeout: 10000 });
  await page.waitForTimeout(500);
  const times = await page.evaluate(async () => {
    const { S } = await import('/js/lib/state.js');
    const { drawChart, packetStep } = await import('/js/screens/boost/draw.js');
    const t0 = performance.now();
    S.samples = [];
    for (let i = 0; i < 600; i++) {
      S.samples.push({ t: t0 - 60000 + i * 100, o: i % 37 === 0 ? null : 40 + 6 * Math.sin(i / 9), d: i % 23 === 0 ? null : 60 + 9 * Math.sin(i / 5), h: 2, n: i });
    }
    const canvas = document.getElementById('bChart');
    const svg = document.getElementById('bDiag');
    const state = { list: [], next: 0 };
    const out = [];
    await new Promise((done) => {
      const step = (now) => {
        const a = performance.now();
        drawChart(canvas, { samples: S.samples, marks: [{ from: now - 20000, to: now - 15000 }], now, t0: t0 - 60000, directForecast: 61 });
        packetStep(svg, state, now, { tunnelMs: 3000, directMs: 4100, loss: 2 });
        out.push(performance.now() - a);
        if (out.length < 600) requestAnimationFrame(step);
        else done();
      };
      requestAnimationFrame(step);
    });
    return out;
  });
  await ctx.close();
  return times;
}

async function heap(browser) {
  const { ctx, page } = await open(browser, { plan });
  const cdp = await ctx.newCDPSession(page);
  const used = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize;
  };
  await run(page, 1600);
  await page.click('[data-nav="play"]');
  await run(page, 300);
  await page.click('#homeBoost');
  await run(page, 1800);
  // One sample a second, an event every 10 s, copies and the home line on.
  await page.evaluate((base) => {
    let n = 0;
    window.__plan.Live = () => {
      n++;
      const t = Date.now();
      const v = structuredClone(base);
      v.samples = [{ t, o: 40 + (n % 5), d: n % 9 === 0 ? null : 60 + (n % 7), h: 2 }];
      v.events = n % 10 === 0 ? [{ t, kind: 'info', text: 'Событие ' + n }] : [];
      v.antiloss = { on: true, sent: n * 50, protected: true, saved: n >> 4 };
      v.home = { link: 'ethernet', router: true, silent: false, spiky: false };
      v.line = { down_mbps: 3, up_mbps: 1, busy: false, slowed: false };
      return { value: v };
    };
  }, liveView());
  await run(page, 60000, 1000);
  const oneMin = await used();
  await run(page, 29 * 60000, 1000);
  const thirty = await used();
  const samples = await page.evaluate(async () => (await import('/js/lib/state.js')).S.samples.length);
  await ctx.close();
  return { oneMin, thirty, samples };
}

const browser = await launch();
try {
  const t = await frames(browser);
  const hp = await heap(browser);
  const mib = (b) => (b / 1048576).toFixed(2) + ' MiB';
  const lines = [
    'boost screen, headless Chromium (' + new Date().toISOString() + ')',
    'drawing work per frame, chart with 600 samples + route packets, 600 frames:',
    '  median ' + pct(t, 0.5).toFixed(2) + ' ms, p95 ' + pct(t, 0.95).toFixed(2) + ' ms, max ' + Math.max(...t).toFixed(2) + ' ms (goal: p95 under 8 ms)',
    'script heap after GC, virtual session time:',
    '  1 min ' + mib(hp.oneMin) + ', 30 min ' + mib(hp.thirty) + ', ratio ' + (hp.thirty / hp.oneMin).toFixed(2) + ' (goal: under 2)',
    '  samples kept on the page after 30 min: ' + hp.samples,
  ];
  await mkdir(path.dirname(OUT), { recursive: true });
  await writeFile(OUT, lines.join('\n') + '\n');
  console.log(lines.join('\n'));
} finally {
  await browser.close();
}
