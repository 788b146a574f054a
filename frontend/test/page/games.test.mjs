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
