import { test } from 'node:test';
import assert from 'node:assert/strict';
import { GAMES, L } from '../../js/lib/state.js';
import * as T from '../../js/lib/learn.js';
import * as U from '../../js/lib/update.js';

test('learn: program rows', () => {
  for (const [p, want] of [
    [{ exe: 'cs2.exe', udp: 3, tcp: 2 }, 'cs2.exe · 3 UDP · 2 TCP'],
    [{ exe: 'a.exe', udp: 1, tcp: 0 }, 'a.exe · 1 UDP'],
    [{ exe: 'b.exe', udp: 0, tcp: 4 }, 'b.exe · 4 TCP · только TCP, на игру не похоже'],
  ]) assert.equal(T.procLine(p), want);
  GAMES.cs2 = { id: 'cs2' };
  assert.equal(T.procTag({ game: 'cs2' }, false), 'Уже есть →');
  assert.equal(T.procTag({ game: 'cs2' }, true), 'Это она →');
  assert.equal(T.procTag({ game: 'apex' }, false), 'Изучить →');
  delete GAMES.cs2;
  assert.equal(T.emptyText('game'), 'Пока пусто. Запустите игру: она появится здесь сама.');
  assert.equal(T.emptyText('app'), 'Пока пусто. Запустите приложение: оно появится здесь само.');
});

test('learn: the listening step by state', () => {
  const who = { name: 'Apex', mode: 'game', catalog: false, launcher: '' };
  for (const [v, w, want] of [
    [{ state: 'wait', process: 'r5apex.exe' }, who, ['Ждём запуска: Apex', 'Запустите игру. Как только появится r5apex.exe, начнём слушать сами.', null]],
    [{ state: 'wait', process: 'ts3.exe' }, { ...who, mode: 'app' }, ['Ждём запуска: Apex', 'Запустите приложение. Как только появится ts3.exe, начнём слушать сами.', null]],
    [{ state: 'wait', process: 'steam.exe' }, { ...who, launcher: 'Steam' }, ['Ждём запуска: Apex', 'Запустите Steam. Как только появится steam.exe, начнём слушать сами.', null]],
    [{ state: 'listen', left: 15 }, who, ['Слушаем трафик Apex', 'Осталось 15 с. Лучше зайти в лобби или матч: так игра связывается со своими серверами.', 0.25]],
    [{ state: 'listen', left: 25 }, { ...who, catalog: true }, ['Ищем серверы Apex', 'Осталось 25 с. Лучше зайти в лобби или матч: так игра связывается со своими серверами.', 0]],
    [{ state: 'listen', left: 0 }, { ...who, launcher: 'Steam' }, ['Слушаем трафик Apex', 'Осталось 0 с. Войдите в аккаунт или откройте магазин: так лаунчер связывается со своими серверами, даже если вход не проходит.', 1]],
    [{ state: 'send' }, who, ['Отправляем найденные серверы', 'Готовим замер с наших выходов…', 1]],
  ]) {
    const t = T.listenTexts(v, w);
    assert.deepEqual([t.head, t.note, t.progress], want, JSON.stringify(v));
  }
  assert.equal(T.foundRight({ skip: false, packets: 12 }), '12 пак.');
  assert.equal(T.foundRight({ skip: true, packets: 3 }), 'лаунчер или сайт, не ускоряем');
  assert.equal(T.foundRight({ skip: true, why: 'DNS' }), 'DNS');
});

test('learn: exits and the result texts', () => {
  L.net = null;
  const exits = [{ id: 'ams1', city: 'Амстердам', ms: 31.6, measured: true }, { id: 'sto1', city: 'Стокгольм', ms: 12.4, measured: true }, { id: 'waw1', city: 'Варшава', ms: 0, measured: false }];
  assert.equal(T.bestExit(exits), 1);
  assert.equal(T.bestExit([exits[2]]), -1);
  assert.deepEqual(exits.map(T.exitMs), ['32 мс', '12 мс', '…']);
  assert.deepEqual(exits.map(T.exitFill), [31.6 / 60, 12.4 / 60, 0]);
  assert.equal(T.exitFill({ ms: 90, measured: true }), 1);
  assert.equal(T.resultText({ nets: 3, exits, best: 'sto1' }, 'game', 'Apex'),
    'Нашли 3 сети серверов. Ближе всего к ним выход Стокгольм: 12 мс от него до серверов. Ускорение начнётся со следующего подключения к серверу: текущее соединение не трогаем, чтобы не выбить вас из матча.');
  assert.equal(T.resultText({ nets: 5, exits, best: '' }, 'app', 'TeamSpeak'),
    'Нашли 5 сетей серверов. Серверы не отвечают на пинг, поэтому выход выберем по пути до наших узлов. TeamSpeak пойдёт через Velmo вместе с игрой, когда вы нажмёте «Ускорить».');
  assert.equal(T.boostText({ nets: 1, exits, best: 'ams1' }), 'Нашли 1 сеть серверов, ближе всего к ним выход Амстердам. Включаем ускорение: игра переподключится к серверу уже через Velmo.');
  assert.equal(T.boostText({ nets: 2, exits: [], best: 'ams1' }), 'Нашли 2 сети серверов. Включаем ускорение: игра переподключится к серверу уже через Velmo.');
});

test('update: notes tagged by their leading word', () => {
  for (const [note, tag, text] of [
    ['Исправлено: вылет', 'Исправлено', 'вылет'],
    ['исправили вход', 'Исправлено', 'исправили вход'],
    ['сеть — новый вход', 'Сеть', 'сеть — новый вход'],
    ['СЕТЬ : узлы в Вене', 'Сеть', 'узлы в Вене'],
    ['Новое: мини-окно', 'Новое', 'мини-окно'],
    ['Быстрее старт', 'Новое', 'Быстрее старт'],
  ]) assert.deepEqual([U.noteTag(note), U.noteText(note)], [tag, text], note);
  assert.deepEqual(U.stripTexts({ version: '1.14.0' }), { title: 'Вышла версия 1.14.0', line: 'Установка займёт около 20 секунд.' });
  assert.deepEqual(U.stripTexts({ version: '1.14.0', notes: ['Новое: карта'] }).line, 'Новое: карта');
  assert.equal(U.sizeMB(41.25), '41,3 МБ');
});

test('update: the download figures', () => {
  const M = 1048576;
  for (const [p, lit, amount] of [
    [{ got: 0, total: 0 }, 0, '0,0 из 0,0 МБ'],
    [{ got: 5 * M, total: 10 * M }, 12, '5,0 из 10,0 МБ'],
    [{ got: 12 * M, total: 10 * M }, 24, '12,0 из 10,0 МБ'],
    [{ got: 1, total: 24 * M }, 0, '0,0 из 24,0 МБ'],
  ]) assert.deepEqual([U.lit(p), U.amount(p)], [lit, amount], JSON.stringify(p));
  assert.equal(U.speed(0, 2 * M, 250), '8,0 МБ/с');
  assert.equal(U.speed(3 * M, 2 * M, 250), '0,0 МБ/с', 'never below 0');
  assert.equal(U.speed(0, M, 0), '0,0 МБ/с');
  assert.deepEqual(U.stepLines('verify', '1.14.0'), ['скачано, проверяем подпись Velmo']);
  assert.deepEqual(U.stepLines('install', '1.14.0'), ['подпись Velmo: проверена', 'установка: версия 1.14.0', 'перезапуск']);
});
