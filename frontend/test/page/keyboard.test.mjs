// A player on the keyboard alone, from the sign-in gate to a session and
// back, in Chromium against a fake program: every screen reached by a key
// has the focus on a control the player sees, with its ring, and Tab never
// reaches what lies behind an open dialog or gate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, shot, accountView } from './harness.mjs';
import { gamesView, networkView, cs2Estimate, startView, liveView, summaryView, screenOf, gateOf } from './fixtures/live.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// Where the focus is: the element, whether the player sees it and its ring,
// and what it lies in.
const focus = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return { where: 'body' };
  const seen = a.getClientRects().length > 0 && !a.closest('[hidden]');
  // The ring: the focused element's outline, or the knob's of a switch
  // whose box hides its input.
  const ringOf = (el) => { const cs = getComputedStyle(el); return cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0; };
  const knob = a.matches('.sw input') ? a.nextElementSibling : null;
  const layer = a.closest('#gate, #boot, #learn, #cxAddM, #cxPopM, #updM, #app, .wbtns');
  return {
    where: (a.id ? '#' + a.id : a.tagName.toLowerCase() + '.' + [...a.classList].join('.')) + ' ' + (a.textContent || a.placeholder || '').trim().slice(0, 30),
    seen,
    ring: a.matches(':focus-visible') && (ringOf(a) || (knob && ringOf(knob))),
    inert: !!a.closest('[inert]'),
    layer: layer ? layer.id || 'title bar' : '',
    screen: a.closest('#stage > section')?.dataset.screen || '',
  };
});

// shown asserts that the focus is on a control in sight with its ring.
async function shown(page, what) {
  const f = await focus(page);
  assert.notEqual(f.where, 'body', what + ': the focus is on the page\'s body');
  assert.ok(f.seen, what + ': the focus is on a hidden control ' + f.where);
  assert.ok(f.ring, what + ': no ring on ' + f.where);
  assert.equal(f.inert, false, what + ': the focus is behind a cover on ' + f.where);
  return f;
}

// tabs presses Tab n times; each stop must show its ring and stay on the
// layer given (a gate's, a dialog's, or the page under none) or on the
// window's title bar, which stays above them all.
async function tabs(page, n, layer, what) {
  const stops = [];
  for (let i = 0; i < n; i++) {
    await page.keyboard.press('Tab');
    const f = await shown(page, `${what}, Tab ${i + 1}`);
    if (layer && f.layer !== 'title bar') assert.equal(f.layer, layer, `${what}, Tab ${i + 1}: ${f.where} lies outside the ${layer}`);
    stops.push(f);
  }
  return stops;
}

// round presses Tab from the focus now until it comes back there (at most
// 150 times): every control of the page a Tab reaches shows its ring, and
// none lies under a cover.
async function round(page, what) {
  const mark = () => page.evaluate(() => { const a = document.activeElement; if (a) a.dataset.kbStart = '1'; });
  const back = () => page.evaluate(() => document.activeElement?.dataset.kbStart === '1');
  await mark();
  const stops = [];
  let n = 0;
  for (; n < 150; n++) {
    await page.keyboard.press('Tab');
    if (await back()) break;
    const f = await shown(page, `${what}, Tab ${n + 1}`);
    assert.ok(f.layer === 'app' || f.layer === 'title bar', `${what}, Tab ${n + 1}: ${f.where} lies on the ${f.layer}`);
    stops.push(f);
  }
  await page.evaluate(() => { for (const e of document.querySelectorAll('[data-kb-start]')) delete e.dataset.kbStart; });
  assert.ok(n < 150, what + ': Tab never came back round');
  return stops;
}

// tabTo presses Tab until sel has the focus (at most 60 times), each stop
// with its ring.
async function tabTo(page, sel, what) {
  for (let i = 0; i < 60; i++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s), sel)) return;
    await page.keyboard.press('Tab');
    await shown(page, `${what}, on the way to ${sel}`);
  }
  assert.fail(`${what}: Tab never reached ${sel}`);
}

const me = accountView();

test('keyboard: the gate, «Готово», Play, boost, summary and the screens, each with the focus in sight', async () => {
  const plan = okPlan({
    Account: { value: null },
    Games: { value: gamesView }, Network: { value: networkView }, Estimate: { value: cs2Estimate },
    RequestCode: { value: null }, CodeStatus: { value: null }, Login: { value: me },
    Start: { value: startView() }, Live: { value: liveView() }, Stop: { value: summaryView() },
    MainCandidates: { value: [] },
  });
  const { ctx, page, errors } = await open(browser, { plan });
  await run(page, 1600);
  assert.equal(await gateOf(page), 'auth');
  await run(page, 200);
  // The mail step: the field has the keyboard; the gate keeps it.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'authMail');
  await page.keyboard.type('gamer@example.ru');
  await tabs(page, 3, 'gate', 'the mail step');
  await page.focus('#authMail');
  await page.keyboard.press('Enter');
  await run(page, 300);
  await page.keyboard.type('123456');
  await run(page, 700);
  // «Готово»: its button has the focus, Enter goes on at once.
  assert.equal(await page.textContent('#gateCard .gt'), 'Готово');
  const done = await shown(page, '«Готово»');
  assert.match(done.where, /^#authGo/);
  await shot(page, 'keyboard-done');
  await page.keyboard.press('Enter');
  await run(page, 700);
  assert.equal(await gateOf(page), '');
  // The page after the gate: the focus on the shown screen's first control.
  const first = await shown(page, 'after the sign-in');
  assert.equal(first.screen, await screenOf(page), 'the focus is not on the screen shown: ' + first.where);
  await shot(page, 'keyboard-signed-in');
  await tabs(page, 6, 'app', 'the main screen');

  // Play by the rail, a server, then boost by Enter.
  await page.focus('[data-nav="play"]');
  await page.keyboard.press('Enter');
  await run(page, 700);
  assert.equal(await screenOf(page), 'home');
  await tabTo(page, '#srvTiles [data-region="eu-sto"]', 'the Play screen');
  await page.keyboard.press('Enter');
  await run(page, 200);
  await tabTo(page, '#homeBoost', 'the Play screen');
  await page.keyboard.press('Enter');
  await run(page, 1800);
  assert.equal(await screenOf(page), 'boost');
  const boost = await shown(page, 'the boost screen');
  assert.equal(boost.screen, 'boost', 'the focus is off the boost screen: ' + boost.where);
  await shot(page, 'keyboard-boost');
  await tabTo(page, '#bStop', 'the boost screen');
  await page.keyboard.press('Enter');
  await run(page, 1500, 100);
  assert.equal(await screenOf(page), 'summary');
  const summary = await shown(page, 'the summary');
  assert.equal(summary.screen, 'summary', 'the focus is off the summary: ' + summary.where);
  await shot(page, 'keyboard-summary');

  await round(page, 'the summary');

  // The other screens from the rail, Tab round each.
  for (const nav of ['main', 'play', 'games', 'network', 'settings', 'account']) {
    await page.focus(`[data-nav="${nav}"]`);
    await page.keyboard.press('Enter');
    await run(page, 700);
    const stops = await round(page, 'the ' + nav + ' screen');
    const screen = await screenOf(page);
    // The network screen is a map and a list, with no control of its own.
    if (nav !== 'network') assert.ok(stops.some((f) => f.screen === screen), `the ${nav} screen: Tab reaches none of its controls`);
  }

  // Shift+Tab from the page's first control goes round to its last.
  await page.focus('#wMin');
  await page.keyboard.press('Shift+Tab');
  await shown(page, 'Shift+Tab from the first control');

  // A dialog keeps the keyboard: the add window on the main screen.
  await page.focus('[data-nav="main"]');
  await page.keyboard.press('Enter');
  await run(page, 700);
  await tabTo(page, '.cx-empty .btn', 'the main screen');
  await page.keyboard.press('Enter');
  await run(page, 300);
  await tabs(page, 12, 'cxAddM', 'the add window');
  await page.keyboard.press('Escape');
  await run(page, 300);
  await shown(page, 'the add window closed');
  assert.deepEqual(errors, []);
  await ctx.close();
});
