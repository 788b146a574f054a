// The games screen in Chromium against a fake program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, calls, both } from './harness.mjs';
import { library, gameView } from './fixtures/games.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const tiles = (page) => page.$$eval('#gGrid .gtile', (ts) => ts.map((t) => t.dataset.id || 'new:' + t.querySelector('.gname').textContent));
const counts = (page) => page.$$eval('.gtabs button small', (s) => s.map((x) => Number(x.textContent)));
const chips = (page) => page.$$eval('#gChips .gchip', (cs) => cs.map((c) => c.textContent + (c.getAttribute('aria-pressed') === 'true' ? '*' : '')));
const toasts = (page) => page.$$eval('.toast:not(.out)', (ts) => ts.map((t) => t.textContent));
const search = async (page, q) => { await page.fill('#gq', q); await run(page, 50); };

async function gamesPage(over = {}) {
  const r = await open(browser, { plan: okPlan({ Games: { value: library() }, ...over }) });
  await run(r.page, 1600);
  await r.page.click('[data-nav="games"]');
  await run(r.page, 700);
  return r;
}

test('games: the library in its order, tiles of the four kinds, launchers', async () => {
  const { ctx, page, errors } = await gamesPage();
  assert.equal(await page.textContent('[data-screen="games"] .sh'), 'Игры');
  // Ruled games, a catalogue game installed, the installed game without
  // rules, the rest of the catalogue, the apps; the hatched tile last.
  assert.deepEqual(await tiles(page), ['cs2', 'valorant', 'dota2', 'apex', 'u0', 'kc2', 'discord', 'new:Любая другая игра']);
  assert.deepEqual(await counts(page), [7, 6, 1]);
  const tile = (id) => page.$eval(`#gGrid [data-id="${id}"]`, (t) => ({
    tags: [...t.querySelectorAll('.gtags .tag')].map((x) => x.textContent),
    meta: t.querySelector('.gmeta').textContent, line: t.querySelector('.gline').textContent,
    btns: [...t.querySelectorAll('.gacts button')].map((b) => b.textContent), label: t.getAttribute('aria-label'),
  }));
  assert.deepEqual(await tile('cs2'), { tags: ['Steam', 'Изучена'], meta: 'Серверы Valve · 2 региона', line: 'установлена', btns: [], label: 'Выбрать Counter-Strike 2' });
  assert.deepEqual(await tile('valorant'), { tags: ['Запущена', 'Riot', 'Выбрана'], meta: 'Серверы Riot · 1 регион', line: 'прогноз после выбора', btns: [], label: 'Выбрать VALORANT' });
  assert.deepEqual(await tile('apex'), { tags: ['EA app'], meta: 'Установлена · r5apex.exe', line: 'запустите игру — найдём её серверы за 20 с', btns: ['Ускорить'], label: null });
  assert.deepEqual(await tile('kc2'), { tags: [], meta: 'Игра из каталога', line: 'запустите игру — найдём её серверы за 20 с', btns: ['Ускорить'], label: null });
  assert.deepEqual(await tile('u0'), { tags: ['GOG', 'Нет правил'], meta: 'Установлена · hollow_knight.exe', line: 'изучим по трафику за 20 с', btns: ['Изучить'], label: null });
  assert.deepEqual(await tile('discord'), { tags: ['Приложение', 'Изучено игроками'], meta: 'Голос и чат · Discord.exe', line: 'через свой выход', btns: ['Вместе с игрой', 'Отдельно'], label: null });
  assert.equal(await page.textContent('#gGrid [data-id="u0"] .gname'), 'Hollow <b>Knight</b>', 'a name from the computer is text');
  assert.equal(await page.getAttribute('#gGrid [data-id="discord"] .gacts button:nth-child(2)', 'title'), 'Ускорять Discord без игры');

  assert.deepEqual(await page.$$eval('#gLaunchers .glch', (cs) => cs.map((c) => c.textContent)), [
    'Steam 2 игры', 'Epic Games не установлен', 'Riot 1 игра', 'Battle.net не установлен', 'EA app не установлен', 'GOG 1 игра', 'Ubisoft Connect не установлен']);
  assert.deepEqual(await chips(page), ['Все жанры 6*', 'Шутеры 3', 'Королевские битвы 1', 'MOBA 1', 'Стратегии 1', 'Гонки 1']);
  await both(page, 'games');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('games: search, tabs and genres redraw; the empty box and the hatched tiles', async () => {
  const { ctx, page, errors } = await gamesPage();
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'gq', '"/" focuses the search');
  await page.keyboard.type('кс 2');
  await run(page, 50);
  assert.deepEqual(await tiles(page), ['kc2']);
  assert.deepEqual(await page.$$eval('#gGrid [data-id="kc2"] .gname mark', (m) => m.map((x) => x.textContent)), []);
  await search(page, 'str');
  assert.deepEqual(await page.$$eval('#gGrid [data-id="cs2"] .gname mark', (m) => m.map((x) => x.textContent)), ['Str']);
  await search(page, 'приложение');
  assert.deepEqual(await tiles(page), ['discord']);
  assert.deepEqual(await counts(page), [1, 0, 1]);
  await search(page, 'апекс');
  assert.deepEqual(await tiles(page), ['apex']);

  // Nothing found: the box with the query as text and a learn button.
  await search(page, '<i>zz</i>');
  assert.deepEqual(await tiles(page), []);
  assert.equal(await page.textContent('#gEmpty p'), 'Ничего не нашли по «<i>zz</i>»');
  await page.click('#gEmpty button');
  await run(page, 50);
  assert.equal(await page.isVisible('#learn'), true);
  assert.equal(await page.textContent('#learnTitle'), 'Добавить игру');
  await page.keyboard.press('Escape');
  await search(page, '');

  // A genre: no apps on "Все", the apps still counted; pressing it again clears it.
  await page.click('#gChips [data-genre="shooter"]');
  await run(page, 50);
  assert.deepEqual(await tiles(page), ['cs2', 'valorant', 'apex']);
  assert.deepEqual(await counts(page), [3, 3, 1]);
  assert.deepEqual(await chips(page), ['Все жанры 6', 'Шутеры 3*', 'Королевские битвы 1', 'MOBA 1', 'Стратегии 1', 'Гонки 1']);
  await page.click('.gtabs [data-tab="app"]');
  await run(page, 50);
  assert.deepEqual(await tiles(page), ['discord', 'new:Другое приложение']);
  assert.equal(await page.isVisible('#gChips'), false);
  await page.click('.gtabs [data-tab="all"]');
  await page.click('#gChips [data-genre="shooter"]');
  await run(page, 50);
  assert.equal((await tiles(page)).length, 8);
  assert.equal(await page.$$eval('#gGrid .gtile.ent', (t) => t.length), 0, 'no entrance on a redraw');
  await page.click('.gtabs [data-tab="game"]');
  await run(page, 50);
  assert.deepEqual(await tiles(page), ['cs2', 'valorant', 'dota2', 'apex', 'u0', 'kc2', 'new:Любая другая игра']);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('games: choosing a game, taking an app along, re-reading the library', async () => {
  const lib2 = library();
  lib2.launchers.push({ id: 'epic', name: 'Epic Games', games: 0, procs: [], running: false });
  lib2.games.push(gameView('fortnite', 'Fortnite', { procs: ['FortniteClient.exe'], store: 'epic', installed: true, catalog: true }));
  // The chosen game's forecast, asked for when the page is ready.
  const est = { game: 'valorant', regions: [{ id: 'eu', name: 'Европа — Франкфурт', via: 44.4, via_jitter: 1, via_loss: 0, direct: 60, direct_jitter: 2, direct_loss: 0,
    edge: 'ams1', edge_city: 'Амстердам', exit: 'fra1', exit_city: 'Франкфурт', links: [23, 18, 3], ping: 44 }], best: 'eu', intercepted: false, at: 0 };
  const { ctx, page, errors } = await gamesPage({ Games: [{ value: library() }, { value: lib2 }, { error: 'offline|Нет связи' }], Estimate: { value: est } });
  await page.evaluate(() => {
    const est = { game: 'discord', regions: [{ id: 'app', name: 'Discord', via: 38.6, direct: 52, exit: 'ams1', exit_city: 'Амстердам', links: [], ping: 39 }], best: 'app', intercepted: false, at: 0 };
    window.__plan.Estimate = (id) => ({ value: id === 'discord' ? est : null });
  });

  // The app goes along: its button and outline, its own estimate.
  await page.click('#gGrid [data-id="discord"] [data-with]');
  await run(page, 50);
  assert.deepEqual(await page.evaluate(async () => [...(await import('/js/lib/state.js')).S.with]), ['discord']);
  assert.equal(await page.textContent('#gGrid [data-id="discord"] [data-with]'), 'Ускоряется с игрой ✓');
  assert.ok(await page.$eval('#gGrid [data-id="discord"]', (t) => t.classList.contains('on')));
  assert.equal(await page.textContent('#gGrid [data-id="discord"] .gline'), 'свой выход 39 мс вместо 52');
  await page.click('#gGrid [data-id="discord"] [data-with]');
  await run(page, 50);
  assert.equal(await page.textContent('#gGrid [data-id="discord"] [data-with]'), 'Вместе с игрой');

  // Re-reading: the new launcher's chip and count, blinking, and the toast.
  await page.click('#gRescan');
  await run(page, 50);
  assert.equal(await page.textContent('#gLaunchers [data-launcher="epic"]'), 'Epic Games 1 игра');
  assert.deepEqual(await page.$$eval('#gLaunchers .glch.blink', (cs) => cs.map((c) => c.dataset.launcher)), ['steam', 'epic', 'riot', 'gog']);
  assert.ok((await toasts(page)).includes('Библиотеки перечитаны: 6 игр в Steam, Epic Games и Riot'));
  assert.equal(await page.textContent('#gGrid [data-id="valorant"] .gline'), 'прогноз 44 мс вместо 60', 'the best region of the forecast');
  await page.click('#gRescan');
  await run(page, 50);
  assert.equal(await calls(page, 'Games'), 3);
  assert.ok((await tiles(page)).includes('fortnite'), 'a failed re-read changes nothing');

  // A ruled tile chooses its game and shows the Play screen.
  await page.click('#gGrid [data-id="dota2"]');
  await run(page, 50);
  assert.equal(await page.evaluate(() => document.body.dataset.current), 'home');
  assert.equal(await page.evaluate(async () => (await import('/js/lib/state.js')).S.game), 'dota2');
  assert.deepEqual(errors, []);
  await ctx.close();
});
