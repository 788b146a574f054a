// Screenshots are taken once the page has settled: an empty screen fails,
// reduced motion cuts every delay, and with motion on each screen still
// comes out whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, run, shot } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

test('a screenshot of an empty screen fails; under reduced motion nothing waits or runs long', async () => {
  const { ctx, page } = await open(browser);
  await run(page, 1500);
  // Every delay and duration is cut short, so a screen shows at once.
  const slow = () => page.evaluate(() => document.getAnimations().map((a) => a.effect.getComputedTiming())
    .filter((t) => t.delay > 0.01 || t.duration > 0.01 || t.iterations > 1).length);
  for (const key of ['play', 'games', 'network', 'settings', 'account', 'main']) {
    await page.click(`[data-nav="${key}"]`);
    assert.equal(await slow(), 0, key);
  }
  await shot(page, 'main-settled');
  await page.$$eval('#stage > section.on > *', (els) => els.forEach((e) => { e.style.visibility = 'hidden'; }));
  await assert.rejects(shot(page, 'blank-on-purpose'), /blank/);
  await ctx.close();
});

test('with motion on, every screen settles into a full picture', async () => {
  const { ctx, page, errors } = await open(browser, { motion: 'no-preference' });
  await run(page, 1500);
  for (const key of ['main', 'play', 'games', 'network', 'settings', 'account']) {
    await page.click(`[data-nav="${key}"]`);
    await run(page, 800);
    await shot(page, 'motion-' + key);
  }
  assert.deepEqual(errors, []);
  await ctx.close();
});
