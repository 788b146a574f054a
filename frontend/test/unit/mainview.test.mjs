// The main screen's model under node.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  joinNames, powerLine, switchDisabled, cardsSig, listOf, statusOf, clock, edgeTag, filterRows,
  lossText, gainOf, durationText, whenText, sparkPoints, fyCards, routeOptions, routeWhy,
} from '../../js/lib/mainview.js';

const entry = (id, on, state, extra = {}) => ({ id, kind: 'chat', name: id, short: 'X', hue: '#fff', on, route: '', state, running: state === 'live', ...extra });
const line = (mv, pending = false) => {
  const { parts, tail } = powerLine(mv, pending);
  return parts.map((p) => (typeof p === 'string' ? p : '[' + p.key + ']')).join('') + (tail ? ' +' : '');
};

test('joinNames', () => {
  assert.equal(joinNames([]), '');
  assert.equal(joinNames(['A']), 'A');
  assert.equal(joinNames(['A', 'B']), 'A и B');
  assert.equal(joinNames(['A', 'B', 'C']), 'A, B и C');
});

test('powerLine: the first rule that applies', () => {
  const live = entry('Discord', true, 'live');
  const wait = entry('Steam', true, 'wait');
  const wait2 = entry('Chrome', true, 'wait');
  const off = entry('TS', false, 'off');
  const cases = [
    [{ on: true, busy: 'play', entries: [live] }, false, 'Идёт игра на экране «Играть»: Discord и Telegram отсюда идут вместе с ней, остальные программы вернутся после игры.'],
    [{ on: false, busy: 'play', entries: [] }, true, 'Сейчас идёт ускорение на экране «Играть». Остановите его там — и включите Velmo здесь.'],
    [{ on: false, busy: 'changing', entries: [] }, false, 'Применяем изменения…'],
    [{ on: true, entries: [live] }, true, 'Выключаем…'], // pending, no word: stopping while on
    [{ on: false, entries: [live] }, true, 'Включаем: ищем лучший вход…'],
    [{ on: false, entries: [] }, false, 'Добавьте программу — ниже.'],
    [{ on: true, entries: [off] }, false, 'В списке всё выключено: включите программу.'],
    [{ on: false, entries: [wait, off] }, false, 'Включите — и программы, отмеченные ниже, пойдут через Velmo. Можно клавишей [Пробел].'],
    [{ on: true, entries: [wait, off] }, false, 'Запустите программу из списка — Velmo подключит её сам.'],
    [{ on: true, entries: [live, off] }, false, 'Через Velmo идёт 1 из 1.'],
    [{ on: true, entries: [live, wait, wait2], split: true }, false, 'Через Velmo идёт 1 из 3. Steam и Chrome — при запуске. +'],
    [{ on: true, entries: [live, { ...wait, state: 'live' }] }, false, 'Через Velmo идут 2 из 2.'],
    [{ on: true, busy: 'starting', entries: [live], split: true }, false, 'Включаем: ищем лучший вход…'], // no tail while busy
  ];
  for (const [mv, pending, want] of cases) assert.equal(line(mv, pending), want, JSON.stringify(mv));
});

test('switchDisabled: while busy, and during a Play-screen session with the power off', () => {
  assert.equal(switchDisabled({ on: false }, false), false);
  assert.equal(switchDisabled({ on: false }, true), true);
  assert.equal(switchDisabled({ on: true, busy: 'stopping' }, false), true);
  assert.equal(switchDisabled({ on: false, busy: 'play' }, false), true);
  assert.equal(switchDisabled({ on: true, busy: 'play' }, false), false);
});

test('cardsSig: a new ping keeps it, a new state, via, route or icon changes it', () => {
  const base = { on: true, split: false, entries: [entry('a', true, 'live', { via: 'Амстердам', ms: 20 })] };
  const sig = cardsSig(base);
  const withE = (patch) => cardsSig({ ...base, entries: [{ ...base.entries[0], ...patch }] });
  assert.equal(withE({ ms: 31.5 }), sig);
  for (const p of [{ ms: 0 }, { state: 'wait' }, { via: 'Москва' }, { route: 'msk' }, { icon: 'v2' }, { on: false }]) assert.notEqual(withE(p), sig, JSON.stringify(p));
  assert.notEqual(cardsSig({ ...base, split: true }), sig);
  assert.notEqual(cardsSig({ ...base, busy: 'changing' }), sig);
});

test('listOf and statusOf', () => {
  const { list, cards } = listOf({ entries: [entry('a', true, 'live', { via: 'Амстердам', ms: 23.6, far: true, why: 'w' }), entry('b', false, 'off')] });
  assert.deepEqual(list[0], { id: 'a', on: true, route: 'auto', st: 'live', via: 'Амстердам', ms: 23.6, running: true });
  assert.equal(cards.a.far, true);
  assert.equal(cards.b.why, '');
  assert.deepEqual(listOf({ items: [] }), { list: [], cards: {} }); // an answer without entries
  const st = (s, via = '', ms = 0) => statusOf({ st: s, via, ms });
  assert.deepEqual(st('off', 'Амстердам'), { text: 'Выключено', ms: '' });
  assert.deepEqual(st('ready', 'Москва'), { text: 'Готово · Москва', ms: '' });
  assert.deepEqual(st('ready'), { text: 'Готово', ms: '' });
  assert.deepEqual(st('wait', 'Москва'), { text: 'Ждём запуска', ms: '' });
  assert.deepEqual(st('live', '', 12.5), { text: 'через Velmo', ms: '13 мс' });
  assert.deepEqual(st('live', 'Амстердам'), { text: 'Амстердам', ms: '' });
});

test('clock: hours past a day', () => {
  assert.equal(clock(0), '00:00:00');
  assert.equal(clock(3723999), '01:02:03');
  assert.equal(clock(100 * 3600000 + 5000), '100:00:05');
  assert.equal(clock(-5), '00:00:00');
});

test('edgeTag: the session entry, else the best edge, else none', () => {
  const name = (id, city) => city + '#' + id;
  const net = { best: 'waw1', edges: [{ id: 'waw1', city: 'Варшава', ms: 30.6, ok: true }] };
  assert.equal(edgeTag({ on: true, edge: 'Амстердам', edge_id: 'ams1', edge_ms: 21.4 }, net, name), 'Вход Амстердам#ams1 · 21 мс');
  assert.equal(edgeTag({ on: true, edge: 'Амстердам' }, net, name), 'Вход Амстердам');
  assert.equal(edgeTag({ on: false, edge: 'Амстердам' }, net, name), 'Вход Варшава#waw1 · 31 мс');
  assert.equal(edgeTag(null, { best: 'fra1', edges: net.edges }, name), 'Входы не отвечают');
  assert.equal(edgeTag(null, null, name), 'Входы не отвечают');
});

test('filterRows: name and executable, trimmed and without case', () => {
  const rows = [{ name: 'Google Chrome', exe: 'chrome.exe' }, { name: 'TeamSpeak', exe: 'ts3client_win64.exe' }, { name: 'OBS' }];
  assert.deepEqual(filterRows(rows, '  CHROME ').map((r) => r.name), ['Google Chrome']);
  assert.deepEqual(filterRows(rows, 'ts3').map((r) => r.name), ['TeamSpeak']);
  assert.deepEqual(filterRows(rows, 'chrome chrome.exe').map((r) => r.name), ['Google Chrome']); // name, a blank, the executable
  assert.deepEqual(filterRows(rows, 'chrome.exe google'), []);
  assert.deepEqual(filterRows(rows, 'obs').map((r) => r.name), ['OBS']); // a row without an executable
  assert.equal(filterRows(rows, '').length, 3);
});

test('last session: loss, gain, duration and day', () => {
  for (const [v, want] of [[0, '0%'], [3.25, '3,3%'], [0.04, '0,0%'], [9.96, '10,0%'], [10, '10%'], [12.4, '12%']]) assert.equal(lossText(v), want, String(v));
  assert.deepEqual(gainOf({ via: 31.4, direct: 48.6 }), { text: '−17мс', label: 'чем напрямую, 49 мс', good: true });
  assert.deepEqual(gainOf({ via: 40.2, direct: 40.6 }), { text: '41мс', label: 'напрямую', good: false });
  assert.equal(gainOf({ via: 40 }), null);
  for (const [ms, want] of [[0, '1 мин'], [29000, '1 мин'], [42 * 60000 + 31000, '43 мин'], [60 * 60000, '1 ч 0 мин'], [125 * 60000, '2 ч 5 мин']]) assert.equal(durationText(ms), want, String(ms));
  const now = new Date(2026, 11, 15, 12, 0).getTime();
  assert.equal(whenText(new Date(2026, 11, 15, 9, 5).getTime(), now), 'Сегодня, 09:05');
  assert.equal(whenText(new Date(2026, 11, 14, 23, 59).getTime(), now), 'Вчера, 23:59');
  assert.equal(whenText(new Date(2026, 2, 3, 21, 0).getTime(), now), '3 марта, 21:00');
});

test('sparkPoints: the shared top, at least 10', () => {
  const p = sparkPoints([20, 40], [46]);
  assert.equal(p.top, 46 * 1.15);
  assert.deepEqual(p.via.map(([x]) => x), [0, 600]);
  assert.ok(Math.abs(p.via[1][1] - (56 - 40 / (46 * 1.15) * 56)) < 1e-9);
  assert.deepEqual(p.dir, []); // one point draws no line
  const low = sparkPoints([1, 2, 3], []);
  assert.equal(low.top, 11.5);
  assert.deepEqual(low.via.map(([x]) => x), [0, 300, 600]);
});

test('fyCards: which cards, in order', () => {
  const keys = (mv, upd, tg = true) => fyCards(mv, upd, tg).map((c) => c.key + (c.action === 'telegram' ? ':' + c.button : ''));
  assert.deepEqual(keys({ entries: [] }, null), ['Игры', 'Новое:Добавить Telegram']);
  assert.deepEqual(keys({ entries: [entry('telegram', false, 'off')] }, null), ['Игры', 'Новое:Включить Telegram']);
  assert.deepEqual(keys({ entries: [entry('telegram', true, 'ready')], last: { home_spiky: true } }, { available: true, version: '1.14.0' }), ['Игры', 'Обновление', 'Совет']);
  assert.deepEqual(keys({ entries: [] }, { available: true, required: true, version: '2.0' }), ['Игры', 'Новое:Добавить Telegram']);
  // Without Telegram in the catalogue nothing can add it; an entry already on
  // the list can still be switched on.
  assert.deepEqual(keys({ entries: [] }, null, false), ['Игры']);
  assert.deepEqual(keys({ entries: [entry('telegram', false, 'off')] }, null, false), ['Игры', 'Новое:Включить Telegram']);
  const upd = fyCards({ entries: [entry('telegram', true, 'ready')] }, { available: true, version: '1.14.0' })[1];
  assert.equal(upd.title, 'Вышла версия 1.14.0');
  const tip = (last) => fyCards({ entries: [entry('telegram', true, 'ready')], last }, null)[1].text;
  assert.equal(tip({ home_spiky: true, home_ms: 7.25 }), 'До вашего роутера 7,3 мс, у здоровой сети — меньше 1 мс. Перезагрузите роутер или подключите компьютер кабелем.');
  assert.match(tip({ home_spiky: true }), /^До вашего роутера пинг скачет, /);
});

test('route options and the explaining line by kind', () => {
  assert.deepEqual(routeOptions({ far: true }).map((o) => o.route + (o.disabled ? '-' : '')), ['auto', 'ams', 'msk-']);
  assert.deepEqual(routeOptions({ far: false }).map((o) => o.route + (o.disabled ? '-' : '')), ['auto', 'msk', 'ams']);
  // Amsterdam's line names its host and the country, the same for every entry; Moscow's names its hosts.
  const sub = (far, route) => routeOptions({ far }).find((o) => o.route === route).sub;
  assert.match(sub(false, 'ams'), /^\S.* · Нидерланды$/);
  assert.equal(sub(true, 'ams'), sub(false, 'ams'));
  assert.equal(sub(false, 'msk').split(', ').length, 3);
  assert.equal(routeWhy({ far: true, kind: 'chat', name: 'Discord' }), 'Работает в России с ограничениями. Поэтому Discord идёт только через серверы за рубежом.');
  assert.equal(routeWhy({ far: true, kind: 'web', name: 'Chrome', why: 'Почему.' }), 'Почему. Поэтому браузер идёт только через серверы за рубежом.');
  assert.equal(routeWhy({ far: false, kind: 'proc', name: 'OBS' }), 'Весь трафик этой программы идёт через Velmo. Остальные программы — как обычно, напрямую.');
});
