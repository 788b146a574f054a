// The install gate, the required-update gate, the update strip and dialog
// in Chromium against a fake program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, calls, both } from './harness.mjs';
import { installView, updateView, progress } from './fixtures/games.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const M = 1048576;
const args = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n).map((c) => c.args), name);
const toasts = (page) => page.$$eval('.toast:not(.out)', (ts) => ts.map((t) => t.textContent));
const lit = (page, sel) => page.$$eval(sel + ' .seg.on', (s) => s.length);
const log = (page, sel) => page.$$eval(sel + ' .ulog li', (ls) => ls.map((l) => l.textContent));
const gate = (page) => page.evaluate(() => { const g = document.getElementById('gate'); return g.hidden ? '' : g.dataset.kind; });
// An answer that comes after ms of virtual time.
const later = (page, name, ms, answer) => page.evaluate(({ name, ms, answer }) => {
  window.__plan[name] = () => ({ value: new Promise((ok, no) => setTimeout(() => (answer.error ? no(new Error(answer.error)) : ok(answer.value)), ms)) });
}, { name, ms, answer });

test('install gate: folder choice, a failed install, success and the launch', async () => {
  const plan = okPlan({
    Mode: { value: 'install' }, Version: { value: '1.14.0' },
    InstallInfo: { value: installView() },
    ChooseInstallDir: [{ value: '' }, { error: 'install|Выбор папки недоступен' }, { value: '/srv/<i>Velmo</i>' }],
    LaunchInstalled: { error: 'install|Не удалось запустить Velmo: нет файла' },
  });
  const { ctx, page, errors } = await open(browser, { plan });
  await run(page, 300);
  assert.equal(await gate(page), 'install');
  assert.equal(await calls(page, 'CheckUpdate'), 0, 'no boot in install mode');
  assert.equal(await page.textContent('#instVer'), 'версия 1.14.0');
  assert.equal(await page.textContent('#instTitle'), 'Установка Velmo');
  assert.equal(await page.textContent('#instSub'), 'Поставим Velmo на этот компьютер. Это займёт несколько секунд.');
  assert.equal(await page.textContent('#instDir'), '/opt/Velmo');
  assert.equal(await page.isChecked('#instDesk'), true);
  await both(page, 'install');

  // A cancelled picker keeps the folder; a failure is toasted; a pick is shown as text.
  for (const want of ['/opt/Velmo', '/opt/Velmo', '/srv/<i>Velmo</i>']) {
    await page.click('#instChange');
    await run(page, 50);
    assert.equal(await page.textContent('#instDir'), want);
  }
  assert.deepEqual(await args(page, 'ChooseInstallDir'), [['/opt/Velmo'], ['/opt/Velmo'], ['/opt/Velmo']]);
  assert.ok((await toasts(page)).includes('Выбор папки недоступен'));
  await page.click('#instDesk');

  await later(page, 'Install', 1000, { error: 'install|Не удалось установить: нет места на диске' });
  await page.click('#instGo');
  await run(page, 50);
  assert.equal(await page.textContent('#instGo .bl'), 'Устанавливаем…');
  assert.equal(await page.isDisabled('#instGo'), true);
  assert.equal(await page.isDisabled('#instChange'), true);
  assert.equal(await page.$$eval('#instDl .seg', (s) => s.length), 24);
  await run(page, 460);
  assert.equal(await lit(page, '#instDl'), 5, 'one more segment every 90 ms');
  await run(page, 600);
  assert.deepEqual(await args(page, 'Install'), [[false, '/srv/<i>Velmo</i>']]);
  assert.equal(await page.textContent('#instErr'), 'Не удалось установить: нет места на диске');
  assert.equal(await page.textContent('#instGo .bl'), 'Повторить');
  assert.equal(await page.isDisabled('#instGo'), false);
  assert.equal(await page.isDisabled('#instChange'), false);
  const stopped = await lit(page, '#instDl');
  await run(page, 500);
  assert.equal(await lit(page, '#instDl'), stopped, 'the segments stopped');
  await both(page, 'install-failed');

  await later(page, 'Install', 3000, { value: null });
  await page.click('#instGo');
  await run(page, 2500);
  assert.equal(await lit(page, '#instDl'), 20, 'at most 20 of 24 while it runs');
  assert.equal(await page.isVisible('#instErr'), false);
  await run(page, 550);
  assert.equal(await lit(page, '#instDl'), 24);
  assert.deepEqual(await log(page, '#instDl'), ['файлы VelmoOK']);
  await run(page, 400);
  assert.equal((await log(page, '#instDl')).length, 3);
  await run(page, 450);
  assert.deepEqual(await log(page, '#instDl'), ['файлы VelmoOK', 'сетевой драйвер WintunOK', 'ярлыкиOK', 'запуск без вопроса WindowsOK', 'удаление через «Приложения» WindowsOK']);
  assert.equal(await page.textContent('#instLaunch'), 'Запустить Velmoустановка завершена');
  await both(page, 'install-done');
  await page.click('#instLaunch');
  await run(page, 50);
  assert.equal(await calls(page, 'LaunchInstalled'), 1);
  assert.ok((await toasts(page)).includes('Не удалось запустить Velmo: нет файла'));
  assert.equal(await page.isDisabled('#instLaunch'), true, 'stays disabled');
  assert.equal(await calls(page, 'Account'), 0);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('install gate: over an installed copy, and without an answer', async () => {
  const a = await open(browser, { plan: okPlan({ Mode: { value: 'install' }, InstallInfo: { value: installView({ installed_version: '1.12.0' }) } }) });
  await run(a.page, 300);
  assert.equal(await a.page.textContent('#instTitle'), 'Обновление Velmo');
  assert.equal(await a.page.textContent('#instSub'), 'Сейчас установлена версия 1.12.0. Обновим до 1.14.0, вход и настройки сохранятся.');
  assert.equal(await a.page.textContent('.idir'), 'папка /opt/Velmo');
  assert.equal(await a.page.isVisible('#instChange'), false, 'the folder cannot be changed');
  assert.equal(await a.page.textContent('#instGo .bl'), 'Обновить');
  await a.page.click('#instGo');
  await run(a.page, 50);
  assert.deepEqual(await args(a.page, 'Install'), [[true, '/opt/Velmo']]);
  await a.ctx.close();

  const b = await open(browser, { plan: okPlan({ Mode: { value: 'install' }, InstallInfo: { error: 'error|нет' } }) });
  await run(b.page, 300);
  assert.equal(await b.page.textContent('#instVer'), 'версия 1.13.1');
  assert.equal(await b.page.textContent('#instDir'), 'C:\\Program Files\\Velmo');
  assert.equal(await b.page.textContent('#instGo .bl'), 'Установить');
  await b.ctx.close();
});

const notes = ['Новое: мини-окно поверх игры', 'Исправлено: вылет при <b>входе</b>', 'сеть — новый вход на узлы'];

test('update strip and dialog: notes by tag, later, the download and its failure', async () => {
  const plan = okPlan({
    CheckUpdate: { value: updateView({ notes, size_mb: 41.25, date: '2026-12-14' }) },
    ApplyUpdate: [{ error: 'update_failed|Обновление не скачалось: HTTP 503' }, { error: 'update_failed|Обновление не скачалось: HTTP 404' }, { hang: true }],
    UpdateStatus: [
      { value: progress(0, 0, '') },
      { value: progress(5 * M, 20 * M, 'download') }, { value: progress(20 * M, 20 * M, 'verify') },
      { value: progress(20 * M, 20 * M, 'install') },
    ],
  });
  const { ctx, page, errors } = await open(browser, { plan });
  await run(page, 1600);
  await page.click('[data-nav="play"]');
  await run(page, 300);
  assert.equal(await page.isVisible('#updStrip'), true);
  assert.equal(await page.textContent('#updStripTitle'), 'Вышла версия 1.14.0');
  assert.equal(await page.textContent('#updStripLine'), 'Новое: мини-окно поверх игры');
  await both(page, 'update-strip');

  await page.click('#updWhat');
  await run(page, 50);
  assert.equal(await page.textContent('#updTitle'), 'Velmo 1.14.0');
  assert.equal(await page.textContent('#updVer'), 'сейчас 1.13.1 · размер 41,3 МБ · вышло 2026-12-14');
  assert.deepEqual(await page.$$eval('#updLog li', (ls) => ls.map((l) => [l.querySelector('.ctag').textContent, l.lastChild.textContent])), [
    ['Новое', 'мини-окно поверх игры'], ['Исправлено', 'вылет при <b>входе</b>'], ['Сеть', 'сеть — новый вход на узлы']]);
  assert.equal(await page.isVisible('#updBusy'), false);
  assert.equal(await page.isVisible('#updDl'), false);
  assert.equal(await page.textContent('#updGo'), 'Обновить сейчас');
  assert.equal(await calls(page, 'ApplyUpdate'), 1, 'only the boot tried; "Что нового" starts nothing');
  await both(page, 'update-dialog');
  await page.click('#updLater');
  assert.equal(await page.isVisible('#updM'), false);
  assert.ok((await toasts(page)).includes('Хорошо, обновим, когда закончите играть'));

  // "Обновить" on the strip starts at once; a failure gives the row back.
  await page.click('#updNow');
  await run(page, 50);
  assert.equal(await page.isVisible('#updDl'), true);
  assert.ok((await toasts(page)).includes('Обновление не скачалось: HTTP 404'));
  assert.equal(await page.isVisible('#updAct'), true);
  const polls = await calls(page, 'UpdateStatus');
  await run(page, 600);
  assert.equal(await calls(page, 'UpdateStatus'), polls, 'the polling stopped');

  await page.click('#updGo');
  await run(page, 260);
  assert.equal(await lit(page, '#updDl'), 0);
  assert.equal(await page.textContent('#updDl .udlgot'), '0,0 из 0,0 МБ', 'no total: a dark bar');
  await run(page, 250);
  assert.equal(await lit(page, '#updDl'), 6);
  assert.equal(await page.textContent('#updDl .udlgot'), '5,0 из 20,0 МБ');
  assert.equal(await page.textContent('#updDl .udlspeed'), '20,0 МБ/с');
  await run(page, 250);
  assert.deepEqual(await log(page, '#updDl'), ['скачано, проверяем подпись VelmoOK']);
  assert.equal(await page.textContent('#updDl .udlspeed'), '60,0 МБ/с');
  await run(page, 250);
  assert.deepEqual(await log(page, '#updDl'), ['скачано, проверяем подпись VelmoOK', 'подпись Velmo: проверенаOK', 'установка: версия 1.14.0OK', 'перезапускOK']);
  assert.equal(await page.textContent('#updDl .udlspeed'), 'скачано');
  assert.equal(await lit(page, '#updDl'), 24);
  await both(page, 'update-download');
  // Closing leaves the download running.
  await page.click('#updClose');
  await run(page, 500);
  assert.ok((await calls(page, 'UpdateStatus')) > polls + 4);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('update dialog during a session; a version without notes', async () => {
  const plan = okPlan({ CheckUpdate: { value: updateView({ size_mb: 12 }) }, ApplyUpdate: { error: 'update_failed|x' } });
  const { ctx, page, errors } = await open(browser, { plan });
  await run(page, 1600);
  await page.click('[data-nav="play"]');
  await run(page, 300);
  assert.equal(await page.textContent('#updStripLine'), 'Установка займёт около 20 секунд.');
  await page.evaluate(async () => { (await import('/js/lib/state.js')).S.boosted = true; });
  await page.click('#updNow');
  await run(page, 50);
  assert.equal(await page.isVisible('#updBusy'), true);
  assert.equal(await page.textContent('#updGo'), 'Обновить после матча');
  assert.equal(await page.isVisible('#updLater'), false);
  assert.equal(await page.$$eval('#updLog li', (l) => l.length), 0);
  assert.equal(await calls(page, 'ApplyUpdate'), 1, 'nothing started during the session');
  await both(page, 'update-busy');
  await page.click('#updGo');
  assert.equal(await page.isVisible('#updM'), false);
  assert.ok((await toasts(page)).includes('Обновим после матча. Ускорение не прервётся.'));
  assert.equal(await calls(page, 'ApplyUpdate'), 1);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('required update: the gate, its download and a failure', async () => {
  const plan = okPlan({
    CheckUpdate: { value: updateView({ required: true, size_mb: 41.25 }) },
    ApplyUpdate: [{ error: 'update_failed|boot' }, { error: 'no_update|Обновлений нет' }, { hang: true }],
    UpdateStatus: { value: progress(M, 4 * M, 'download') },
  });
  const { ctx, page, errors } = await open(browser, { plan });
  await run(page, 1600);
  assert.equal(await gate(page), 'force');
  assert.equal(await page.textContent('#forceVer'), '1.13.1 устарела');
  assert.equal(await page.textContent('#gateCard .gt'), 'Обновите Velmo');
  assert.equal(await page.textContent('#forceSub'), 'Версия 1.13.1 больше не подключается к сети: мы сменили способ входа на узлы. Обновление займёт меньше минуты, вход и настройки сохранятся.');
  assert.equal(await page.textContent('#forceLine'), '1.13.1 → 1.14.0 · размер 41,3 МБ');
  assert.equal(await page.textContent('#forceGo'), 'Обновитьменьше минуты');
  await both(page, 'update-force');
  await page.click('#forceGo');
  await run(page, 50);
  assert.ok((await toasts(page)).includes('Обновлений нет'));
  assert.equal(await page.isDisabled('#forceGo'), false);
  assert.equal(await page.textContent('#forceGo .bl'), 'Обновить');
  await page.click('#forceGo');
  await run(page, 300);
  assert.equal(await page.textContent('#forceGo .bl'), 'Обновляем…');
  assert.equal(await page.isDisabled('#forceGo'), true);
  assert.equal(await lit(page, '#forceDl'), 6);
  assert.equal(await page.textContent('#forceDl .udlgot'), '1,0 из 4,0 МБ');
  await page.keyboard.press('Escape');
  assert.equal(await gate(page), 'force', 'the gate cannot be closed');
  await both(page, 'update-force-download');
  assert.deepEqual(errors, []);
  await ctx.close();
});
