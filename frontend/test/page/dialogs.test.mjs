// The keyboard in Chromium: an open dialog or the gate keeps it, what lies
// behind takes no focus and no key, Escape gives the focus back, and the
// focus mark shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, shot } from './harness.mjs';
import { installMain } from './fixtures/main.mjs';
import { library, updateView } from './fixtures/games.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// where names the overlay (or "app", "wbar") holding the focus.
const where = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'body';
  const layer = a.closest('#app, #wbar, #gate, #boot, #learn, #cxAddM, #cxPopM, #updM, #launch, #toasts');
  return layer ? layer.id : 'elsewhere';
});
const focusedId = (page) => page.evaluate(() => document.activeElement && (document.activeElement.id || document.activeElement.dataset.nav || ''));

// tabAround presses Tab (and Shift+Tab) n times each and gives the set of
// layers the focus was in.
async function tabAround(page, n = 25) {
  const seen = new Set();
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < n; i++) {
      await page.keyboard.press(key);
      seen.add(await where(page));
    }
  }
  return [...seen].sort();
}

test('the sign-in gate keeps the keyboard: Tab and Enter never reach the page under it', async () => {
  const { ctx, page, errors } = await open(browser, { plan: okPlan({ Account: { value: null } }) });
  await run(page, 1500);
  assert.equal(await where(page), 'gate', 'the gate opens with the focus inside');
  assert.deepEqual((await tabAround(page)).filter((l) => l !== 'wbar' && l !== 'body'), ['gate']);
  assert.equal(await page.evaluate(() => document.getElementById('app').inert), true);
  // Enter on whatever Tab reaches starts nothing behind the gate.
  await page.evaluate(() => { document.querySelector('[data-screen="home"]').hidden = false; });
  for (let i = 0; i < 10; i++) {
    await page.keyboard.press('Tab');
    if ((await where(page)) === 'gate' && (await page.evaluate(() => document.activeElement.tagName)) === 'BUTTON') continue;
    await page.keyboard.press('Enter');
  }
  assert.equal(await page.evaluate(() => window.__calls.some((c) => c.name === 'Start')), false);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a dialog opens with the focus inside, keeps it, and Escape gives it back to its opener', async () => {
  const cases = [
    // [name, plan, how to reach the opener, the opener's selector, the dialog]
    ['learn', { Games: { value: library() }, LearnProcesses: { value: [] } }, 'games', '#gGrid [data-learn="game"]', 'learn'],
    ['update', { CheckUpdate: { value: updateView() }, ApplyUpdate: { error: 'update_failed|нет' } }, 'play', '#updWhat', 'updM'],
    ['add window', {}, 'main', '.cx-empty .btn', 'cxAddM', { entries: [], found: [], cand: {} }],
    ['route pop-up', {}, 'main', '#cxGrid .cx[data-id="teamspeak"]', 'cxPopM', { entries: [{ id: 'teamspeak', on: true }] }],
  ];
  for (const [name, over, nav, opener, dialog, main] of cases) {
    const { ctx, page, errors } = await open(browser, { plan: okPlan(over) });
    if (main) await installMain(page, main);
    await run(page, 1600);
    await page.click(`[data-nav="${nav}"]`);
    await run(page, 700);
    await page.focus(opener);
    await page.keyboard.press('Enter');
    await run(page, 100);
    assert.equal(await page.isVisible('#' + dialog), true, name);
    assert.equal(await where(page), dialog, name + ': opens with the focus inside');
    assert.deepEqual((await tabAround(page, 12)).filter((l) => l !== 'wbar' && l !== 'body'), [dialog], name);
    assert.equal(await page.evaluate(() => document.getElementById('app').inert), true, name);
    await page.keyboard.press('Escape');
    await run(page, 50);
    assert.equal(await page.isVisible('#' + dialog), false, name);
    assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), opener), true, name + ': the focus is back on its opener');
    assert.equal(await page.evaluate(() => document.getElementById('app').inert), false, name);
    assert.deepEqual(errors, [], name);
    await ctx.close();
  }
});

test('the focus mark is plain to see on a main card and on a button', async () => {
  const pic = '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#5865F2"/></svg>';
  const { ctx, page, errors } = await open(browser, { icons: { discord: pic } });
  await installMain(page, { entries: [{ id: 'discord', on: true }] });
  await run(page, 1600);
  const mark = async (sel) => {
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Tab');
      if (await page.evaluate((s) => document.activeElement.matches(s), sel)) break;
    }
    return page.evaluate((s) => {
      const el = document.activeElement;
      if (!el.matches(s)) return 'not reached';
      const st = getComputedStyle(el);
      return st.outlineStyle + ' ' + parseFloat(st.outlineWidth);
    }, sel);
  };
  assert.equal(await mark('.cx'), 'solid 2');
  await shot(page, 'focus-card');
  assert.equal(await mark('.btn'), 'solid 2');
  assert.deepEqual(errors, []);
  await ctx.close();
});
