// The page with no program behind it: it runs on its own samples. The main
// screen answers its operations from a sample list, and a start runs its
// band for 2.6 s, or less when clicked, into a session of four samples a
// second.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, both } from './harness.mjs';
import { gamesView, cs2Estimate, networkView, startView, liveView, screenOf, toastsOf, textOf } from './fixtures/live.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const samples = (page) => page.evaluate(async () => (await import('/js/lib/state.js')).S.samples.map((s) => s.t));
const bandShown = (page) => page.evaluate(() => !document.getElementById('launch').hidden);

async function sampled() {
  const o = await open(browser, { program: false });
  await run(o.page, 2500);
  return o;
}

test('sample mode: the main screen on its sample list', async () => {
  const { ctx, page, errors } = await sampled();
  assert.equal(await screenOf(page), 'main');
  assert.equal(await page.evaluate(() => window.desktop === undefined), true);
  assert.equal(await page.isVisible('.tbar, #tbar, #titlebar'), false, 'no title bar without window functions');
  const cards = () => page.$$eval('#cxGrid .cx', (cs) => cs.map((c) => [c.dataset.id, c.className.replace(/\bcx\b|\benter\b/g, '').trim()]));
  assert.deepEqual(await cards(), [['discord', 'ready'], ['steam', 'ready'], ['chrome', 'off']]);
  assert.match(await page.textContent('#pwrLine'), /^Включите — и программы, отмеченные ниже, пойдут через Velmo/);

  await page.click('#pwrSw');
  await run(page, 1200);
  assert.deepEqual(await cards(), [['discord', 'live'], ['steam', 'live'], ['chrome', 'off']]);
  assert.match(await page.textContent('#cxGrid .cx[data-id="discord"] .cx-ms'), /^\d+ мс$/);

  // Adding from the add window: Telegram is installed on the sample computer.
  await page.click('#cxAdd');
  await run(page, 300);
  await page.click('#adList .ad-row[data-id="telegram"] .ad-btn');
  await run(page, 300);
  await page.keyboard.press('Escape');
  await run(page, 1200);
  assert.deepEqual((await cards()).map((c) => c[0]), ['discord', 'steam', 'chrome', 'telegram']);
  await both(page, 'sample-main');

  await page.click('#pwrSw');
  await run(page, 1200);
  assert.deepEqual((await cards()).map((c) => c[1]), ['ready', 'ready', 'off', 'ready']);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('sample mode: the start band runs 2.6 s, a click skips it, and the session samples four times a second', async () => {
  const { ctx, page, errors } = await sampled();
  await page.click('[data-nav="play"]');
  await run(page, 300);

  // Left alone the band stays 2.6 s, with its hint.
  await page.click('#homeBoost');
  await run(page, 400);
  assert.equal(await bandShown(page), true);
  assert.equal(await page.isVisible('#launch .lb-hint'), true);
  assert.equal(await page.textContent('#launch .lb-hint'), 'Нажмите, чтобы пропустить');
  await run(page, 1500);
  assert.deepEqual(await textOf(page, '#launch .lb-title, #launch .lb-log li span'),
    ['Маршрут найден', 'узлы: Амстердам 23 мс · Москва 6 мс', 'маршрут: вход Москва → выход Франкфурт · 38 мс', 'туннель: AmneziaWG']);
  await run(page, 600);
  assert.equal(await bandShown(page), true, 'still there before 2.6 s');
  await run(page, 300);
  assert.equal(await bandShown(page), false);
  assert.equal(await screenOf(page), 'boost');

  await run(page, 3000, 50);
  const ts = await samples(page);
  // The session began at the start's answer, 1.9 s before the band closed.
  assert.ok(ts.length >= 18 && ts.length <= 21, 'four samples a second: ' + ts.length);
  const steps = ts.slice(1).map((t, i) => Math.round(t - ts[i]));
  assert.ok(steps.every((d) => d === 250), 'samples 250 ms apart: ' + steps);
  assert.match(await page.textContent('#bDirect'), /^напрямую \d+ мс$/);

  await page.click('#bStop');
  await run(page, 1500);
  assert.equal(await screenOf(page), 'summary');
  assert.equal(await page.textContent('#smStamp'), 'Матч завершён');

  // A second start, skipped by a click before the route is found: the
  // session is entered as soon as it exists, not at 2.6 s.
  await page.click('#smAgain');
  await run(page, 800);
  assert.equal(await bandShown(page), true);
  await page.click('#launch');
  await run(page, 500);
  assert.equal(await bandShown(page), false);
  assert.equal(await screenOf(page), 'boost');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('with the program the band keeps its times, shows no hint and ignores a click', async () => {
  const { ctx, page, errors } = await open(browser, {
    plan: okPlan({ Games: { value: gamesView }, Network: { value: networkView }, Estimate: { value: cs2Estimate }, Start: { value: startView() }, Live: { value: liveView() } }),
  });
  await run(page, 1600);
  await page.click('[data-nav="play"]');
  await run(page, 300);
  await page.click('#homeBoost');
  await run(page, 100);
  assert.equal(await page.isVisible('#launch .lb-hint'), false);
  await page.click('#launch');
  await run(page, 1500);
  assert.equal(await bandShown(page), true);
  await run(page, 200);
  assert.equal(await bandShown(page), false);
  assert.equal(await screenOf(page), 'boost');
  assert.deepEqual(await toastsOf(page), []);
  assert.deepEqual(errors, []);
  await ctx.close();
});
