import { test } from 'node:test';
import assert from 'node:assert/strict';
import { L } from '../../js/lib/state.js';
import * as B from '../../js/lib/bootsteps.js';
import { esc } from '../../js/lib/format.js';
import { single } from '../../js/lib/poll.js';

test('the update step: nothing, later or install', () => {
  assert.equal(B.updateStep(null, false), 'ok');
  assert.equal(B.updateStep({ available: false }, false), 'ok');
  assert.equal(B.updateStep({ available: true, version: '2' }, false), 'install');
  assert.equal(B.updateStep({ available: true, version: '2', required: true }, true), 'later');
});

test('the boot-time update line follows the progress', () => {
  const f = (p) => B.updateProgressLine(p, '1.14.0');
  assert.deepEqual(f({ step: '', got: 0, total: 0 }), { text: 'обновления: ставим версию 1.14.0', status: '0%', ok: false });
  assert.equal(f({ step: 'download', got: 512, total: 1024 }).status, '50%');
  assert.equal(f({ step: 'download', got: 1024, total: 1024 }).status, '99%');
  assert.equal(f({ step: 'download', got: 5, total: 0 }).status, '0%');
  assert.deepEqual(f({ step: 'verify' }), { text: 'обновления: версия 1.14.0 скачана, проверяем подпись', status: 'ПОДПИСЬ', ok: false });
  assert.deepEqual(f({ step: 'install' }), { text: 'обновления: версия 1.14.0 установлена, перезапуск', status: 'OK', ok: true });
});

test('the network line fails without an answering edge', () => {
  L.net = null;
  assert.deepEqual(B.networkLine({ online: 0, edges: [] }), { fail: true, text: 'сеть: наши серверы не отвечают', msg: B.NO_UDP });
  assert.equal(B.networkLine(null).fail, true);
  const v = { online: 2, best: 'ams1', edges: [{ id: 'ams1', city: 'Амстердам', ms: 23.6, ok: true }, { id: 'fra', city: 'Франкфурт', ms: 30 }] };
  assert.equal(B.networkLine(v).text, 'сеть: входов онлайн 2 · Амстердам 24 мс');
  assert.equal(B.networkLine({ online: 3, edges: [] }).text, 'сеть: входов онлайн 3');
  assert.equal(B.gateNetLine(v), 'Серверы Velmo онлайн: 2 · Амстердам 24 мс');
  assert.equal(B.gateNetLine({ online: 0 }), 'Серверы Velmo не отвечают');
  assert.equal(B.gateNetLine(null), 'Серверы Velmo');
});

test('account and games lines', () => {
  assert.deepEqual(B.accountLine({ email: 'a@b.ru' }), { text: 'аккаунт: a@b.ru', status: 'OK', warn: false });
  assert.deepEqual(B.accountLine(null), { text: 'аккаунт: нужен вход', status: 'ВХОД', warn: true });
  assert.equal(B.gamesLine({ games: [{ installed: true }, { installed: false }, { installed: true }], launchers: [{ name: 'Steam' }, { name: 'GOG Galaxy' }] }).text,
    'игры: найдено 2 · Steam, GOG Galaxy');
  assert.equal(B.gamesLine({ games: [], launchers: [] }).text, 'игры: найдено 0');
});

test('what follows the boot', () => {
  assert.equal(B.afterBoot({ available: true, required: true }, true), 'force');
  assert.equal(B.afterBoot({ available: true, required: true }, false), 'force');
  assert.equal(B.afterBoot({ available: true }, false), 'auth');
  assert.equal(B.afterBoot(null, true), 'ready');
});

test('the updated notice only for a different stored version', () => {
  assert.equal(B.updatedNotice(null, '1.2'), false);
  assert.equal(B.updatedNotice('1.2', '1.2'), false);
  assert.equal(B.updatedNotice('1.1', '1.2'), true);
});

test('the last-exit notice', () => {
  const now = new Date(2026, 11, 15, 12, 0).getTime();
  assert.equal(B.lastExitHTML(null, now, '', esc), '');
  const crash = B.lastExitHTML({ kind: 'crash', at: new Date(2026, 11, 15, 9, 5).getTime() }, now, '', esc);
  assert.equal(crash, '<b>Прошлый раз Velmo закрылся из-за ошибки</b> — сегодня около 09:05. Причина записана: отправьте отчёт, и мы её исправим.');
  const killed = B.lastExitHTML({ kind: 'killed', at: new Date(2026, 2, 3, 23, 40).getTime() }, now, 'CS <2>', esc);
  assert.equal(killed, '<b>Прошлый раз Velmo закрыли не вы</b> — 3 марта около 23:40, во время ускорения <bdi>CS &lt;2&gt;</bdi>. Его остановила другая программа (например, антивирус) или «Диспетчер задач». Отправьте отчёт — разберёмся.');
});

test('a single-flight poll drops calls while one is pending', async () => {
  let calls = 0;
  let release;
  const p = single(() => { calls++; return new Promise((r) => { release = r; }); });
  const first = p();
  p(); p();
  assert.equal(calls, 1);
  release('x');
  assert.equal(await first, 'x');
  p();
  assert.equal(calls, 2);
  release();
  const failing = single(async () => { calls++; throw new Error('no'); });
  await assert.rejects(failing());
  failing().catch(() => {});
  assert.equal(calls, 4, 'a failure frees the poll');
});
