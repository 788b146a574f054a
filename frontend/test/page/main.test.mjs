// The main screen in Chromium against a fake program that keeps a list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, calls, both } from './harness.mjs';
import { installMain, cards, toasts, args, setMain, candidate, lastView } from './fixtures/main.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const NOW = new Date(2026, 11, 15, 12, 0).getTime();
const gate = (page) => page.evaluate(() => { const g = document.getElementById('gate'); return g.hidden ? '' : g.dataset.kind; });
const text = (page, sel) => page.textContent(sel);

const PIC = '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32"><rect width="32" height="32" fill="#5865F2"/><circle cx="16" cy="16" r="8" fill="#fff"/></svg>';

async function start(seed, opts = {}) {
  const o = await open(browser, { icons: { discord: PIC }, ...opts, plan: okPlan(opts.plan || {}) });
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
  assert.equal(await text(page, '#pwrTime'), '01:02:04');
  await run(page, 1000);
  assert.equal(await text(page, '#pwrTime'), '01:02:05');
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
  await page.evaluate(() => window.__release());
  await run(page, 50);
  assert.equal(await page.isDisabled('#pwrSw'), false);
  assert.equal(await page.getAttribute('#pwrSw', 'aria-checked'), 'true');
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
  // An end for a lost sign-in: told, and the gate opens.
  await setMain(page, { ended: 'unauthorized' });
  await run(page, 1000);
  assert.ok((await toasts(page)).includes('Вход устарел: войдите снова, ускорение остановлено'));
  assert.equal(await gate(page), 'auth');
  assert.deepEqual(errors, []);
  await ctx.close();
});
