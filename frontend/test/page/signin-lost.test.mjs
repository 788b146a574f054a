// A lost sign-in found by any operation opens the sign-in gate, never a
// message, in Chromium against a fake program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, calls, accountView, deviceView } from './harness.mjs';
import { gamesView, cs2Estimate, networkView, startView, liveView, startSession } from './fixtures/live.mjs';
import { updateView } from './fixtures/games.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const LOST = 'unauthorized|Сессия закончилась, войдите снова';
const gate = (page) => page.evaluate(() => { const g = document.getElementById('gate'); return g.hidden ? '' : g.dataset.kind; });
// What the page shows outside the gate's card.
const shownText = (page) => page.evaluate(() => {
  const parts = [...document.querySelectorAll('#toasts .toast, #learn, #cxAddM, #updM, #stage')].map((e) => e.innerText);
  return parts.join('\n');
});

const base = (over) => okPlan({ Games: { value: gamesView }, Network: { value: networkView }, Estimate: { value: cs2Estimate }, ...over });
const proc = { exe: 'tool.exe', name: 'Tool', tcp: 1, udp: 1 };
const go = async (page, nav) => { await page.click(`[data-nav="${nav}"]`); await run(page, 700); };

const cases = [
  ['MainCandidates', {}, async (page) => { await page.click('.cx-empty .btn'); }],
  ['LearnProcesses', {}, async (page) => {
    await page.evaluate(async () => { (await import('/js/lib/store.js')).emit('learn', { kind: 'game' }); });
  }],
  ['LearnStart', { LearnProcesses: { value: [proc] } }, async (page) => {
    await page.evaluate(async () => { (await import('/js/lib/store.js')).emit('learn', { kind: 'game' }); });
    await run(page, 100);
    await page.click('#learnProcs .lproc');
  }],
  ['RemoveDevice', { Account: { value: accountView([deviceView('d1', 'PC', { me: true }), deviceView('d2', 'LAPTOP')]) } }, async (page) => {
    await go(page, 'account');
    await page.click('#accDevices .dev[data-id="d2"] button');
  }],
  ['OpenDocument', {}, async (page) => {
    await go(page, 'settings');
    await page.click('[data-doc]');
  }],
  ['ApplyUpdate', { CheckUpdate: [{ value: { current: '1.13.1', available: false } }, { value: updateView() }], UpdateStatus: { hang: true } }, async (page) => {
    await go(page, 'play');
    await page.evaluate(async () => { (await import('/js/shell/update.js')).openUpd(true); });
  }],
];

test('a lost sign-in from any operation opens the sign-in gate instead of a message', async () => {
  for (const [op, over, act] of cases) {
    const { ctx, page, errors } = await open(browser, { plan: base({ ...over, [op]: { error: LOST } }) });
    await run(page, 1600);
    assert.equal(await gate(page), '', op);
    await act(page);
    await run(page, 500);
    assert.equal(await gate(page), 'auth', op);
    assert.doesNotMatch(await shownText(page), /Сессия закончилась/, op);
    assert.equal(await page.evaluate(() => window.__calls.some((c) => c.name === 'LearnState')), false, op);
    assert.deepEqual(errors, [], op);
    await ctx.close();
  }
});

test('a stop refused for a lost sign-in ends the session on the page and opens the gate', async () => {
  const { ctx, page, errors } = await startSession(browser, open, run,
    base({ Start: { value: startView() }, Live: { value: liveView() }, Stop: { error: LOST } }));
  await page.click('#bStop');
  await run(page, 300);
  assert.equal(await gate(page), 'auth');
  assert.doesNotMatch(await shownText(page), /Сессия закончилась/);
  assert.equal(await page.evaluate(() => document.body.classList.contains('boosted')), false);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a lost sign-in leaves the required update\'s gate and the boot in place', async () => {
  // The required update comes first: its gate stays.
  const force = await open(browser, { plan: base({
    CheckUpdate: { value: updateView({ required: true }) }, ApplyUpdate: [{ error: 'update_failed|boot' }, { error: LOST }],
  }) });
  await run(force.page, 1600);
  assert.equal(await gate(force.page), 'force');
  await force.page.click('#forceGo');
  await run(force.page, 300);
  assert.equal(await gate(force.page), 'force');
  assert.deepEqual(force.errors, []);
  await force.ctx.close();

  // A boot step that keeps answering "unauthorized" ends the boot in the
  // sign-in gate, not in a retry box; so does the account check that finds
  // the account signed out.
  for (const step of ['Account', 'Network', 'Games']) {
    const { ctx, page, errors } = await open(browser, { plan: base({ [step]: { error: LOST } }) });
    await run(page, 1600);
    assert.equal(await gate(page), 'auth', step);
    assert.equal(await page.isVisible('#boot'), false, step);
    assert.equal(await page.isVisible('#bootErr'), false, step);
    assert.doesNotMatch(await shownText(page), /Сессия закончилась/, step);
    // No retry starts behind the gate.
    const asked = await calls(page, step);
    await run(page, 17000, 500);
    assert.equal(await calls(page, step), asked, step);
    assert.equal(await gate(page), 'auth', step);
    assert.deepEqual(errors, [], step);
    await ctx.close();
  }
});
