// Names written right to left (a game's, the cities of a route) on every
// screen of a session, in Chromium against a fake program: each stands in an
// isolate of its own, so that the page's words and figures around it keep
// their order (a duration's figure beside its unit, a route's arrows).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, shot, gapBetween, accountView, deviceView } from './harness.mjs';
import { installMain, lastView, candidate } from './fixtures/main.mjs';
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
const unisolated = (page, names, root = '#stage > section.on') => page.evaluate(([names, root]) => {
  const RTL = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc]/;
  const sec = document.querySelector(root);
  const out = [];
  const walker = document.createTreeWalker(sec, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    // A plain text (a drawing's tooltip) may set a name between the isolate
    // marks of Unicode.
    const bare = n.data.replace(/\u2068([^\u2069]*)\u2069/g, (m, name) => (names.includes(name) ? '' : m));
    if (!RTL.test(bare)) continue;
    const el = n.parentElement;
    if (el.tagName.toLowerCase() !== 'title' && !el.checkVisibility()) continue;
    // The nearest isolate: a <bdi>, an element with dir or one the style
    // isolates, a drawing's text.
    let iso = el;
    while (iso && iso !== sec && !iso.matches('bdi, [dir], text, title') && !/isolate|plaintext/.test(getComputedStyle(iso).unicodeBidi)) iso = iso.parentElement;
    if (iso === sec) iso = null;
    const whole = iso ? iso.textContent.trim() : '';
    if (!iso || !names.includes(whole)) out.push((iso || el).textContent.trim().slice(0, 80));
  }
  return [...new Set(out)];
}, [names, root]);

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

test('bidi: right-to-left names keep to themselves on the main, games, network and account screens, in the add window and the learn dialog', async () => {
  const PROG = 'محادثة', DEVICE = 'מחשב של דנה', CITY = 'دبي';
  const games = structuredClone(gamesView);
  Object.assign(games.games[0], { name: GAME, short: SHORT });
  const net = structuredClone(networkView);
  net.edges[0].city = CITY;
  const plan = okPlan({
    Games: { value: games }, Network: { value: net },
    Account: { value: accountView([deviceView('d1', DEVICE, { me: true }), deviceView('d2', DEVICE + ' 2')]) },
    LearnProcesses: { value: [{ exe: 'chat.exe', name: PROG, tcp: 1, udp: 1 }] }, LearnStart: { value: null }, LearnState: { hang: true },
  });
  const pic = '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#5865F2"/></svg>';
  const { ctx, page, errors } = await open(browser, { plan, icons: { discord: pic } });
  await installMain(page, {
    entries: [{ id: 'proc-chat.exe', on: true, name: PROG, exe: 'chat.exe' }, { id: 'discord', on: true }],
    running: ['chat.exe'], ms: { 'proc-chat.exe': 31 }, edge: { city: CITY, id: 'ams1', ms: 23 },
    cand: { chat: [], proc: [candidate('proc-chat2.exe', 'proc', PROG + ' 2', { short: 'مح', sub: 'chat2.exe · UDP', exe: 'chat2.exe', running: true })] },
    last: { ...lastView({ at: Date.UTC(2026, 11, 15, 9, 0) }), name: GAME, short: SHORT },
  });
  await run(page, 1600);
  const names = [GAME, SHORT, PROG, PROG + ' 2', 'مح', DEVICE, DEVICE + ' 2', CITY, PROG.slice(0, 2).toUpperCase()];
  const found = {};
  await page.click('#pwrSw');
  await run(page, 1500, 100);
  found.main = await unisolated(page, names);
  await shot(page, 'bidi-main');
  await page.click('#cxGrid .cx[data-id="proc-chat.exe"]');
  await run(page, 300);
  found.route = await unisolated(page, names, '#cxPopM');
  await page.keyboard.press('Escape');
  await run(page, 300);
  // The add window's «Другая»: a program of that name among the running ones.
  await page.click('.cx-add');
  await run(page, 300);
  await page.click('#cxAddM [data-tab="proc"]');
  await run(page, 300);
  assert.match(await page.textContent('#adList'), new RegExp(PROG + ' 2'));
  found.add = await unisolated(page, names, '#cxAddM');
  await page.keyboard.press('Escape');
  await run(page, 300);
  // The learn dialog: its program list and the listening step.
  await page.evaluate(async () => { (await import('/js/lib/store.js')).emit('learn', { kind: 'game' }); });
  await run(page, 300);
  assert.match(await page.textContent('#learnProcs'), new RegExp(PROG));
  found.learn = await unisolated(page, names, '#learn');
  await page.click('#learnProcs .lproc');
  await run(page, 300);
  assert.match(await page.textContent('#learnHead'), new RegExp(PROG));
  found.listen = await unisolated(page, names, '#learn');
  await shot(page, 'bidi-learn');
  await page.keyboard.press('Escape');
  await run(page, 300);
  for (const nav of ['games', 'network', 'account']) {
    await page.click(`[data-nav="${nav}"]`);
    await run(page, 700);
    found[nav] = await unisolated(page, names);
    await shot(page, 'bidi-' + nav);
  }
  assert.deepEqual(found, { main: [], route: [], add: [], learn: [], listen: [], games: [], network: [], account: [] });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('bidi: the closing step of the sign-in names this computer in an isolate', async () => {
  const DEVICE = 'מחשב של דנה';
  const plan = okPlan({ Account: { value: null }, RequestCode: { value: null }, CodeStatus: { value: null },
    Login: { value: accountView([deviceView('d1', DEVICE, { me: true })]) } });
  const { ctx, page, errors } = await open(browser, { plan });
  await run(page, 1800);
  await page.keyboard.type('gamer@example.ru');
  await page.keyboard.press('Enter');
  await run(page, 300);
  await page.keyboard.type('123456');
  await run(page, 700);
  assert.equal(await page.textContent('#gateCard .gt'), 'Готово');
  assert.deepEqual(await unisolated(page, [DEVICE], '#gateCard'), []);
  assert.match(await page.textContent('#gateCard .adone small'), new RegExp(DEVICE + ' · Windows'));
  assert.deepEqual(errors, []);
  await ctx.close();
});
