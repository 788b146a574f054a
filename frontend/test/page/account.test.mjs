// The account and settings screens in Chromium against a fake program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, calls, both, shot, accountView, deviceView } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const gate = (page) => page.evaluate(() => { const g = document.getElementById('gate'); return g.hidden ? '' : g.dataset.kind; });
const args = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n).map((c) => c.args), name);
const toasts = (page) => page.$$eval('.toast:not(.out)', (ts) => ts.map((t) => t.textContent));
const rows = (page) => page.$$eval('#accDevices .dev', (rs) => rs.map((r) => [r.querySelector('b').textContent, r.querySelector('small').textContent, r.querySelector('button, .tag').textContent]));

const devices = [
  deviceView('d1', 'GAMER-PC', { me: true, connected: true }),
  deviceView('d2', '<img src=x onerror="window.__x=1">', { created: '2026-11-03T08:15:00Z' }),
  deviceView('d3', 'LAPTOP', { created: '2026-10-20T10:00:00Z' }),
];

test('account: devices, removal and its failure, copy, the double-press logout', async () => {
  const plan = okPlan({
    Account: [{ value: accountView(devices, { staff: 'admin' }) }, { value: accountView([devices[0], devices[2]], { staff: 'admin' }) }, { value: null }],
    RemoveDevice: [{ value: null }, { error: 'offline|Нет связи с сервером' }],
  });
  const { ctx, page, errors } = await open(browser, { plan });
  await run(page, 1600);
  await page.click('[data-nav="account"]');
  await run(page, 700);
  assert.equal(await page.textContent('[data-screen="account"] .sh'), 'Аккаунт');
  assert.equal(await page.textContent('#accRole'), 'Администратор');
  assert.equal(await page.textContent('#accMail'), 'gamer@example.ru');
  assert.deepEqual(await rows(page), [
    ['GAMER-PC', 'этот компьютер · Windows · сейчас с ускорением', 'Вы здесь'],
    ['<img src=x onerror="window.__x=1">', 'Windows · добавлен 03.11.2026', 'Выйти на нём'],
    ['LAPTOP', 'Windows · добавлен 20.10.2026', 'Выйти на нём'],
  ]);
  assert.equal(await page.textContent('#accSupport'), 'support@velmo.app');
  await both(page, 'account');

  // Removal: the toast names the device (as text), the list is asked again.
  await page.click('#accDevices .dev[data-id="d2"] button');
  await run(page, 50);
  assert.deepEqual(await args(page, 'RemoveDevice'), [['d2']]);
  assert.ok((await toasts(page)).includes('<img src=x onerror="window.__x=1">: вход завершён, место освободилось'));
  assert.equal(await page.evaluate(() => window.__x), undefined);
  assert.deepEqual((await rows(page)).map((r) => r[0]), ['GAMER-PC', 'LAPTOP']);

  // A failed removal: the message, the button usable again.
  await page.click('#accDevices .dev[data-id="d3"] button');
  await run(page, 50);
  assert.ok((await toasts(page)).includes('Нет связи с сервером'));
  assert.equal(await page.isDisabled('#accDevices .dev[data-id="d3"] button'), false);
  assert.equal(await calls(page, 'Account'), 2);

  // Copy: the clipboard takes the address or, refused, it is selected.
  await page.evaluate(() => { navigator.clipboard.writeText = (t) => { window.__copied = t; return Promise.resolve(); }; });
  await page.click('.supp button');
  await run(page, 50);
  assert.equal(await page.evaluate(() => window.__copied), 'support@velmo.app');
  assert.equal(await page.textContent('.supp button'), 'Скопировано');
  await run(page, 1700);
  assert.equal(await page.textContent('.supp button'), 'Скопировать');
  await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')); });
  await page.click('.supp button');
  await run(page, 50);
  assert.equal(await page.evaluate(() => String(getSelection())), 'support@velmo.app');

  // Logout: one press arms for 3 s; a second press 4 s later arms again.
  await page.click('#accLogout');
  assert.equal(await page.textContent('#accLogout'), 'Нажмите ещё раз, чтобы выйти');
  await run(page, 4000);
  assert.equal(await page.textContent('#accLogout'), 'Выйти из аккаунта');
  await page.click('#accLogout');
  await run(page, 1000);
  await page.click('#accLogout');
  await run(page, 50);
  assert.equal(await page.textContent('#accLogout'), 'Выйти из аккаунта');
  assert.equal(await calls(page, 'Logout'), 1);
  assert.equal(await gate(page), 'auth');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('account: this computer is named with the system the program runs on', async () => {
  for (const [os, mine] of [['Linux', 'Linux'], ['', 'Windows']]) {
    const { ctx, page, errors } = await open(browser, { plan: okPlan({ Account: { value: accountView(devices, { os }) } }) });
    await run(page, 1600);
    await page.click('[data-nav="account"]');
    await run(page, 700);
    assert.deepEqual((await rows(page)).map((r) => r[1]), [
      'этот компьютер · ' + mine + ' · сейчас с ускорением', 'Windows · добавлен 03.11.2026', 'Windows · добавлен 20.10.2026',
    ], os);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

test('account: a refresh that finds no account opens the sign-in; a failed logout still signs out', async () => {
  const plan = okPlan({
    Account: [{ value: accountView(devices, { staff: 'tester' }) }, { error: 'offline|Нет связи с сервером' }, { value: null }],
    RemoveDevice: { value: null },
    Logout: { error: 'offline|Нет связи' },
  });
  const { ctx, page } = await open(browser, { plan });
  await run(page, 1600);
  await page.click('[data-nav="account"]');
  assert.equal(await page.isVisible('#accRole'), true, 'an unknown role: an empty tag');
  assert.equal(await page.textContent('#accRole'), '');
  await page.click('#accDevices .dev[data-id="d2"] button');
  await run(page, 50);
  assert.ok((await toasts(page)).includes('Нет связи с сервером'), 'a failed refresh is toasted');
  assert.equal(await gate(page), '');
  await page.click('#accDevices .dev[data-id="d3"] button');
  await run(page, 50);
  assert.equal(await gate(page), 'auth');
  await ctx.close();

  const b = await open(browser, { plan: okPlan({ Logout: { error: 'offline|Нет связи' } }) });
  await run(b.page, 1600);
  await b.page.click('[data-nav="account"]');
  assert.equal(await b.page.isVisible('#accRole'), false, 'no role: no tag');
  await b.page.click('#accLogout');
  await b.page.click('#accLogout');
  await run(b.page, 50);
  assert.equal(await gate(b.page), 'auth');
  assert.deepEqual(await toasts(b.page), []);
  await b.ctx.close();

  // During a Play-screen session the session is stopped before the sign-out.
  const c = await open(browser);
  await run(c.page, 1600);
  await c.page.evaluate(async () => {
    const { S } = await import('/js/lib/state.js');
    const { newStats } = await import('/js/lib/play.js');
    S.boosted = true;
    S.st = newStats();
    window.__plan.Stop = () => {
      window.__order = window.__calls.map((x) => x.name).filter((n) => n === 'Logout').length + ':stop';
      return { value: null };
    };
  });
  await c.page.click('[data-nav="account"]');
  await c.page.click('#accLogout');
  await c.page.click('#accLogout');
  await run(c.page, 50);
  assert.equal(await c.page.evaluate(() => window.__order), '0:stop', 'stopped before Logout was called');
  assert.equal(await calls(c.page, 'Logout'), 1);
  assert.equal(await gate(c.page), 'auth');
  await c.ctx.close();
});

test('settings: switches round-trip, the later ones flip back, match mode, reports, documents', async () => {
  const plan = okPlan({
    SendReport: [{ value: 'R-7Q2K' }, { error: 'offline|Нет связи с сервисом: отчёт не ушёл' }],
    SetWiFiGame: { error: 'error|не вышло' },
    OpenDocument: [{ value: null }, { error: 'error|Браузер не открылся' }],
  });
  const { ctx, page, errors } = await open(browser, { plan });
  await run(page, 1600);
  await page.click('[data-nav="settings"]');
  await run(page, 700);
  assert.equal(await page.textContent('[data-screen="settings"] .sh'), 'Настройки');
  assert.deepEqual(await page.$$eval('.spanel .ph', (hs) => hs.map((x) => x.textContent)),
    ['Ускорение', 'Защита от блокировок', 'Во время игры', 'Поддержка', 'Система']);
  // From the settings read at start: slow on, Wi-Fi off, whole games on.
  const state = () => page.evaluate(() => ['setSlow', 'setWifi', 'setWhole', 'setMini', 'setCard', 'setAuto', 'setNotify'].map((id) => document.getElementById(id).checked));
  assert.deepEqual(await state(), [true, false, true, true, true, false, true]);
  assert.equal(await page.textContent('#setVer'), 'версия 1.13.1');
  await both(page, 'settings');

  for (const [id, op, offText, onText] of [
    ['setSlow', 'SetSlowUpdates', 'Обновления Windows качаются как обычно', 'Со следующего матча обновления Windows не будут забивать канал'],
    ['setWifi', 'SetWiFiGame', 'Wi-Fi работает как обычно', 'Со следующего матча Wi-Fi будет в режиме игры'],
    ['setWhole', 'SetWholeGames', 'Игры в облаках пойдут по адресам серверов, как раньше', 'Со следующего включения игры в облаках пойдут через Velmo целиком'],
  ]) {
    const was = await page.isChecked('#' + id);
    await page.click(`#${id}`);
    await run(page, 50);
    await page.click(`#${id}`);
    await run(page, 50);
    assert.deepEqual(await args(page, op), [[!was], [was]], op);
    const t = await toasts(page);
    assert.ok(t.includes(was ? offText : onText) && t.includes(was ? onText : offText), op);
    assert.equal(await page.isChecked('#' + id), was, op + ': the position the user gave it');
    await run(page, 3200);
  }
  // A failing setter showed nothing beyond its own toasts.
  assert.ok(!(await page.$$eval('.toast', (ts) => ts.some((x) => x.textContent.includes('не вышло')))));
  assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.name === 'SetWholeGames').length), 2);

  // A change the program could not keep: its message shows and the switch goes back.
  await page.evaluate(() => { window.__plan.SetSlowUpdates = { error: 'not_saved|Изменение не сохранилось, Velmo оставил всё как было: диск полон' }; });
  const slowWas = await page.isChecked('#setSlow');
  await page.click('#setSlow');
  await run(page, 50);
  assert.equal(await page.isChecked('#setSlow'), slowWas, 'the switch is put back');
  assert.ok((await toasts(page)).includes('Изменение не сохранилось, Velmo оставил всё как было: диск полон'));
  await run(page, 3200);

  // The four that come in the next version never move.
  for (const id of ['setMini', 'setCard', 'setAuto', 'setNotify']) await page.click('#' + id);
  await run(page, 50);
  assert.deepEqual(await state(), [true, false, true, true, true, false, true]);
  assert.equal((await toasts(page)).filter((x) => x === 'Эта настройка появится в следующей версии').length, 4);
  await run(page, 3200);

  // The masking control takes no input.
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('setMask')).opacity), '0.5');

  // Match server: "Вручную" goes to the Play screen; "Авто" asks for auto.
  await page.click('#setMatch button:nth-of-type(2)');
  await run(page, 300);
  assert.equal(await page.evaluate(() => document.body.dataset.current), 'home');
  assert.ok((await toasts(page)).includes('Выберите сервер матча на главном экране'));
  await page.click('[data-nav="settings"]');
  assert.equal(await page.getAttribute('#setMatch', 'data-pos'), '1');
  await page.click('#setMatch button:nth-of-type(1)');
  await run(page, 50);
  assert.equal(await page.getAttribute('#setMatch', 'data-pos'), '0');
  assert.deepEqual(await args(page, 'SetRegion'), [['cs2', 'auto']]);

  // A report: the button while it goes, the id in the toast and the note.
  await page.click('#setReport');
  await run(page, 50);
  assert.ok((await toasts(page)).includes('Отчёт отправлен: R-7Q2K. Мы уже видим его'));
  assert.equal(await page.textContent('#setVer'), 'версия 1.13.1 · отчёт R-7Q2K');
  assert.equal(await page.textContent('#setReport'), 'Отправить');
  await page.click('#setReport');
  await run(page, 50);
  assert.ok((await toasts(page)).includes('Нет связи с сервисом: отчёт не ушёл'));
  assert.equal(await page.isDisabled('#setReport'), false);

  // The diagnosis: its button shows the wait until the answer comes.
  await page.evaluate(() => { window.__plan.Diagnose = () => ({ value: new Promise((r) => { window.__diagDone = r; }) }); });
  await page.click('#setDiag');
  await run(page, 50);
  assert.equal(await page.textContent('#setDiag'), 'Проверяем… до минуты');
  assert.equal(await page.isDisabled('#setDiag'), true);
  assert.deepEqual(await args(page, 'Diagnose'), [['']]);
  await both(page, 'settings-diagnose');
  await run(page, 30000, 1000);
  assert.equal(await page.isDisabled('#setDiag'), true);
  await page.evaluate(() => window.__diagDone('D-99'));
  await run(page, 50);
  assert.equal(await page.textContent('#setDiag'), 'Проверить');
  assert.equal(await page.textContent('#setVer'), 'версия 1.13.1 · отчёт D-99');

  // Documents open in the system's browser, not in the page.
  await page.click('.docs [data-doc="privacy"]');
  await page.click('.docs [data-doc="soglasie"]');
  await run(page, 50);
  assert.deepEqual(await args(page, 'OpenDocument'), [['privacy'], ['soglasie']]);
  assert.ok((await toasts(page)).includes('Браузер не открылся'));
  assert.equal(page.url(), 'https://velmo.test/index.html');
  assert.deepEqual(errors, []);
  await ctx.close();
});

// A report or a diagnosis refused for a lost sign-in opens the sign-in gate
// (no toast of the refusal), as that code does wherever it comes from.
test('settings: a report refused as "unauthorized" opens the sign-in gate', async () => {
  for (const [op, btn, w, h] of [['SendReport', '#setReport', 1280, 800], ['Diagnose', '#setDiag', 1024, 680]]) {
    const plan = okPlan({ [op]: { error: 'unauthorized|Сессия закончилась: войдите снова' } });
    const { ctx, page, errors } = await open(browser, { plan, viewport: { width: w, height: h } });
    await run(page, 1600);
    await page.click('[data-nav="settings"]');
    await run(page, 700);
    await page.click(btn);
    await run(page, 300);
    assert.equal(await gate(page), 'auth', op);
    assert.ok(!(await toasts(page)).some((t) => t.includes('Сессия закончилась')), op + ': no toast');
    await shot(page, `report-unauthorized-${w}x${h}`);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});
