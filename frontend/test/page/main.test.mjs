// The main screen in Chromium against a fake program that keeps a list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, calls, both, shot, gapBetween } from './harness.mjs';
import { installMain, cards, toasts, args, setMain, candidate, manyCandidates, lastView } from './fixtures/main.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const NOW = new Date(2026, 11, 15, 12, 0).getTime();
const gate = (page) => page.evaluate(() => { const g = document.getElementById('gate'); return g.hidden ? '' : g.dataset.kind; });
const text = (page, sel) => page.textContent(sel);

const PIC = '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32"><rect width="32" height="32" fill="#5865F2"/><circle cx="16" cy="16" r="8" fill="#fff"/></svg>';

async function start(seed, opts = {}) {
  const o = await open(browser, { icons: { discord: PIC, cs2: PIC }, ...opts, plan: okPlan(opts.plan || {}) });
  await installMain(o.page, seed);
  await run(o.page, 1600);
  return o;
}

const four = {
  entries: [{ id: 'discord', on: true }, { id: 'teamspeak', on: true }, { id: 'chrome', on: false }, { id: 'steam', on: true, route: 'msk' }],
  running: ['discord.exe', 'chrome.exe'],
  ms: { discord: 23.4 },
  edge: { city: 'Амстердам', id: 'ams1', ms: 21.6 },
  split: true,
};

test('main: every card state, the power line, the clock and the entry tag; the poll rewrites pings in place', async () => {
  const { ctx, page, errors } = await start(four);
  assert.equal(await text(page, '#pwrWord'), 'выключен');
  assert.equal(await text(page, '#pwrLine'), 'Включите — и программы, отмеченные ниже, пойдут через Velmo. Можно клавишей Пробел.');
  assert.equal(await text(page, '#pwrLine kbd'), 'Пробел');
  assert.equal(await text(page, '#mainEdge'), 'Вход Амстердам · 23 мс'); // the network view's best edge
  assert.deepEqual(await cards(page), [
    ['discord', 'ready', 'Готово · Амстердам', ''],
    ['teamspeak', 'ready', 'Готово · через Velmo', ''],
    ['chrome', 'off', 'Выключено', ''],
    ['steam', 'ready', 'Готово · Москва', ''],
  ]);
  assert.equal(await page.getAttribute('#cxGrid .cx[data-id="chrome"] input', 'aria-label'), 'Ускорять Google Chrome');
  assert.equal(await page.getAttribute('#cxGrid .cx[data-id="steam"] .cx-rm', 'aria-label'), 'Убрать Steam с главной');
  assert.equal(await text(page, '#cxAdd'), 'Добавить программу');
  assert.equal(await page.isVisible('#pwrClock'), false);

  // On: its session started 1 h 2 min 3 s ago.
  await setMain(page, { on: true, since: NOW - 3723000 });
  await run(page, 1000);
  assert.equal(await text(page, '#pwrWord'), 'включён');
  assert.deepEqual(await cards(page), [
    ['discord', 'live', 'Амстердам', '23 мс'],
    ['teamspeak', 'wait', 'Ждём запуска', ''],
    ['chrome', 'off', 'Выключено', ''],
    ['steam', 'wait', 'Ждём запуска', ''],
  ]);
  assert.equal(await text(page, '#pwrLine'), 'Через Velmo идёт 1 из 3. TeamSpeak и Steam — при запуске.');
  assert.equal(await text(page, '#pwrTail'), 'Программы идут через Velmo целиком, остальной трафик компьютера Velmo сразу отдаёт в интернет напрямую.');
  assert.equal(await text(page, '#mainEdge'), 'Вход Амстердам · 22 мс'); // the session's own entry
  // 1 h 2 min 3 s plus the second since, read on the clock's last tick
  // (whose phase follows the boot's end); a second later, one more.
  const shownAt = await text(page, '#pwrTime');
  assert.match(shownAt, /^01:02:0[45]$/);
  await run(page, 1000);
  assert.equal(await text(page, '#pwrTime'), '01:02:0' + (Number(shownAt.slice(-1)) + 1));
  await both(page, 'main-on');

  // A new ping is written into the same card; a new state rebuilds the grid.
  await page.evaluate(() => { document.querySelector('#cxGrid .cx[data-id="discord"]').__mark = 1; });
  await setMain(page, { ms: { discord: 31.6 } });
  await run(page, 1000);
  assert.equal(await page.evaluate(() => document.querySelector('#cxGrid .cx[data-id="discord"]').__mark), 1);
  assert.equal(await text(page, '#cxGrid .cx[data-id="discord"] .cx-ms'), '32 мс');
  await page.evaluate(() => window.__main.running.add('ts3client_win64.exe'));
  await run(page, 1000);
  assert.equal(await page.evaluate(() => document.querySelector('#cxGrid .cx[data-id="discord"]').__mark), undefined);
  assert.equal(await text(page, '#pwrLine'), 'Через Velmo идут 2 из 3. Steam — при запуске.');

  // A Play-screen session: the line says so; with the power off the switch
  // is disabled and Space does nothing.
  await setMain(page, { play: true });
  await run(page, 1000);
  assert.equal(await text(page, '#pwrLine'), 'Идёт игра на экране «Играть»: Discord и Telegram отсюда идут вместе с ней, остальные программы вернутся после игры.');
  assert.equal(await page.isVisible('#pwrTail'), false);
  await setMain(page, { on: false });
  await run(page, 1000);
  assert.equal(await text(page, '#pwrLine'), 'Сейчас идёт ускорение на экране «Играть». Остановите его там — и включите Velmo здесь.');
  assert.equal(await page.isDisabled('#pwrSw'), true);
  await page.keyboard.press('Space');
  await run(page, 100);
  assert.equal(await calls(page, 'MainPower'), 0);

  // Lines of the list itself.
  await setMain(page, { play: false, entries: [{ id: 'chrome', on: false }] });
  await run(page, 1000);
  assert.equal(await text(page, '#pwrLine'), 'В списке всё выключено: включите программу.');
  await setMain(page, { entries: [] });
  await run(page, 1000);
  assert.equal(await text(page, '#pwrLine'), 'Добавьте программу — ниже.');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('main: power on and off, a dropped poll while it is pending, Space, and the refusals', async () => {
  const { ctx, page, errors } = await start({ ...four, entries: [{ id: 'discord', on: false }] });
  // Nothing enabled: no call, a toast.
  await page.click('#pwrSw');
  await run(page, 50);
  assert.equal(await calls(page, 'MainPower'), 0);
  assert.ok((await toasts(page)).includes('Добавьте или включите хотя бы одну программу'));

  // Switching an entry on while off, then the power with a held answer.
  await page.click('#cxGrid .cx[data-id="discord"] .sw');
  await run(page, 50);
  assert.deepEqual(await args(page, 'MainToggle'), [['discord', true]]);
  assert.ok((await toasts(page)).includes('Discord — включится вместе с Velmo'));
  await page.evaluate(() => {
    const real = window.__plan.MainPower;
    window.__plan.MainPower = (on) => ({ value: new Promise((r) => { window.__release = () => r(real(on).value); }) });
  });
  await page.evaluate(() => document.activeElement.blur()); // Space is the page's, not the switch's
  await page.keyboard.press('Space');
  await run(page, 50);
  assert.deepEqual(await args(page, 'MainPower'), [[true]]);
  assert.equal(await page.isDisabled('#pwrSw'), true);
  assert.equal(await text(page, '#pwrLine'), 'Включаем: ищем лучший вход…');
  assert.match(await page.getAttribute('#pwr', 'class'), /busy/);
  // Poll answers of an emptied list arrive meanwhile and are dropped.
  await setMain(page, { entries: [] });
  await run(page, 2100);
  assert.ok(await calls(page, 'MainState') > 2);
  assert.equal(await page.$$eval('#cxGrid .cx', (c) => c.length), 1);
  assert.equal(await text(page, '#pwrLine'), 'Включаем: ищем лучший вход…');
  await setMain(page, { entries: [{ id: 'discord', on: true }] });
  // One more poll is read before the power answer but answers after it:
  // its "off" must not overwrite the new state.
  await page.evaluate(() => {
    const real = window.__plan.MainState;
    window.__plan.MainState = () => { const v = real().value; return { value: new Promise((r) => { window.__stale = () => r(v); }) }; };
  });
  await run(page, 1000);
  await page.evaluate(() => window.__release());
  await run(page, 50);
  await page.evaluate(() => { window.__stale(); window.__plan.MainState = () => ({ value: window.__main.view() }); });
  await run(page, 50);
  assert.equal(await page.isDisabled('#pwrSw'), false);
  assert.equal(await page.getAttribute('#pwrSw', 'aria-checked'), 'true');
  assert.equal(await text(page, '#pwrWord'), 'включён');
  assert.ok((await toasts(page)).includes('Velmo включён · вход Амстердам · 22 мс'));

  // Off by the switch.
  await page.evaluate(() => { const m = window.__main; m.on = true; window.__plan.MainPower = (on) => { m.on = on; return { value: m.view() }; }; });
  await page.click('#pwrSw');
  await run(page, 50);
  assert.deepEqual((await args(page, 'MainPower')).at(-1), [false]);
  assert.ok((await toasts(page)).includes('Velmo выключен: всё идёт напрямую, как без него'));
  assert.equal(await text(page, '#pwrWord'), 'выключен');

  // A refused start: the message, the switch usable again; "unauthorized"
  // leads to the sign-in gate.
  await page.evaluate(() => { window.__plan.MainPower = { error: 'tunnel|Не удалось включить туннель: нет прав' }; });
  await page.click('#pwrSw');
  await run(page, 50);
  assert.ok((await toasts(page)).includes('Не удалось включить туннель: нет прав'));
  assert.equal(await page.isDisabled('#pwrSw'), false);
  assert.equal(await text(page, '#pwrWord'), 'выключен');
  await page.evaluate(() => { window.__plan.MainPower = { error: 'unauthorized|Войдите в аккаунт' }; });
  await page.click('#pwrSw');
  await run(page, 50);
  assert.equal(await gate(page), 'auth');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('main: notices of the state answer are told once; games moved off; an unknown end', async () => {
  const { ctx, page, errors } = await start({ entries: [{ id: 'discord', on: true }] });
  // The fake keeps "ended" set on every read: the page still tells it once.
  await page.evaluate(() => {
    const m = window.__main;
    const view = m.view;
    window.__plan.MainState = () => { const v = view(); v.ended = 'account_blocked'; return { value: v }; };
  });
  await run(page, 3100);
  assert.equal((await toasts(page)).filter((t) => t === 'Аккаунт заблокирован. Напишите в поддержку').length, 1);
  await page.evaluate(() => { window.__plan.MainState = () => ({ value: window.__main.view() }); });
  await setMain(page, { failed: { code: 'tunnel', msg: '<i>Туннель</i> упал' }, moved: ['Counter-Strike 2', 'Dota 2'] });
  await run(page, 1000);
  const t = await toasts(page);
  assert.ok(t.includes('<i>Туннель</i> упал'), t.join('\n'));
  assert.ok(t.includes('Игры теперь ускоряются на экране «Играть»: Counter-Strike 2 и Dota 2 — там. Главная — для программ'));
  await setMain(page, { ended: 'edge_gone' });
  await run(page, 1000);
  assert.ok((await toasts(page)).includes('Ускорение остановлено'));
  await run(page, 8000);
  assert.deepEqual(await toasts(page), []);
  // The power's own answer carries an end (the service ended the session as
  // it came up): the switch stays off, the reason is told, nothing says on.
  await page.evaluate(() => {
    window.__plan.MainPower = () => { const v = window.__main.view(); v.on = false; v.ended = 'account_blocked'; return { value: v }; };
  });
  await page.click('#pwrSw');
  await run(page, 50);
  let told = await toasts(page);
  assert.ok(told.includes('Аккаунт заблокирован. Напишите в поддержку'), told.join('\n'));
  assert.ok(!told.some((x) => x.startsWith('Velmo включён')), told.join('\n'));
  assert.equal(await text(page, '#pwrWord'), 'выключен');
  await run(page, 8000);
  // An edit's answer carries the last failure: told once.
  await page.evaluate(() => {
    const real = window.__plan.MainToggle;
    window.__plan.MainToggle = (...a) => { const r = real(...a); r.value = { ...r.value, error: 'Сеанс не вернулся', error_code: 'error' }; return r; };
  });
  await page.click('#cxGrid .cx[data-id="discord"] .sw');
  await run(page, 50);
  told = await toasts(page);
  assert.equal(told.filter((x) => x === 'Сеанс не вернулся').length, 1, told.join('\n'));
  // An end for a lost sign-in: told, and the gate opens.
  await setMain(page, { ended: 'unauthorized' });
  await run(page, 1000);
  assert.ok((await toasts(page)).includes('Вход устарел: войдите снова, ускорение остановлено'));
  assert.equal(await gate(page), 'auth');
  assert.deepEqual(errors, []);
  await ctx.close();
});

const CAND = {
  chat: [
    candidate('discord', 'chat', 'Discord', { icon: 'v1', sub: 'голос и чат · через Амстердам', exe: 'Discord.exe', running: true, far: true }),
    candidate('telegram', 'chat', 'Telegram', { sub: 'сообщения, звонки и файлы · через Амстердам', exe: 'Telegram.exe', installed: true, far: true }),
    candidate('teamspeak', 'chat', 'TeamSpeak', { sub: 'голосовой чат', exe: 'ts3client_win64.exe' }),
  ],
  web: [candidate('chrome', 'web', 'Google Chrome', { sub: 'браузер целиком', exe: 'chrome.exe', far: true })],
  launcher: [candidate('steam', 'launcher', 'Steam', { sub: 'вход, друзья, магазин', exe: 'steam.exe' })],
  proc: [
    candidate('proc-obs64.exe', 'proc', 'OBS <Studio>', { sub: 'obs64.exe · 3 TCP-соединения, UDP', exe: 'obs64.exe', running: true }),
    candidate('proc-my game (x64).exe', 'proc', 'My Game', { sub: 'My Game (x64).exe', exe: 'My Game (x64).exe', running: true }),
  ],
};
const rows = (page) => page.$$eval('#adList .ad-row', (rs) => rs.map((r) => [r.querySelector('b').textContent, r.querySelector('.ad-sub').textContent, r.querySelector('.ad-sub .acc')?.textContent || '', r.querySelector('.ad-btn, .ad-on').textContent]));

test('add window: tabs fetched once per opening, search, rows on the list, adding on each kind of tab, a late answer', async () => {
  const { ctx, page, errors } = await start({ entries: [{ id: 'discord', on: true }], cand: CAND });
  await page.evaluate(() => {
    const real = window.__plan.MainCandidates;
    window.__plan.MainCandidates = (tab) => ({ value: new Promise((r) => { (window.__held ||= []).push(() => r(real(tab).value)); }) });
  });
  await page.click('#cxAdd');
  await run(page, 50);
  assert.equal(await page.isVisible('#cxAddM'), true);
  assert.equal(await text(page, '#adList'), 'Ищем…');
  assert.equal(await page.getAttribute('#adQ', 'placeholder'), 'Поиск: название или exe');
  assert.equal(await text(page, '#adNote'), 'Discord и Telegram в России работают с ограничениями — их ведём только через выход за рубежом.');
  // Off to "web" before "chat" answers: the late rows draw nothing there.
  await page.click('#cxAddM [data-tab="web"]');
  await page.evaluate(() => window.__held.shift()());
  await run(page, 50);
  assert.equal(await text(page, '#adList'), 'Ищем…');
  await page.evaluate(() => window.__held.shift()());
  await run(page, 50);
  assert.deepEqual(await rows(page), [['Google Chrome', 'браузер целиком', '', 'Добавить']]);
  // Back to "chat": its rows were kept, no second call.
  await page.click('#cxAddM [data-tab="chat"]');
  await run(page, 50);
  assert.deepEqual(await args(page, 'MainCandidates'), [['chat'], ['web']]);
  assert.deepEqual(await rows(page), [
    ['Discord', 'голос и чат · через Амстердам', 'через Амстердам', '✓ На главной'],
    ['Telegram', 'сообщения, звонки и файлы · через Амстердам', 'через Амстердам', 'Добавить'],
    ['TeamSpeak', 'голосовой чат', '', 'Добавить'],
  ]);
  await page.evaluate(() => { window.__plan.MainCandidates = (tab) => ({ value: window.__main.cand[tab] }); });
  await page.fill('#adQ', '  TS3CLIENT ');
  await run(page, 50);
  assert.deepEqual((await rows(page)).map((r) => r[0]), ['TeamSpeak']);
  await page.fill('#adQ', 'zzz');
  assert.equal(await text(page, '#adList'), 'Ничего не нашли. Попробуйте вкладку «Другая»: там все программы, что сейчас в сети.');
  await page.fill('#adQ', 'tele');
  await both(page, 'main-add');

  // Adding from the chat tab: the id alone; the row now says it is listed.
  await page.click('#adList .ad-row[data-id="telegram"] .ad-btn');
  await run(page, 50);
  assert.deepEqual(await args(page, 'MainAdd'), [['telegram', '', '']]);
  assert.equal((await rows(page))[0][3], '✓ На главной');
  assert.ok((await toasts(page)).includes('Telegram — на главной, включится вместе с Velmo'));
  assert.deepEqual((await cards(page)).map((c) => c[0]), ['discord', 'telegram']);

  // The "proc" tab: an empty id, the name and the executable; a refusal
  // gives the button back.
  await page.click('#cxAddM [data-tab="proc"]');
  await run(page, 50);
  assert.equal(await page.inputValue('#adQ'), '');
  assert.equal(await text(page, '#adNote'), 'Программы, у которых сейчас есть сетевые соединения. Ускоряем только выбранную, трафик остальных не трогаем.');
  assert.deepEqual((await rows(page)).map((r) => r[0]), ['OBS <Studio>', 'My Game']);
  await page.evaluate(() => { const real = window.__plan.MainAdd; window.__plan.MainAdd = [{ error: 'bad_process|Выберите программу из списка' }, { value: null }]; window.__plan.MainAdd[1] = (...a) => real(...a); });
  await page.click('#adList .ad-row[data-id="proc-obs64.exe"] .ad-btn');
  await run(page, 50);
  assert.ok((await toasts(page)).includes('Выберите программу из списка'));
  assert.equal(await page.isDisabled('#adList .ad-row[data-id="proc-obs64.exe"] .ad-btn'), false);
  await page.click('#adList .ad-row[data-id="proc-my game (x64).exe"] .ad-btn');
  await run(page, 50);
  assert.deepEqual((await args(page, 'MainAdd')).slice(1), [['', 'OBS <Studio>', 'obs64.exe'], ['', 'My Game', 'My Game (x64).exe']]);
  assert.deepEqual((await cards(page)).map((c) => c[0]), ['discord', 'telegram', 'proc-my game (x64).exe']);

  // Closing: Escape, the backdrop; reopening asks for the rows again.
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#cxAddM'), false);
  await page.click('#cxAdd');
  await run(page, 50);
  assert.equal(await page.getAttribute('#cxAddM [data-tab="chat"]', 'aria-selected'), 'true');
  assert.equal((await args(page, 'MainCandidates')).filter((a) => a[0] === 'chat').length, 2);
  await page.mouse.click(5, 400);
  assert.equal(await page.isVisible('#cxAddM'), false);
  // "К играм ›" closes the window and shows the Play screen.
  await page.click('#cxAdd');
  await page.click('#cxAddM .ad-games .alink');
  await run(page, 50);
  assert.equal(await page.isVisible('#cxAddM'), false);
  assert.equal(await page.evaluate(() => document.body.dataset.current), 'home');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('add window: a long list holds only the rows in view; a query narrows it, scrolling reaches its end, a far row is added', async () => {
  const { ctx, page, errors } = await start({ entries: [], found: [], cand: { proc: manyCandidates(10000, 'proc') } });
  await page.click('.cx-empty .btn');
  await page.click('#cxAddM [data-tab="proc"]');
  await run(page, 50);
  const names = () => page.$$eval('#adList .ad-row', (rs) => rs.map((r) => r.querySelector('b').textContent));
  const shown = async () => page.$$eval('#adList .ad-row', (rs) => {
    const box = document.getElementById('adList').getBoundingClientRect();
    return rs.filter((r) => { const b = r.getBoundingClientRect(); return b.bottom > box.top && b.top < box.bottom; }).map((r) => r.querySelector('b').textContent);
  });
  assert.ok((await names()).length < 40, 'rows in the page: ' + (await names()).length);
  assert.deepEqual((await shown()).slice(0, 2), ['Program 0', 'Программа 1']);
  // The end of the list, by scrolling (the scroll event comes with a frame).
  const scrolledTo = async (last) => {
    await page.$eval('#adList', (l) => { l.scrollTop = l.scrollHeight; });
    for (let i = 0; i < 100 && (await shown()).at(-1) !== last; i++) await run(page, 50);
    return (await shown()).at(-1);
  };
  assert.equal(await scrolledTo('Программа 9999'), 'Программа 9999');
  // A query: its rows from the top; a single match is drawn alone.
  await page.fill('#adQ', 'prog12');
  await run(page, 50);
  assert.deepEqual((await shown()).slice(0, 3), ['Program 12', 'Program 120', 'Программа 121']);
  await page.fill('#adQ', 'prog9998');
  await run(page, 50);
  assert.deepEqual(await names(), ['Program 9998']);
  await page.fill('#adQ', 'prog12');
  await run(page, 50);
  assert.equal(await scrolledTo('Программа 1299'), 'Программа 1299');
  await page.click('#adList .ad-row:has(b:text-is("Программа 1299")) .ad-btn');
  await run(page, 50);
  assert.deepEqual((await args(page, 'MainAdd')).at(-1), ['', 'Программа 1299', 'prog1299.exe']);
  assert.equal(await page.textContent('#adList .ad-row:has(b:text-is("Программа 1299")) .ad-on'), '✓ На главной');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('route pop-up, toggles, removal with its way back', async () => {
  const seed = { entries: [{ id: 'chrome', on: true }, { id: 'steam', on: true }, { id: 'discord', on: true }], running: ['discord.exe'], ms: { discord: 18.6 }, edge: { city: 'Амстердам', id: 'ams1', ms: 20 } };
  const { ctx, page, errors } = await start(seed);
  const opts = () => page.$$eval('#cxPopM .rt-opt', (os) => os.map((o) => [o.dataset.route, o.querySelector('b').textContent, o.querySelector('small').textContent, o.getAttribute('aria-checked'), o.disabled, o.querySelector('.rt-ms')?.textContent || '']));

  // A far browser: Moscow is closed; "Авто" sends an empty route.
  await page.click('#cxGrid .cx[data-id="chrome"] .cx-n');
  assert.equal(await text(page, '#cxPopM .mdl-k'), 'Браузер');
  assert.equal(await text(page, '#cxPopM .mdl-t'), 'Google Chrome');
  assert.deepEqual((await opts()).map((o) => o.slice(0, 5)), [
    ['auto', 'Авто', 'ближайший выход за рубежом — сейчас Амстердам', 'true', false],
    ['ams', 'Амстердам', 'Serverius · Нидерланды', 'false', false],
    ['msk', 'Москва', 'недоступно: в России работает с ограничениями', 'false', true],
  ]);
  assert.equal(await text(page, '#cxPopM .rt-why'), 'Работает в России с ограничениями: ведём только через сервер за рубежом. Поэтому браузер идёт только через серверы за рубежом.');
  await page.click('#cxPopM .rt-opt[data-route="ams"]');
  await run(page, 50);
  assert.equal(await page.getAttribute('#cxPopM .rt-opt[data-route="ams"]', 'aria-checked'), 'true');
  assert.ok((await toasts(page)).includes('Google Chrome — через Амстердам'));
  await page.click('#cxPopM .rt-opt[data-route="auto"]');
  await run(page, 50);
  assert.deepEqual(await args(page, 'MainRoute'), [['chrome', 'ams'], ['chrome', '']]);
  assert.ok((await toasts(page)).includes('Google Chrome — маршрут «Авто»'));
  await both(page, 'main-route');
  await page.keyboard.press('Escape');

  // A launcher: the near options first, its own explaining line; a refusal.
  await page.click('#cxGrid .cx[data-id="steam"]', { position: { x: 80, y: 20 } });
  assert.deepEqual((await opts()).map((o) => o[0]), ['auto', 'msk', 'ams']);
  assert.equal(await text(page, '#cxPopM .rt-why'), 'Весь трафик лаунчера идёт через Velmo: вход, друзья, магазин. Загрузки игр тоже — если качаете большую игру, выключите лаунчер на главной.');
  await page.evaluate(() => { window.__plan.MainRoute = { error: 'bad_route|Такого маршрута нет' }; });
  await page.click('#cxPopM .rt-opt[data-route="msk"]');
  await run(page, 50);
  assert.ok((await toasts(page)).includes('Такого маршрута нет'));
  assert.equal(await page.getAttribute('#cxPopM .rt-opt[data-route="auto"]', 'aria-checked'), 'true');
  await page.mouse.click(5, 400); // the backdrop
  assert.equal(await page.isVisible('#cxPopM'), false);

  // Power on: a live chat app on the automatic route shows its ping there.
  await page.click('#pwrSw');
  await run(page, 50);
  await page.click('#cxGrid .cx[data-id="discord"] .cx-n');
  assert.deepEqual((await opts())[0].slice(3), ['true', false, '19мс']);
  assert.equal(await text(page, '#cxPopM .rt-why'), 'Работает в России с ограничениями: ведём только через сервер за рубежом. Поэтому Discord идёт только через серверы за рубежом.');

  // "Убрать с главной" closes the pop-up and removes; "Вернуть" appends it
  // again, switched on.
  await page.keyboard.press('Escape');
  await page.click('#cxGrid .cx[data-id="chrome"] .sw');
  await run(page, 50);
  assert.ok((await toasts(page)).includes('Google Chrome — напрямую, без Velmo'));
  await page.click('#cxGrid .cx[data-id="discord"] .cx-n');
  await page.click('#cxPopM .rt-rm');
  await run(page, 50);
  assert.equal(await page.isVisible('#cxPopM'), false);
  assert.deepEqual(await args(page, 'MainRemove'), [['discord']]);
  assert.deepEqual((await cards(page)).map((c) => c[0]), ['chrome', 'steam']);
  assert.ok((await toasts(page)).includes('Убрали с главной: Discord Вернуть'));
  await page.click('#cxGrid .cx[data-id="chrome"] .cx-rm');
  await run(page, 50);
  await page.click('.toast:last-child [data-act="undo"]');
  await run(page, 50);
  assert.deepEqual(await args(page, 'MainAdd'), [['chrome', 'Google Chrome', '']]);
  assert.deepEqual((await cards(page)).map((c) => c.slice(0, 2)), [['steam', 'wait'], ['chrome', 'wait']]);
  // A toggle that fails puts the switch back and asks the state again.
  await page.evaluate(() => { window.__plan.MainToggle = { error: 'unknown_entry|Этого нет на главной' }; });
  const n = await calls(page, 'MainState');
  await page.click('#cxGrid .cx[data-id="steam"] .sw');
  await run(page, 50);
  assert.ok((await toasts(page)).includes('Этого нет на главной'));
  assert.equal(await page.isChecked('#cxGrid .cx[data-id="steam"] input'), true);
  assert.equal(await calls(page, 'MainState'), n + 1);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('an empty list: found programs added in one step, or the add window', async () => {
  const found = [{ id: 'discord', name: 'Discord', short: 'DS', hue: '#5865F2', icon: 'v1' }, { id: 'telegram', name: '<b>Telegram</b>', short: 'TG', hue: '#2AABEE' }];
  const { ctx, page, errors } = await start({ entries: [], found, cand: CAND });
  assert.equal(await text(page, '.cx-empty h3'), 'Какие программы вести через Velmo?');
  assert.deepEqual(await page.$$eval('.cx-chip', (cs) => cs.map((c) => c.textContent)), ['DSDiscord', 'TG<b>Telegram</b>']);
  await both(page, 'main-empty');
  await page.click('#cxAddFound');
  await run(page, 50);
  assert.equal(await calls(page, 'MainAddFound'), 1);
  assert.deepEqual((await cards(page)).map((c) => c[0]), ['discord', 'telegram']);
  assert.ok((await toasts(page)).includes('Добавили 2 программы. Включите Velmo — и они пойдут через наши серверы'));
  // Without found programs: the other text and "Добавить" opens the window.
  await setMain(page, { entries: [], found: [] });
  await run(page, 1000);
  assert.equal(await text(page, '.cx-empty p'), 'Добавьте голосовой чат, мессенджер, браузер или лаунчер: Velmo поведёт его трафик через свои серверы. Игры — на экране «Играть».');
  await page.click('.cx-empty .btn');
  await run(page, 50);
  assert.equal(await page.isVisible('#cxAddM'), true);
  // A tab whose rows cannot be had: the message, and an empty list.
  await page.evaluate(() => { window.__plan.MainCandidates = { error: 'unsupported|Список программ с сетью есть только на Windows' }; });
  await page.click('#cxAddM [data-tab="proc"]');
  await run(page, 50);
  assert.ok((await toasts(page)).includes('Список программ с сетью есть только на Windows'));
  assert.equal(await text(page, '#adList'), 'Ничего не нашли. Попробуйте вкладку «Другая»: там все программы, что сейчас в сети.');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('last session card: figures, chart and its scale, the day; the link to the summary', async () => {
  const series = [30, 34, 28, 40];
  const last = lastView({ at: NOW - 26 * 3600000, duration_ms: 65 * 60000, via: 31.4, direct: 48.6, loss: 3.25, via_series: series, dir_series: [50, 46, 52, 48], icon: 'v3' });
  const { ctx, page, errors } = await start({ entries: [{ id: 'discord', on: true }], last });
  const figs = () => page.$$eval('#mnLast .ls-fig', (fs) => fs.map((f) => [f.querySelector('b').textContent, f.querySelector('small').textContent, f.className.includes('good')]));
  assert.equal(await text(page, '#mnLast .ls-t b'), 'Counter-Strike 2');
  assert.equal(await text(page, '#mnLast .ls-t small'), 'Вчера, 10:00 · 1 ч 5 мин');
  assert.deepEqual(await figs(page), [['31мс', 'средний пинг', false], ['−17мс', 'чем напрямую, 49 мс', true], ['3,3%', 'потери', false]]);
  assert.equal(await page.getAttribute('#mnLast .ls-spark', 'aria-label'), 'Пинг за сеанс: через Velmo около 31 мс, напрямую около 49 мс');
  // top = 1.15 × 52; the via line's last point (600, 56 − 40/top × 56).
  assert.match(await page.getAttribute('#mnLast .ls-via', 'd'), /^M0\.0 27\.9 L200\.0 24\.2 L400\.0 29\.8 L600\.0 18\.5$/);
  assert.deepEqual(await page.$$eval('#mnLast .ls-legend span', (s) => s.map((x) => x.textContent)), ['через Velmo', 'напрямую']);
  assert.equal(await page.isVisible('#mnSum'), false);
  // The lower panels, scrolled into view at both widths.
  for (const [width, name] of [[1280, 'main-last-wide'], [720, 'main-last-narrow']]) {
    await page.setViewportSize({ width, height: 800 });
    await page.$eval('[data-screen="main"]', (s) => { s.scrollTop = s.scrollHeight; });
    await run(page, 50);
    await shot(page, name);
  }
  await page.setViewportSize({ width: 1280, height: 800 });

  // A new card (new "at") redraws; without a direct ping no gain, no
  // dashed line; the summary link shows once a Play session ended here.
  await page.evaluate(async () => { (await import('/js/lib/state.js')).S.hasSummary = true; });
  await setMain(page, { last: { ...last, at: NOW - 3600000, direct: undefined, dir_series: undefined, loss: 12.4 } });
  await run(page, 1000);
  assert.deepEqual(await figs(page), [['31мс', 'средний пинг', false], ['12%', 'потери', false]]);
  assert.equal(await page.$$eval('#mnLast .ls-dir', (d) => d.length), 0);
  assert.equal(await text(page, '#mnLast .ls-t small'), 'Сегодня, 11:00 · 1 ч 5 мин');
  assert.equal(await page.isVisible('#mnSum'), true);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('carousel: its cards, turning by time, by hand and by keys, held under the pointer', async () => {
  const last = lastView({ at: NOW - 3600000, home_spiky: true, home_ms: 7.25 });
  const { ctx, page, errors } = await start({ entries: [{ id: 'telegram', on: false }, { id: 'steam', on: true }], last }, { motion: 'no-preference' });
  await page.evaluate(async () => { (await import('/js/lib/state.js')).L.update = { current: '1.13.1', available: true, version: '1.14.0' }; });
  await run(page, 1000);
  const cur = () => page.$eval('#fyStage .fy-card:not(.gone)', (c) => c.dataset.key);
  assert.equal(await page.$$eval('#fyNav .fy-dash', (d) => d.length), 4);
  assert.equal(await cur(), 'Игры');
  assert.equal(await text(page, '#fyStage .fy-card:not(.gone) .fy-chip'), 'ИГРЫ');
  await page.mouse.move(5, 5);
  await run(page, 7000, 250);
  assert.equal(await cur(), 'Новое');
  assert.equal(await text(page, '#fyStage .fy-card:not(.gone) .fy-btn'), 'Включить Telegram');
  // Held while the pointer is over the panel; on release at least 500 ms.
  await run(page, 5000, 250);
  await page.hover('#mnFy');
  await run(page, 10000, 250);
  assert.equal(await cur(), 'Новое');
  await page.mouse.move(5, 5);
  await run(page, 1000, 250);
  assert.equal(await cur(), 'Новое');
  await run(page, 1200, 250);
  assert.equal(await cur(), 'Обновление');
  assert.equal(await text(page, '#fyStage .fy-card:not(.gone) b'), 'Вышла версия 1.14.0');
  // By hand: arrows and dashes; keys inside the panel.
  await page.click('#fyNav [aria-label="Следующая карточка"]');
  await run(page, 600);
  assert.equal(await cur(), 'Совет');
  assert.match(await text(page, '#fyStage .fy-card:not(.gone) p'), /^До вашего роутера 7,3 мс/);
  await page.keyboard.press('ArrowRight');
  await run(page, 600);
  assert.equal(await cur(), 'Игры');
  await page.keyboard.press('ArrowLeft');
  await run(page, 600);
  assert.equal(await cur(), 'Совет');
  await page.click('#fyNav .fy-dash >> nth=1');
  await run(page, 600);
  assert.equal(await cur(), 'Новое');
  // The Telegram card switches the entry on; then it leaves the carousel.
  await page.click('#fyStage .fy-card:not(.gone) .fy-btn');
  await run(page, 600);
  assert.deepEqual(await args(page, 'MainToggle'), [['telegram', true]]);
  assert.ok((await toasts(page)).includes('Telegram — через Амстердам'));
  assert.equal(await page.$$eval('#fyNav .fy-dash', (d) => d.length), 3);
  await page.click('#fyStage .fy-card:not(.gone) .fy-btn');
  await run(page, 600);
  assert.equal(await page.evaluate(() => document.body.dataset.current), 'home');
  // On another screen the time runs out and the card stays.
  const before = await cur();
  await page.mouse.move(5, 5);
  await run(page, 15000, 500);
  assert.equal(await cur(), before);

  // A card put back enters with its animation; the others are redrawn still.
  await page.click('[data-nav="main"]');
  await run(page, 700);
  await page.hover('#cxGrid .cx[data-id="steam"]');
  await page.click('#cxGrid .cx[data-id="steam"] .cx-rm');
  await run(page, 50);
  await page.click('.toast:last-child [data-act="undo"]');
  await run(page, 50);
  assert.deepEqual(await page.$$eval('#cxGrid .cx', (cs) => cs.map((c) => c.dataset.id + (c.classList.contains('enter') ? ':enter' : ''))), ['telegram', 'steam:enter']);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a long unbreakable program name keeps the narrow grid inside the window', async () => {
  const long = 'Very' + 'Long'.repeat(30) + '.exe';
  const { ctx, page, errors } = await start({ entries: [{ id: 'proc-long', on: true, name: long, exe: 'long.exe' }, { id: 'discord', on: true }] }, { viewport: { width: 720, height: 800 } });
  const sw = await page.$eval('#cxGrid .cx[data-id="proc-long"] label.sw', (el) => el.getBoundingClientRect().right);
  assert.ok(sw <= 720, 'the switch is on screen: ' + sw);
  await shot(page, 'main-long-narrow');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('route pop-up: a long program name keeps to two lines, its full name as the title', async () => {
  const name = 'Очень длинное название программы, которое никак не помещается в заголовок окна маршрута целиком';
  const { ctx, page, errors } = await start({ entries: [{ id: 'proc-long.exe', on: true, name, exe: 'long.exe' }], running: [], ms: {}, edge: { city: 'Амстердам', id: 'ams1', ms: 20 } });
  await page.click('#cxGrid .cx[data-id="proc-long.exe"] .cx-n');
  const t = await page.$eval('#cxPopT', (el) => ({ lines: Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)), title: el.title, text: el.textContent }));
  assert.deepEqual(t, { lines: 2, title: name, text: name });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('long and right-to-left names at 1024×680: the power line, the last session, the found chips stay in their boxes; a city keeps to itself', async () => {
  const long = 'Very' + 'Long'.repeat(40) + '.exe';
  const viewport = { width: 1024, height: 680 };
  const last = { ...lastView({ at: NOW - 3600000 }), name: 'Counter' + 'Strike'.repeat(40) };
  const { ctx, page, errors } = await start({
    entries: [{ id: 'proc-long', on: true, name: long, exe: 'long.exe' }, { id: 'discord', on: true }],
    running: ['discord.exe'], ms: { discord: 44 }, edge: { city: 'תל אביב', id: 'tlv1', ms: 44 }, last,
  }, { viewport });
  await setMain(page, { on: true, since: NOW - 60000 });
  await run(page, 1000);
  // On a busy machine the poll that brings the power on may answer after
  // that second: the clock shows once it has.
  for (let i = 0; i < 100 && (await page.$eval('#pwrClock', (c) => c.hidden)); i++) await run(page, 200);
  assert.equal(await page.$eval('#pwrClock', (c) => c.hidden), false, 'the clock shows while the power is on');
  const box = (pg, sel) => pg.$eval(sel, (el) => { const r = el.getBoundingClientRect(); return { left: Math.round(r.left), right: Math.round(r.right) }; });
  assert.match(await text(page, '#pwrLine'), /VeryLong/);
  assert.ok((await box(page, '#pwrLine')).right <= (await box(page, '#pwrClock')).left, 'the power line stops before the clock');
  assert.equal(await page.$eval('#pwrLine', (el) => el.scrollWidth <= el.clientWidth), true, 'the power line wraps its names');
  const card = await page.$eval('.ls-t b', (b) => [b.getBoundingClientRect().right, b.closest('.panel').getBoundingClientRect().right, b.title]);
  assert.ok(card[0] <= card[1], 'the last session\'s name ends inside its card: ' + card[0] + ' > ' + card[1]);
  assert.equal(card[2], last.name);
  // A city written right to left: "44" stays before "мс", whatever the city.
  assert.equal(await text(page, '#mainEdge'), 'Вход תל אביב · 44 мс');
  const gap = await gapBetween(page, '#mainEdge', '44', 'мс');
  assert.ok(gap >= 0 && gap < 12, '"44" and "мс" are apart by ' + gap + ' px');
  await shot(page, 'main-long-names');
  await page.$eval('.ls-t', (el) => el.scrollIntoView({ block: 'center' }));
  await shot(page, 'main-long-last');
  await ctx.close();

  const found = [{ id: 'discord', name: 'Discord' + 'Voice'.repeat(60), short: 'DS', hue: '#5865F2' }];
  const o = await start({ entries: [], found }, { viewport });
  const chip = await box(o.page, '.cx-chip');
  assert.ok(chip.right <= 1024, 'the found chip ends on screen: ' + chip.right);
  assert.equal(await o.page.$eval('.cx-chip .art', (a) => Math.round(a.getBoundingClientRect().width)), 24, 'the chip keeps its picture whole');
  await shot(o.page, 'main-long-found');
  assert.deepEqual(errors, []);
  assert.deepEqual(o.errors, []);
  await o.ctx.close();
});
