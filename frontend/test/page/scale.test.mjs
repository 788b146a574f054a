// A large library: the Play screen's "Другие игры" and the games screen's
// grid are built once and updated in place, and only what is in view is in
// the page. (bench/scale.mjs times the same at 300 and 5,000 entries.)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, shot } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// n ruled games, the first one chosen; a tenth installed.
function library(n) {
  const games = [];
  for (let i = 0; i < n; i++) {
    games.push({ id: 'g' + i, kind: 'game', name: 'Игра ' + i, short: 'G' + i, owner: 'Издатель', hue: '#335577', procs: ['g' + i + '.exe'],
      regions: [{ id: 'eu', name: 'Европа — Франкфурт' }], installed: i % 10 === 0, running: false, learned: false, catalog: false, genres: [] });
  }
  return { games, unruled: [], launchers: [], last_game: 'g0' };
}

// Marks every row or tile element now in the page, to tell later whether
// the same elements are still there.
const tag = (page, sel) => page.$$eval(sel, (els) => els.forEach((e) => { e.dataset.seen = '1'; }));
const fresh = (page, sel) => page.$$eval(sel, (els) => els.filter((e) => !e.dataset.seen).map((e) => e.dataset.game || e.dataset.id));

test('scale: "Другие игры" draws the rows in view and keeps them while nothing changes', async () => {
  const plan = okPlan({ Games: { value: library(300) }, Running: { value: [] } });
  const { ctx, page, errors } = await open(browser, { plan });
  await run(page, 1600);
  await page.click('[data-nav="play"]');
  await run(page, 700);
  const rows = () => page.$$eval('#homeOthers .pl-orow', (rs) => rs.map((r) => r.dataset.game));
  const first = await rows();
  assert.ok(first.length > 0 && first.length < 30, first.length + ' rows in the page');
  assert.equal(first[0], 'g1');
  // The box is as tall as all 299 rows would be.
  assert.equal(await page.$eval('#homeOthers', (b) => b.scrollHeight), 299 * 51);

  // 5 s polls that change nothing draw nothing again.
  await tag(page, '#homeOthers .pl-orow, #homeTitle');
  await run(page, 10000, 250);
  assert.ok(await page.evaluate(() => window.__calls.filter((c) => c.name === 'Running').length) >= 2);
  assert.deepEqual(await fresh(page, '#homeOthers .pl-orow'), []);
  assert.deepEqual(await rows(), first);

  // A redraw after a change of one game changes that row, in place.
  await page.evaluate(async () => {
    const { GAMES, emit } = await import('/js/lib/store.js');
    GAMES.g3.running = true;
    emit('home');
  });
  assert.equal(await page.$eval('#homeOthers [data-game="g3"] small', (s) => s.textContent), 'запущена');
  assert.deepEqual(await fresh(page, '#homeOthers .pl-orow'), []);

  // Scrolled to the end, the last rows come in; a row still selects its game.
  // The browser tells a scroll on a frame of its own, outside the page's
  // virtual clock: the test tells it at once, as that frame would.
  await page.$eval('#homeOthers', (b) => { b.scrollTop = b.scrollHeight; b.dispatchEvent(new Event('scroll')); });
  await run(page, 100);
  const last = await rows();
  assert.ok(last.includes('g299') && !last.includes('g1'), JSON.stringify(last));
  await page.click('#homeOthers [data-game="g299"]');
  await run(page, 300);
  assert.equal(await page.textContent('#homeTitle'), 'Игра 299');
  await shot(page, 'scale-home');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('scale: the games screen draws its first tiles, more as the end comes near, and keeps unchanged tiles', async () => {
  const plan = okPlan({ Games: { value: library(300) }, Running: { value: [] } });
  const { ctx, page, errors } = await open(browser, { plan });
  await run(page, 1600);
  await page.click('[data-nav="games"]');
  await run(page, 700);
  const count = () => page.$$eval('#gGrid .gtile', (ts) => ts.length);
  const n0 = await count();
  assert.ok(n0 >= 24 && n0 <= 60, n0 + ' tiles at first');
  assert.equal(await page.$eval('.gtabs [data-tab="all"] small', (s) => s.textContent), '300');

  // A forecast of one game redraws that tile alone.
  await tag(page, '#gGrid .gtile');
  await page.evaluate(async () => {
    const { L, GAMES, emit } = await import('/js/lib/store.js');
    L.est.g5 = { best: 'eu' };
    GAMES.g5.regions = [{ ...GAMES.g5.regions[0], ours: 31, direct: 52 }];
    emit('estimate', 'g5');
  });
  assert.deepEqual(await fresh(page, '#gGrid .gtile'), ['g5']);

  // Scrolling down brings the rest, a part at a time.
  for (let k = 0; k < 40 && (await count()) < 301; k++) {
    const before = await count();
    await page.evaluate(() => { const s = document.querySelector('[data-screen="games"]'); s.scrollTop = s.scrollHeight; });
    // The browser tells what came into view on a frame of its own, in real
    // time rather than on the page's clock: wait for it, within a bound.
    for (let w = 0; w < 100 && (await count()) === before; w++) {
      await run(page, 16);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  assert.equal(await count(), 301, 'every tile and the "add" tile at the end');
  // A search starts from the first tiles again, the same elements kept.
  await tag(page, '#gGrid .gtile');
  await page.fill('#gq', 'Игра 29');
  await run(page, 100);
  assert.deepEqual(await page.$$eval('#gGrid .gtile', (ts) => ts.map((t) => t.dataset.id)).then((ids) => ids.slice(0, 2)), ['g29', 'g290']);
  assert.equal(await count(), 11);
  await shot(page, 'scale-games');
  assert.deepEqual(errors, []);
  await ctx.close();
});
