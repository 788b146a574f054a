// The learn dialog in Chromium against a fake program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, calls, both } from './harness.mjs';
import { library, gameView, procView, learnView, foundView, exitView } from './fixtures/games.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const args = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n).map((c) => c.args), name);
const toasts = (page) => page.$$eval('.toast:not(.out)', (ts) => ts.map((t) => t.textContent));
const rows = (page) => page.$$eval('#learnProcs .lproc', (rs) => rs.map((r) => [r.querySelector('b').textContent, r.querySelector('small').textContent, r.querySelector('.lpt').textContent]));
const head = (page) => page.evaluate(() => [document.getElementById('learnKind').textContent, document.getElementById('learnTitle').textContent, document.getElementById('learnSteps').dataset.step]);
const step = (page) => page.$eval('#learnSteps', (s) => s.querySelectorAll('i.on').length);

const procs = [
  procView('cs2.exe', 'Counter-Strike 2', 4, 2, 'cs2'),
  procView('r5apex.exe', 'Apex Legends', 6, 1, 'apex'),
  procView('ts3client_win64.exe', '<b>TeamSpeak</b>', 2, 0),
  procView('chrome.exe', 'Chrome', 0, 31),
  ...Array.from({ length: 10 }, (_, i) => procView('p' + i + '.exe', 'P' + i, 1, 0)),
];
const exits = [exitView('ams1', 'Амстердам', 31.6), exitView('sto1', 'Стокгольм', 12.4), exitView('waw1', 'Варшава', 0, false)];
const found = [foundView('155.133.248.10:27015', 'UDP', 412), foundView('104.18.0.1:443', 'TCP', 9, 'лаунчер или сайт, не ускоряем')];

// The library after a learning: the learned programs have rules.
function learnedLibrary() {
  const v = library();
  v.games = v.games.filter((g) => g.id !== 'kc2' && g.id !== 'apex');
  v.games.push(gameView('apex', 'Apex Legends', { procs: ['r5apex.exe'], store: 'ea', installed: true, learned: true, regions: [{ id: 'eu', name: 'Европа — Франкфурт' }] }));
  v.games.push(gameView('ts3', 'TeamSpeak', { kind: 'app', procs: ['ts3client_win64.exe'], learned: true }));
  v.games.push(gameView('hk', 'Hollow Knight', { procs: ['hollow_knight.exe'], learned: true }));
  return v;
}

async function page0(over = {}) {
  const r = await open(browser, { plan: okPlan({ Games: { value: library() }, LearnProcesses: { value: procs }, ...over }) });
  await run(r.page, 1600);
  await r.page.click('[data-nav="games"]');
  await run(r.page, 700);
  return r;
}

test('learn: a program from the list, every step to the result, the library refreshed', async () => {
  const states = [
    { value: learnView('wait', { process: 'ts3client_win64.exe', name: '<b>TeamSpeak</b>' }) },
    { value: learnView('listen', { name: '<b>TeamSpeak</b>', left: 15, found }) },
    { value: learnView('send', { found }) },
    { value: learnView('measure', { exits }) },
    { value: learnView('done', { name: 'TeamSpeak', kind: 'app', game: 'ts3', exits, best: 'sto1', nets: 3 }) },
  ];
  const { ctx, page, errors } = await page0({ LearnState: states, Games: [{ value: library() }, { value: learnedLibrary() }] });
  await page.click('.gtabs [data-tab="app"]');
  await page.click('#gGrid [data-learn="app"]');
  await run(page, 50);
  assert.deepEqual(await head(page), ['Приложение', 'Добавить приложение', '0']);
  assert.equal(await page.textContent('#learnBody .ltext'), 'Выберите голосовой чат или другое приложение. Слушаем трафик только выбранной программы и больше ничего.');
  const r = await rows(page);
  assert.equal(r.length, 12, 'at most 12 rows');
  assert.deepEqual(r.slice(0, 4), [
    ['Counter-Strike 2', 'cs2.exe · 4 UDP · 2 TCP', 'Уже есть →'],
    ['Apex Legends', 'r5apex.exe · 6 UDP · 1 TCP', 'Изучить →'],
    ['<b>TeamSpeak</b>', 'ts3client_win64.exe · 2 UDP', 'Изучить →'],
    ['Chrome', 'chrome.exe · 31 TCP · только TCP, на игру не похоже', 'Изучить →'],
  ]);
  await both(page, 'learn-list');
  await run(page, 4000);
  assert.equal(await calls(page, 'LearnProcesses'), 2, 'the list is asked again every 4 s');

  await page.click('#learnProcs .lproc[data-exe="ts3client_win64.exe"]');
  await run(page, 50);
  assert.deepEqual(await args(page, 'LearnStart'), [['ts3client_win64.exe', '<b>TeamSpeak</b>', 'app']]);
  assert.deepEqual(await head(page), ['Приложение', '<b>TeamSpeak</b>', '1']);
  assert.equal(await page.textContent('#learnHead'), 'Слушаем трафик <b>TeamSpeak</b>');
  await run(page, 500);
  assert.equal(await page.textContent('#learnHead'), 'Ждём запуска: <b>TeamSpeak</b>');
  assert.equal(await page.textContent('#learnNote'), 'Запустите приложение. Как только появится ts3client_win64.exe, начнём слушать сами.');
  assert.equal(await page.isVisible('#learnPick'), false);
  await run(page, 500);
  assert.equal(await page.textContent('#learnNote'), 'Осталось 15 с. Лучше зайти в лобби или матч: так игра связывается со своими серверами.');
  assert.equal(await page.$$eval('#learnBar .seg.on', (s) => s.length), 5);
  assert.deepEqual(await page.$$eval('#learnFound li', (ls) => ls.map((l) => [l.className, l.textContent])), [
    ['', 'UDP 155.133.248.10:27015412 пак.'], ['skip', 'TCP 104.18.0.1:443лаунчер или сайт, не ускоряем']]);
  await both(page, 'learn-listen');
  await run(page, 4000);
  assert.equal(await calls(page, 'LearnProcesses'), 2, 'no list poll while learning');
  // send and measure were answered in those 4 s; the poll sits at the last.
  assert.deepEqual(await head(page), ['Приложение добавлено', 'TeamSpeak', '3']);
  assert.equal(await step(page), 4);
  assert.equal(await page.textContent('#learnText'), 'Нашли 3 сети серверов. Ближе всего к ним выход Стокгольм: 12 мс от него до серверов. TeamSpeak пойдёт через Velmo вместе с игрой, когда вы нажмёте «Ускорить».');
  assert.equal(await page.textContent('#learnBody .pnote'), 'Серверы, которые найдут другие игроки, добавятся к этой программе у всех.');
  assert.equal(await page.textContent('#learnGo'), 'Готово: ускорим вместе с игрой');
  const polls = await calls(page, 'LearnState');
  await run(page, 1000);
  assert.equal(await calls(page, 'LearnState'), polls, 'done stops the poll');
  // The library was read again: the app is taken along and estimated.
  assert.equal(await calls(page, 'Games'), 2);
  assert.deepEqual(await page.evaluate(async () => [...(await import('/js/lib/state.js')).S.with]), ['ts3']);
  assert.deepEqual(await args(page, 'Estimate').then((a) => a.filter((x) => x[0] === 'ts3')), [['ts3', false]]);
  await both(page, 'learn-done');
  await page.click('#learnLib');
  await run(page, 50);
  assert.equal(await page.isVisible('#learn'), false);
  assert.equal(await calls(page, 'LearnCancel'), 0, 'a finished learning is not cancelled');
  assert.equal(await page.getAttribute('.gtabs [data-tab="app"]', 'aria-selected'), 'true');
  assert.ok((await page.$$eval('#gGrid .gtile', (t) => t.map((x) => x.dataset.id))).includes('ts3'));
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('learn: the measuring step marks the nearest exit', async () => {
  const { ctx, page } = await page0({ LearnState: { value: learnView('measure', { exits }) } });
  await page.click('#gGrid [data-id="u0"] [data-learn]');
  await run(page, 50);
  assert.deepEqual(await args(page, 'LearnStart'), [['hollow_knight.exe', 'Hollow <b>Knight</b>', 'game']]);
  assert.deepEqual(await head(page), ['Новая игра', 'Hollow <b>Knight</b>', '1']);
  await run(page, 550);
  assert.equal(await page.textContent('#learnBody .lhead'), 'Меряем серверы с наших выходов');
  assert.deepEqual(await page.$$eval('#learnExits li', (ls) => ls.map((l) => [l.className, l.querySelector('b').textContent, l.querySelectorAll('.seg.on').length, l.querySelector('span').textContent])), [
    ['lexit', 'Амстердам', 11, '32 мс'], ['lexit best', 'Стокгольм', 4, '12 мс'], ['lexit', 'Варшава', 0, '…']]);
  await both(page, 'learn-measure');
  // Closing while measuring cancels the learning, once.
  await page.mouse.click(10, 400);
  await run(page, 50);
  assert.equal(await page.isVisible('#learn'), false);
  assert.equal(await calls(page, 'LearnCancel'), 1);
  const n = await calls(page, 'LearnState');
  await run(page, 1000);
  assert.equal(await calls(page, 'LearnState'), n, 'the poll stopped');
  await ctx.close();
});

test('learn: a catalogue game without process names, pick_process, the first-run start', async () => {
  const lib2 = library();
  lib2.games = lib2.games.map((g) => (g.id === 'kc2' ? gameView('kc2', 'кс2 Турбо', { procs: ['kc2.exe'], learned: true, regions: [{ id: 'eu', name: 'Европа — Вена' }] }) : g));
  const { ctx, page, errors } = await page0({
    LearnGame: [{ error: 'pick_process|Запустите игру и выберите её в списке программ' }, { value: null }],
    LearnState: [{ value: learnView('wait', { process: 'kc2.exe', name: 'кс2 Турбо', game: 'kc2' }) }, { value: learnView('done', { name: 'кс2 Турбо', game: 'kc2', exits, best: 'ams1', nets: 1 }) }],
    Games: [{ value: library() }, { value: lib2 }],
  });
  await page.click('#gGrid [data-id="kc2"] [data-learn]');
  await run(page, 50);
  assert.deepEqual(await head(page), ['Первый запуск', 'кс2 Турбо', '0']);
  assert.equal(await page.textContent('#learnBody .ltext'), 'Запустите кс2 Турбо и выберите её в списке программ. Слушаем трафик только выбранной программы и больше ничего.');
  assert.ok((await rows(page)).every((r) => r[2] === 'Это она →'));
  await page.click('#learnProcs .lproc[data-exe="p3.exe"]');
  await run(page, 50);
  // The program asks for a program: the list again.
  assert.deepEqual(await args(page, 'LearnGame'), [['kc2', 'p3.exe']]);
  assert.equal(await page.isVisible('#learnProcs'), true);
  await run(page, 50);
  await page.click('#learnProcs .lproc[data-exe="p4.exe"]');
  await run(page, 550);
  assert.equal(await page.textContent('#learnHead'), 'Ждём запуска: кс2 Турбо');
  assert.equal(await page.isVisible('#learnPick'), true, 'a catalogue game that waits offers the list');
  await run(page, 500);
  assert.deepEqual(await head(page), ['Серверы найдены', 'кс2 Турбо', '3']);
  assert.equal(await page.textContent('#learnText'), 'Нашли 1 сеть серверов, ближе всего к ним выход Амстердам. Включаем ускорение: игра переподключится к серверу уже через Velmo.');
  await both(page, 'learn-boost');
  await run(page, 1450);
  assert.equal(await page.isVisible('#learn'), false, 'closed 1.4 s later');
  assert.equal(await page.evaluate(async () => (await import('/js/lib/state.js')).S.game), 'kc2');
  assert.equal(await page.evaluate(() => document.body.dataset.current), 'home');
  assert.equal(await calls(page, 'LearnCancel'), 0);
  assert.deepEqual(errors, []);
  await ctx.close();

  // Closed within the 1.4 s: nothing starts. Still without rules: the error step.
  const b = await page0({ LearnState: { value: learnView('done', { name: 'Apex Legends', game: 'apex', nets: 2 }) }, Games: [{ value: library() }, { value: lib2 }, { value: library() }] });
  await b.page.click('#gGrid [data-id="apex"] [data-learn]');
  await run(b.page, 600);
  assert.deepEqual(await args(b.page, 'LearnGame'), [['apex', '']], 'known processes: learned at once');
  assert.deepEqual((await head(b.page)).slice(0, 2), ['Серверы найдены', 'Apex Legends']);
  assert.equal(await b.page.textContent('#learnErr'), 'Игра добавлена, но список игр не обновился. Откройте «Игры» и выберите её');
  await b.page.click('#learnAgain');
  await run(b.page, 600);
  assert.deepEqual(await args(b.page, 'LearnGame'), [['apex', ''], ['apex', '']], 'tried again for the same game');
  await run(b.page, 100);
  await b.page.keyboard.press('Escape');
  await run(b.page, 1500);
  assert.equal(await calls(b.page, 'Start'), 0);
  assert.equal(await b.page.isVisible('#launch'), false);
  await b.ctx.close();
});

test('learn: failures, cancelling, the empty list and a session running', async () => {
  const { ctx, page, errors } = await page0({
    LearnProcesses: [{ error: 'error|Не удалось прочитать список программ' }, { value: [] }, { value: procs }],
    LearnStart: [{ error: 'bad_process|Выберите программу из списка' }, { value: null }],
    LearnState: [{ value: learnView('listen', { left: 18 }) }, { value: learnView('error', { error: 'Игра закрылась, пока мы слушали. <b>Запустите</b> её' }) }],
  });
  await page.click('#gGrid [data-learn="game"]:not([data-preset])');
  await run(page, 50);
  assert.equal(await page.textContent('#learnProcs'), 'Не удалось прочитать список программ');
  await run(page, 4000);
  assert.equal(await page.textContent('#learnProcs'), 'Пока пусто. Запустите игру: она появится здесь сама.');
  await page.click('#learnClose, .lclose');
  assert.equal(await calls(page, 'LearnCancel'), 0, 'nothing to cancel from the list');

  // A refused start shows its message; a learning ending in "error" too.
  await page.click('#gGrid [data-id="u0"] [data-learn]');
  await run(page, 50);
  assert.equal(await page.textContent('#learnErr'), 'Выберите программу из списка');
  assert.equal(await page.textContent('#learnBody .lhead'), 'Не получилось');
  await page.click('#learnAgain');
  await run(page, 50);
  assert.deepEqual(await head(page), ['Новая игра', 'Добавить игру', '0'], 'again: the list, no game was preset');
  await page.click('#learnProcs .lproc[data-exe="p1.exe"]');
  await run(page, 550);
  assert.equal(await page.textContent('#learnHead'), 'Слушаем трафик P1');
  await run(page, 500);
  assert.equal(await page.textContent('#learnErr'), 'Игра закрылась, пока мы слушали. <b>Запустите</b> её');
  await both(page, 'learn-error');
  await page.click('#learnClose');
  assert.equal(await page.isVisible('#learn'), false);
  assert.equal(await calls(page, 'LearnCancel'), 0, 'an ended learning is not cancelled');

  // During a Play-screen session only the toast.
  await page.evaluate(async () => { (await import('/js/lib/state.js')).S.boosted = true; });
  await page.click('#gGrid [data-id="u0"] [data-learn]');
  await run(page, 50);
  assert.equal(await page.isVisible('#learn'), false);
  assert.ok((await toasts(page)).includes('Добавлять игры можно между матчами'));
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('learn: a launcher learned as an app, a program that already has rules', async () => {
  const { ctx, page } = await page0({ LearnState: { value: learnView('wait', { process: 'steam.exe', name: 'Steam', kind: 'app' }) } });
  await page.evaluate(async () => {
    const { screens } = await import('/js/screens/index.js');
    screens.games.openLearn({ kind: 'app', launcher: 'steam' });
  });
  await run(page, 550);
  assert.deepEqual(await args(page, 'LearnStart'), [['steam.exe', 'Steam', 'app']]);
  assert.deepEqual(await head(page), ['Лаунчер', 'Steam', '1']);
  assert.equal(await page.textContent('#learnNote'), 'Запустите Steam. Как только появится steam.exe, начнём слушать сами.');
  await page.keyboard.press('Escape');
  await run(page, 50);
  assert.equal(await calls(page, 'LearnCancel'), 1, 'Escape during a learning cancels it');

  // A row naming a game with rules closes the dialog and chooses the game.
  await page.click('#gGrid [data-learn="game"]:not([data-preset])');
  await run(page, 50);
  await page.click('#learnProcs .lproc[data-exe="cs2.exe"]');
  await run(page, 50);
  assert.equal(await page.isVisible('#learn'), false);
  assert.equal(await page.evaluate(async () => (await import('/js/lib/state.js')).S.game), 'cs2');
  assert.equal(await calls(page, 'LearnStart'), 1);
  // A row naming a catalogue game without rules learns that game.
  await page.click('[data-nav="games"]');
  await page.click('#gGrid [data-learn="game"]:not([data-preset])');
  await run(page, 50);
  await page.click('#learnProcs .lproc[data-exe="r5apex.exe"]');
  await run(page, 50);
  assert.deepEqual(await args(page, 'LearnGame'), [['apex', 'r5apex.exe']]);
  assert.deepEqual(await head(page), ['Первый запуск', 'Apex Legends', '1']);
  await ctx.close();
});
