// Long names and unbreakable tokens at the window's usual and smallest
// sizes: the Play screen's hero, the summary's share card and the account's
// e-mail stay in their boxes, clamped to two lines with "…" and the full
// text as a title, and the boost button stays in view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, shot, accountView } from './harness.mjs';
import { gamesView, networkView, cs2Estimate, startView, liveView, summaryView, startSession, screenOf } from './fixtures/live.mjs';
import { installMain, lastView } from './fixtures/main.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const words = 'Очень Длинное Название Игры Которое Никак Не Помещается В Одну Строку ';
const NAMES = {
  long: words.repeat(3).slice(0, 200).trim(), // 200 characters of words
  token: 'X'.repeat(140), // one unbreakable token
  mid: words.slice(0, 89).trim(), // 89 characters
};
const MAIL = 'a'.repeat(130) + '@example-mail.ru'; // 146 characters, no break

const SIZES = [[1280, 800], [1024, 680]];

// The box of an element: its lines (height over line height), whether it
// stays inside the shown screen, its title.
const measure = (page, sel) => page.$eval(sel, (el) => {
  const r = el.getBoundingClientRect();
  const cs = getComputedStyle(el);
  const lh = parseFloat(cs.lineHeight) || parseFloat(cs.fontSize) * 1.2;
  const sec = document.querySelector('#stage > section.on').getBoundingClientRect();
  return { lines: Math.round(r.height / lh), inside: r.left >= sec.left - 0.5 && r.right <= sec.right + 0.5, title: el.title, text: el.textContent, clipped: el.scrollHeight > el.clientHeight + 1 };
});

function games(name) {
  const v = structuredClone(gamesView);
  v.games[0].name = name;
  return v;
}

test('names: the Play screen\'s hero and boost button hold a long name', async () => {
  for (const [w, h] of SIZES) {
    for (const [key, name] of Object.entries(NAMES)) {
      const plan = okPlan({ Games: { value: games(name) }, Network: { value: networkView }, Estimate: { value: cs2Estimate } });
      const { ctx, page, errors } = await open(browser, { plan, viewport: { width: w, height: h } });
      await run(page, 1600);
      await page.click('[data-nav="play"]');
      await run(page, 700);
      const t = await measure(page, '#homeTitle');
      assert.equal(t.text, name);
      assert.ok(t.lines <= 2, `${w}×${h} ${key}: the title takes ${t.lines} lines`);
      assert.ok(t.inside, `${w}×${h} ${key}: the title leaves the screen`);
      assert.equal(t.title, name, 'the full name as the title');
      const lbl = await measure(page, '#homeBoostLbl');
      assert.equal(lbl.title, 'Ускорить ' + name);
      // The boost button in view without scrolling.
      const btn = await page.$eval('#homeBoost', (b) => b.getBoundingClientRect().bottom);
      assert.ok(btn <= h, `${w}×${h} ${key}: the boost button ends at ${Math.round(btn)} px`);
      await shot(page, `names-home-${key}-${w}x${h}`);
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  }
});

test('names: the summary\'s share card holds a long name', async () => {
  for (const [w, h] of SIZES) {
    for (const [key, name] of Object.entries({ long: NAMES.long, token: NAMES.token })) {
      const plan = okPlan({ Games: { value: games(name) }, Network: { value: networkView }, Estimate: { value: cs2Estimate }, Start: { value: startView() }, Live: { value: liveView() } });
      const o = await startSession(browser, (b, opts) => open(b, { ...opts, viewport: { width: w, height: h } }), run, plan);
      const { ctx, page, errors } = o;
      await page.evaluate((v) => { window.__plan.Stop = { value: v }; }, summaryView({ gameName: name }));
      await page.click('#bStop');
      await run(page, 1500, 100);
      assert.equal(await screenOf(page), 'summary');
      const t = await measure(page, '#smName');
      assert.ok(t.lines <= 2, `${w}×${h} ${key}: the card's name takes ${t.lines} lines`);
      assert.ok(t.inside, `${w}×${h} ${key}: the card's name leaves the screen`);
      assert.equal(t.title, t.text);
      const card = await page.$eval('#smCard', (c) => c.scrollWidth <= c.clientWidth + 1);
      assert.ok(card, `${w}×${h} ${key}: the card scrolls sideways`);
      await shot(page, `names-summary-${key}-${w}x${h}`);
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  }
});

test('names: a long e-mail on the account screen', async () => {
  for (const [w, h] of SIZES) {
    const plan = okPlan({ Account: { value: accountView(undefined, { email: MAIL }) } });
    const { ctx, page, errors } = await open(browser, { plan, viewport: { width: w, height: h } });
    await run(page, 1600);
    await page.click('[data-nav="account"]');
    await run(page, 700);
    const t = await measure(page, '#accMail');
    assert.equal(t.text, MAIL);
    assert.equal(t.title, MAIL);
    assert.ok(t.lines <= 2, `${w}×${h}: the e-mail takes ${t.lines} lines`);
    assert.ok(t.inside, `${w}×${h}: the e-mail leaves the screen`);
    const sideways = await page.$eval('[data-screen="account"]', (s) => s.scrollWidth > s.clientWidth + 1);
    assert.equal(sideways, false, `${w}×${h}: the account screen scrolls sideways`);
    await shot(page, `names-account-${w}x${h}`);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

// Every box on the shown screen that holds a text with the name: the text
// stays inside it (wrapped, or cut with "…" and the full text as a title).
const leaks = (page, name) => page.evaluate((name) => {
  const sec = document.querySelector('#stage > section.on');
  const out = [];
  const walker = document.createTreeWalker(sec, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.data.includes(name.slice(0, 40))) continue;
    let el = n.parentElement;
    if (el.tagName === 'BDI') el = el.parentElement;
    if (!el.checkVisibility()) continue;
    const r = document.createRange();
    r.selectNodeContents(n);
    const t = r.getBoundingClientRect();
    // The text fits its element, or the element cuts it and carries the
    // whole name as a title.
    const b = el.getBoundingClientRect();
    if (t.right <= b.right + 1 && t.left >= b.left - 1) continue;
    const what = `${el.tagName.toLowerCase()}.${el.className || el.parentElement.className}`;
    if (getComputedStyle(el).overflowX === 'visible') out.push(`${what} runs ${Math.round(t.width)} px in a ${Math.round(b.width)} px box`);
    else if (!(el.closest('[title]')?.title || '').includes(name)) out.push(`${what} is cut without the full name as its title`);
  }
  return out;
}, name);

test('names: a 200-character unbroken name stays in its boxes on the Play, boost, summary, main and games screens', async () => {
  const name = 'Ж'.repeat(200);
  for (const [w, h] of [[1024, 680], [1920, 1080]]) {
    const plan = okPlan({ Games: { value: games(name) }, Network: { value: networkView }, Estimate: { value: cs2Estimate }, Start: { value: startView() }, Live: { value: liveView() },
      Stop: { value: summaryView({ gameName: name }) } });
    const opener = async (b, opts) => {
      const o = await open(b, { ...opts, viewport: { width: w, height: h } });
      await installMain(o.page, {
        entries: [{ id: 'proc-long.exe', on: true, name, exe: 'long.exe' }, { id: 'teamspeak', on: true }],
        last: { ...lastView({ at: Date.UTC(2026, 11, 15, 9, 0) }), name },
      });
      return o;
    };
    const { ctx, page, errors } = await startSession(browser, opener, run, plan);
    const found = {};
    const sideways = {};
    const look = async (key) => {
      found[key] = await leaks(page, name);
      sideways[key] = await page.$eval('#stage > section.on', (s) => s.scrollWidth > s.clientWidth + 1);
      await shot(page, `names-unbroken-${key}-${w}x${h}`);
    };
    await look('boost');
    await page.click('#bStop');
    await run(page, 1500, 100);
    await look('summary');
    await page.click('[data-nav="play"]');
    await run(page, 700);
    // The game stands among «Другие игры» once another is chosen.
    await page.click('#homeOthers [data-game="dota2"]');
    await run(page, 500);
    await look('home');
    for (const nav of ['main', 'games']) {
      await page.click(`[data-nav="${nav}"]`);
      await run(page, 700);
      await look(nav);
    }
    // The games screen's tile keeps the name to three lines.
    const tile = await measure(page, '#gGrid .gtile[data-id="cs2"] .gname');
    assert.ok(tile.lines <= 3, `${w}×${h}: the tile's name takes ${tile.lines} lines`);
    assert.equal(tile.title, name);
    const none = { boost: [], summary: [], home: [], main: [], games: [] };
    assert.deepEqual(found, none, `${w}×${h}`);
    assert.deepEqual(sideways, { boost: false, summary: false, home: false, main: false, games: false }, `${w}×${h}`);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});
