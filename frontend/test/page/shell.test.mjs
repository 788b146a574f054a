// The page shell in Chromium against a fake program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, shot, calls } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// The screen shown: the one section of the stage that is not hidden.
const screen = (page) => page.evaluate(() => [...document.querySelectorAll('#stage > section')].filter((s) => !s.hidden).map((s) => s.dataset.screen).join(','));
const gate = (page) => page.evaluate(() => { const g = document.getElementById('gate'); return g.hidden ? '' : g.dataset.kind; });
const logLines = (page) => page.$$eval('#bootLog li', (ls) => ls.map((l) => [l.querySelector('.btext').textContent, l.querySelector('.bstat').textContent]));

test('all checks pass: the boot log, then the main screen and the polls', async () => {
  const { ctx, page, errors } = await open(browser);
  await run(page, 100);
  assert.equal(await page.isVisible('#boot'), true);
  await shot(page, 'boot-ok');
  await run(page, 1200);
  assert.deepEqual(await logLines(page), [
    ['обновления: версия 1.13.1, последняя', 'OK'],
    ['аккаунт: gamer@example.ru', 'OK'],
    ['сеть: входов онлайн 3 · Амстердам 23 мс', 'OK'],
    ['игры: найдено 1 · Steam', 'OK'],
  ]);
  assert.equal(await page.isVisible('#boot'), false);
  assert.equal(await screen(page), 'main');
  assert.equal(await gate(page), '');
  assert.equal(await page.textContent('#wVer'), '1.13.1');
  assert.equal(await page.textContent('#homeLearned'), 'Изучено игроками: 1');
  assert.deepEqual(await page.evaluate(() => window.__calls.find((c) => c.name === 'Estimate').args), ['cs2', false]);
  assert.equal(await page.evaluate(() => localStorage.getItem('velmo.version')), '1.13.1');
  assert.equal(await page.locator('.toast').count(), 0, 'no notice on a first run');
  const m0 = await calls(page, 'MainState');
  await run(page, 5000);
  const m1 = await calls(page, 'MainState');
  assert.ok(m1 - m0 >= 4 && m1 - m0 <= 6, `main screen polled every second: ${m1 - m0}`);
  assert.equal(await calls(page, 'Running'), 1);
  await run(page, 60000, 1000);
  assert.deepEqual(await page.evaluate(() => window.__calls.filter((c) => c.name === 'Network').map((c) => c.args[0])), [false, true]);
  await shot(page, 'main');
  assert.deepEqual(errors, []);
  // Only the page's own scripts run: an inline one is refused.
  const ran = await page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('securitypolicyviolation', () => resolve('refused'), { once: true });
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.body.append(s);
    setTimeout(() => resolve(window.__inline ? 'ran' : 'quiet'), 0);
  }));
  assert.equal(ran, 'refused');
  await ctx.close();
});

test('a failed check stops the run and retries after 15 s; retry never doubles a run', async () => {
  const plan = okPlan({
    Account: [{ error: 'offline|Нет связи с сервером. Проверьте интернет.' }, { hang: true }],
  });
  const { ctx, page } = await open(browser, { plan });
  await run(page, 500);
  const lines = await logLines(page);
  assert.deepEqual(lines[1], ['аккаунт: нет ответа', 'НЕТ']);
  assert.equal(await page.textContent('#bootErrMsg'), 'Нет связи с сервером. Проверьте интернет.');
  assert.equal(await page.textContent('#bootCount'), 'повтор через 15 с');
  await shot(page, 'boot-offline');
  await run(page, 5000);
  assert.equal(await page.textContent('#bootCount'), 'повтор через 10 с');
  await page.click('#bootRetry');
  await run(page, 100);
  assert.equal(await page.isDisabled('#bootRetry'), true);
  // The second try hangs: pressing again and waiting start nothing more.
  await page.evaluate(() => document.getElementById('bootRetry').click());
  await run(page, 20000, 500);
  assert.equal(await calls(page, 'Account'), 2);
  assert.equal(await calls(page, 'CheckUpdate'), 2);
  await ctx.close();

  // The countdown's end starts the run on its own; an edge list without an
  // answering edge fails although the call succeeded.
  const p2 = okPlan({ Network: [{ value: { online: 0, edges: [] } }, { value: { online: 1, edges: [] } }], CheckUpdate: { error: 'boom' } });
  const b = await open(browser, { plan: p2 });
  await run(b.page, 500);
  assert.deepEqual((await logLines(b.page))[2], ['сеть: наши серверы не отвечают', 'НЕТ']);
  assert.match(await b.page.textContent('#bootErrMsg'), /режет UDP/);
  await run(b.page, 14000, 250);
  assert.equal(await calls(b.page, 'Network'), 1);
  await run(b.page, 1000);
  assert.equal(await calls(b.page, 'Network'), 2, 'the countdown started a new run');
  assert.equal((await logLines(b.page)).length, 4, 'the new run starts with an empty log');
  await run(b.page, 1500);
  assert.equal(await screen(b.page), 'main');
  await b.ctx.close();

  // A failure without a message shows the standing text.
  const c = await open(browser, { plan: okPlan({ Games: { error: '' } }) });
  await run(c.page, 500);
  assert.deepEqual((await logLines(c.page))[3], ['игры: список не загрузился', 'НЕТ']);
  assert.equal(await c.page.textContent('#bootErrMsg'), 'Нет связи с сервером Velmo. Игры без ускорения запускаются как обычно.');
  await c.ctx.close();
});

test('signed out: the sign-in gate; Space does not reach the screen underneath', async () => {
  const { ctx, page } = await open(browser, { plan: okPlan({ Account: { value: null } }) });
  await run(page, 1500);
  assert.deepEqual((await logLines(page))[1], ['аккаунт: нужен вход', 'ВХОД']);
  assert.equal(await gate(page), 'auth');
  assert.equal(await page.textContent('#gateNet'), 'Серверы Velmo онлайн: 3 · Амстердам 23 мс');
  assert.equal(await page.textContent('#gateHelp'), 'Помощь: support@velmo.app · версия 1.13.1');
  assert.equal(await calls(page, 'MainState'), 0, 'not ready before a sign-in');
  await page.evaluate(() => {
    window.__boosts = 0;
    document.getElementById('homeBoost').addEventListener('click', () => window.__boosts++);
    document.querySelector('[data-screen="home"]').hidden = false;
  });
  await page.keyboard.press('Space');
  assert.equal(await page.evaluate(() => window.__boosts), 0);
  await shot(page, 'gate-auth');
  await ctx.close();

  // A call that finds the session gone opens the gate over the ready page;
  // the polls go on behind it.
  const b = await open(browser);
  await run(b.page, 1500);
  await b.page.evaluate(() => { window.__plan.MainState = { error: 'unauthorized|Войдите снова' }; });
  await run(b.page, 1100);
  assert.equal(await gate(b.page), 'auth');
  const n = await calls(b.page, 'MainState');
  await run(b.page, 3000);
  assert.ok(await calls(b.page, 'MainState') > n);
  await b.ctx.close();
});

test('updates at boot: progress, a failure, then the forced gate', async () => {
  const plan = okPlan({
    CheckUpdate: { value: { current: '1.13.1', available: true, version: '1.14.0', required: true } },
    UpdateStatus: [{ value: { step: 'download', got: 300, total: 1000 } }, { value: { step: 'verify', got: 1000, total: 1000 } }],
    ApplyUpdate: { hang: true },
  });
  const { ctx, page } = await open(browser, { plan });
  await run(page, 300);
  assert.deepEqual(await logLines(page), [['обновления: ставим версию 1.14.0', '30%']]);
  await run(page, 250);
  assert.deepEqual(await logLines(page), [['обновления: версия 1.14.0 скачана, проверяем подпись', 'ПОДПИСЬ']]);
  await shot(page, 'boot-update');
  await ctx.close();

  const p2 = okPlan({
    CheckUpdate: { value: { current: '1.13.1', available: true, version: '1.14.0', required: true } },
    UpdateStatus: { value: { step: 'download', got: 0, total: 0 } },
    ApplyUpdate: { error: 'update_failed|Подпись не сошлась' },
    Account: [{ error: 'offline|нет' }, { value: { email: 'a@b.ru', devices: [] } }],
  });
  const b = await open(browser, { plan: p2 });
  await run(b.page, 500);
  assert.deepEqual((await logLines(b.page))[0], ['обновления: версия 1.14.0 не установилась, поставим позже', 'ПОЗЖЕ']);
  await b.page.click('#bootRetry');
  await run(b.page, 1500);
  assert.equal(await calls(b.page, 'ApplyUpdate'), 1, 'tried once per run of the page');
  assert.equal(await gate(b.page), 'force');
  assert.equal(await calls(b.page, 'MainState'), 0);
  await b.ctx.close();

  // An optional update that installs ends the run where it is.
  const p3 = okPlan({
    CheckUpdate: { value: { current: '1.13.1', available: true, version: '1.14.0' } },
    UpdateStatus: { value: { step: 'install', got: 1, total: 1 } },
    ApplyUpdate: { value: null },
  });
  const c = await open(browser, { plan: p3 });
  await run(c.page, 2000);
  assert.equal(await c.page.isVisible('#boot'), true);
  assert.equal(await calls(c.page, 'Account'), 0);
  await c.ctx.close();
});

test('a poll whose answer hangs does not stack', async () => {
  const { ctx, page } = await open(browser, { plan: okPlan({ MainState: { hang: true }, Running: { hang: true } }) });
  await run(page, 30000, 500);
  assert.equal(await calls(page, 'MainState'), 1);
  assert.equal(await calls(page, 'Running'), 1);
  assert.equal(await page.evaluate(() => window.__inflight.max_MainState), 1);
  await ctx.close();
});

test('toasts: the updated notice and the last-exit notice, outside text as text', async () => {
  const plan = okPlan({
    Games: { value: { games: [{ id: 'cs2', name: '<img src=x id=inj>CS', short: 'CS', owner: 'Valve', regions: [] }], unruled: [], launchers: [] } },
    LastExit: { value: { kind: 'crash', at: new Date(2026, 11, 14, 21, 7).getTime(), game: 'cs2' } },
    SendReport: { value: 'R-<42>' },
  });
  const { ctx, page } = await open(browser, { plan, storage: { 'velmo.version': '1.12.0' } });
  await run(page, 1500);
  const texts = await page.$$eval('.toast', (ts) => ts.map((t) => t.textContent));
  assert.equal(texts[0], 'Velmo обновлён до версии 1.13.1');
  assert.equal(texts[1], 'Прошлый раз Velmo закрылся из-за ошибки — 14 декабря около 21:07, во время ускорения <img src=x id=inj>CS. Причина записана: отправьте отчёт, и мы её исправим. Отправить отчёт');
  assert.equal(await page.locator('#inj').count(), 0);
  await shot(page, 'toasts');
  await run(page, 6500);
  assert.equal(await page.locator('.toast').count(), 1, 'the updated notice left after 6 s');
  await page.click('.toast button');
  await run(page, 300);
  assert.deepEqual(await page.evaluate(() => window.__calls.filter((c) => c.name === 'SendReport').map((c) => c.args)), [['']]);
  assert.deepEqual(await page.$$eval('.toast', (ts) => ts.map((t) => t.textContent)), ['Отчёт отправлен: R-<42>. Мы уже видим его']);
  await run(page, 3000);
  assert.equal(await page.locator('.toast').count(), 0);
  await ctx.close();
});

test('navigation, keys and the title bar', async () => {
  const { ctx, page } = await open(browser);
  await run(page, 1500);
  await page.click('[data-nav="games"]');
  assert.equal(await screen(page), 'games');
  assert.equal(await page.getAttribute('[data-nav="games"]', 'aria-current'), 'page');
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'gq');
  // Keyboard only: focus the rail's Play button and press Enter.
  await page.focus('[data-nav="play"]');
  await page.keyboard.press('Enter');
  assert.equal(await screen(page), 'home');
  assert.equal(await page.isVisible('#railInd'), true);
  await page.evaluate(() => {
    window.__boosts = 0;
    document.getElementById('homeBoost').addEventListener('click', () => window.__boosts++);
    document.activeElement.blur();
  });
  await page.keyboard.press('Space');
  assert.equal(await page.evaluate(() => window.__boosts), 1);
  await page.evaluate(() => { document.getElementById('learn').hidden = false; });
  await page.keyboard.press('Space');
  assert.equal(await page.evaluate(() => window.__boosts), 1, 'not while the learn dialog is open');
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#learn'), true);
  await page.click('[data-nav="account"]');
  assert.equal(await screen(page), 'account');
  assert.equal(await page.isHidden('#railInd'), true, 'the indicator hides for the account');
  // The title bar calls the window functions.
  await page.click('#wMin');
  await page.click('#wMax');
  await run(page, 200);
  assert.equal(await page.getAttribute('#wMax', 'aria-label'), 'Восстановить');
  await page.dblclick('#wbar .wid');
  await run(page, 200);
  assert.equal(await page.getAttribute('#wMax', 'aria-label'), 'Развернуть');
  await page.click('#wClose');
  assert.deepEqual(await page.evaluate(() => window.__winCalls), ['minimise', 'toggleMaximise', 'toggleMaximise', 'quit']);
  await ctx.close();
});

test('the font service unreachable or silent: the page boots at once', async () => {
  for (const fonts of ['fail', 'hang']) {
    const { ctx, page, errors } = await open(browser, { fonts });
    await run(page, 1500);
    assert.equal(await screen(page), 'main', fonts);
    // A pending screen style sheet would hold WebKitGTK's frames until the
    // service answers: the font sheet is a print sheet until it arrives.
    assert.deepEqual(await page.$$eval('link[rel="stylesheet"]', (ls) => ls.filter((l) => /fonts\./.test(l.href)).map((l) => l.media)), ['print'], fonts);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

test('the boot overlay and the title bar show while the update check has not answered', async () => {
  const { ctx, page, errors } = await open(browser, { plan: okPlan({ CheckUpdate: { hang: true } }) });
  await run(page, 300);
  assert.equal(await page.isVisible('#boot'), true);
  assert.equal(await page.isVisible('#wbar'), true);
  assert.equal(await page.textContent('#bootVer'), 'версия ' + (await page.textContent('#wVer')));
  assert.equal(await page.$$eval('#bootLog li', (ls) => ls.length), 0, 'no line before its check answers');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('install mode runs neither the boot nor a poll; no window functions, no title bar', async () => {
  const { ctx, page } = await open(browser, { plan: okPlan({ Mode: { value: 'install' } }), window: false });
  await run(page, 10000, 500);
  assert.equal(await gate(page), 'install');
  assert.equal(await page.isVisible('#boot'), false);
  assert.deepEqual(await page.evaluate(() => [...new Set(window.__calls.map((c) => c.name))]), ['Version', 'Settings', 'Mode', 'InstallInfo'], 'the install step asks for its folder and nothing else runs');
  assert.equal(await page.isVisible('#wbar'), false);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('gate')).top), '0px');
  await shot(page, 'gate-install');
  await ctx.close();
});

test('narrow window: the rail lies at the bottom', async () => {
  const { ctx, page } = await open(browser, { viewport: { width: 700, height: 700 } });
  await run(page, 1500);
  const box = await page.locator('#rail').boundingBox();
  assert.ok(box.y > 500 && box.width >= 690, JSON.stringify(box));
  await shot(page, 'narrow');
  await ctx.close();
});

test('pictures: letters until the picture loads, a failed one leaves them', async () => {
  const svg = (w, h) => `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}"><rect width="${w}" height="${h}" fill="red"/></svg>`;
  const { ctx, page } = await open(browser, { icons: { tall: svg(10, 20), wide: svg(40, 20), 'a b': svg(10, 10) } });
  await run(page, 1500);
  const seen = await page.evaluate(async () => {
    const { artHTML, setPic } = await import('/js/shell/pics.js');
    const box = document.createElement('div');
    document.body.append(box);
    const games = [
      { id: 'tall', short: 'T', hue: '#123456', icon: 'aa11bb22' },
      { id: 'wide', short: 'W', icon: 'aa11bb22' },
      { id: 'a b', short: 'AB', icon: 'v 1' },
      { id: 'gone', short: '<G>', icon: 'aa11bb22' },
      { id: 'none', short: 'N' },
    ];
    for (const g of games) {
      box.insertAdjacentHTML('beforeend', artHTML(g));
      setPic(box.lastElementChild, g);
    }
    return [...box.children].map((b) => [b.className, b.querySelector('.art-s').textContent, b.querySelector('img')?.getAttribute('src') ?? '', b.style.getPropertyValue('--hue')]);
  });
  await page.waitForFunction(() => document.querySelectorAll('.art img').length === 3);
  await run(page, 200);
  const after = await page.$$eval('body > div:last-child > .art', (bs) => bs.map((b) => [b.className, !!b.querySelector('img')]));
  assert.deepEqual(seen[2][2], '/icons/a%20b?v=v%201');
  assert.equal(seen[3][1], '<G>');
  assert.equal(seen[0][3], '#123456');
  assert.deepEqual(after, [['art tall pic', true], ['art wide pic', true], ['art pic', true], ['art', false], ['art', false]]);
  await ctx.close();
});

// The overlay is no wait of its own: once its fourth line shows lit, the
// sweep and the gate follow within half a second.
test('the gate follows the fourth line of the boot within half a second', async () => {
  const { ctx, page, errors } = await open(browser, { plan: okPlan({ Account: { value: null } }) });
  for (let i = 0; i < 300 && (await page.$$('#bootLog li')).length < 4; i++) await run(page, 10, 10);
  assert.equal((await logLines(page))[3][1], 'OK');
  assert.equal(await page.isVisible('#boot'), true);
  assert.equal(await gate(page), '');
  await run(page, 500, 10);
  assert.equal(await page.isVisible('#boot'), false);
  assert.equal(await gate(page), 'auth');
  assert.deepEqual(errors, []);
  await ctx.close();
});

// The page tells the shell when the first frame of the boot overlay, of the
// gate and of the ready page is drawn, each once, in the order they came.
test('the page tells the shell its first frames: overlay, then gate or ready page', async () => {
  for (const [account, want] of [[null, ['overlay', 'gate']], [undefined, ['overlay', 'ready', 'gate']]]) {
    const plan = account === null ? okPlan({ Account: { value: null } }) : okPlan();
    const { ctx, page, errors } = await open(browser, { plan });
    await run(page, 20);
    await run(page, 300);
    assert.deepEqual(await page.evaluate(() => window.__shown), ['overlay'], 'the overlay told while the checks run');
    await run(page, 3000);
    // A gate over the ready page is its first frame too; a second one
    // tells nothing again.
    if (account === undefined) {
      await page.evaluate(() => { window.__plan.MainState = { error: 'unauthorized|Войдите снова' }; });
      await run(page, 1500);
      assert.equal(await gate(page), 'auth');
      await page.evaluate(async () => { (await import('/js/shell/gate.js')).openGate('auth'); });
      await run(page, 100);
    }
    assert.deepEqual(await page.evaluate(() => window.__shown), want);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});
