// Names written right to left (a game's, the cities of a route) on every
// screen of a session, in Chromium against a fake program: each stands in an
// isolate of its own, so that the page's words and figures around it keep
// their order (a duration's figure beside its unit, a route's arrows).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, shot, gapBetween } from './harness.mjs';
import { gamesView, networkView, estimateView, regionEstimate, startView, liveView, summaryView, sample, screenOf } from './fixtures/live.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const GAME = 'لعبة الصحراء', SHORT = 'عرب', ENTRY = 'دبي', EXIT = 'תל אביב', REGION = 'אירופה — תל אביב';
// The game's server is named by its maker and city together.
const NAMES = [GAME, SHORT, ENTRY, EXIT, REGION, 'Valve · ' + EXIT];

// unisolated lists the texts of the shown screen in which a right-to-left
// name is not alone in its isolate: each such text's nearest isolate (a
// <bdi>, an element with dir, a text of a drawing) must hold nothing but
// one of the names.
const unisolated = (page, names) => page.evaluate((names) => {
  const RTL = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc]/;
  const sec = document.querySelector('#stage > section.on');
  const out = [];
  const walker = document.createTreeWalker(sec, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!RTL.test(n.data)) continue;
    const el = n.parentElement;
    if (!el.checkVisibility()) continue;
    const iso = el.closest('bdi, [dir], text, title');
    const whole = iso ? iso.textContent.trim() : '';
    if (!iso || !names.includes(whole)) out.push((iso || el).textContent.trim().slice(0, 80));
  }
  return [...new Set(out)];
}, names);

test('bidi: right-to-left names keep to themselves on the Play, boost and summary screens', async () => {
  const games = structuredClone(gamesView);
  Object.assign(games.games[0], { name: GAME, short: SHORT, regions: [{ id: 'eu-sto', name: REGION }] });
  const est = estimateView('cs2', [regionEstimate('eu-sto', REGION, { via: 44.4, direct: 61.2, edge: 'ams1', edgeCity: ENTRY, exit: 'sto1', exitCity: EXIT, links: [23.1, 18.2, 3.1] })], { best: 'eu-sto' });
  const samples = Array.from({ length: 40 }, (_, i) => sample(Date.UTC(2026, 11, 15, 11, 0, i), 44 + (i % 3), 61));
  const plan = okPlan({
    Games: { value: games }, Network: { value: networkView }, Estimate: { value: est },
    Start: { value: startView({ regionName: REGION, edgeCity: ENTRY, exitCity: EXIT }) },
    Live: { value: liveView({ edgeCity: ENTRY, exitCity: EXIT, samples }) },
    Stop: { value: summaryView({ gameName: GAME, regionName: REGION, route: ENTRY + ' → ' + EXIT, duration: 12 * 60000 }) },
  });
  const { ctx, page, errors } = await open(browser, { plan });
  await run(page, 1600);
  await page.click('[data-nav="play"]');
  await run(page, 500);
  await page.click('#srvTiles [data-region="eu-sto"]');
  await run(page, 300);
  const found = {};
  found.home = await unisolated(page, NAMES);
  await shot(page, 'bidi-home');
  await page.click('#homeBoost');
  await run(page, 3000, 100);
  assert.equal(await screenOf(page), 'boost');
  found.boost = await unisolated(page, NAMES);
  await shot(page, 'bidi-boost');
  await page.click('#bStop');
  await run(page, 2000, 100);
  assert.equal(await screenOf(page), 'summary');
  found.summary = await unisolated(page, NAMES);
  await shot(page, 'bidi-summary');
  // The duration's figure stays beside its unit, after the short name.
  assert.ok((await gapBetween(page, '#smTitle', SHORT, '12')) > 0, 'the heading draws 12 before the name');
  const unit = await gapBetween(page, '#smTitle', '12', 'мин');
  assert.ok(unit >= 0 && unit < 30, `the heading tears 12 from «мин» (${unit} px apart)`);
  assert.deepEqual(found, { home: [], boost: [], summary: [] });
  assert.deepEqual(errors, []);
  await ctx.close();
});
