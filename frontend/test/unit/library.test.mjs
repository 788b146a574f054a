import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { S, L, LAUNCHERS } from '../../js/lib/state.js';
import { liveCatalog } from '../../js/lib/catalog.js';
import { fold, entries, matches, view, launcherChips, stored, marks, bestRegion, vsDirect } from '../../js/lib/library.js';

const game = (id, name, o = {}) => ({ id, name, short: '', hue: '', owner: '', kind: 'game', aliases: null, procs: [], regions: [], installed: false, running: false, learned: false, catalog: false, genres: [], ...o });

function load(games, unruled = [], launchers = []) {
  L.est = {}; L.settings = null; S.game = ''; S.with = new Set();
  liveCatalog({ games, unruled, launchers });
  return entries();
}

const ids = (list) => list.map((e) => e.g.id);

beforeEach(() => load([]));

test('fold drops case and every run of non-letters', () => {
  for (const [a, b] of [['кс 2', 'кс2'], ['Counter-Strike: 2!', 'counterstrike2'], ['  ', ''], ['Ёж_№5', 'ёж5']]) assert.equal(fold(a), b, a);
});

test('entries: ruled games, catalogue games found, installed without rules, the rest, apps', () => {
  const list = load([
    game('cat1', 'Cat One', { catalog: true }), game('cs2', 'CS2'), game('dc', 'Discord', { kind: 'app' }),
    game('cat2', 'Cat Two', { catalog: true, running: true }), game('dota', 'Dota'),
  ], [{ name: 'Local', store: 'gog' }]);
  assert.deepEqual(ids(list), ['cs2', 'dota', 'cat2', 'u0', 'cat1', 'dc']);
  assert.deepEqual(list.map((e) => e.kind + (e.ruled ? '+' : '-')), ['game+', 'game+', 'game-', 'game-', 'game-', 'app+']);
});

test('search: names, processes, stores, aliases and the kind words', () => {
  const list = load([
    game('cs2', 'Counter-Strike 2', { procs: ['cs2.exe'], store: 'steam', aliases: ['контра'] }),
    game('kc', 'кс2 Турбо', { catalog: true }),
    game('discord', 'Discord', { kind: 'app', procs: ['Discord.exe'] }),
  ], [{ name: 'Local', store: 'gog', exe: 'local.exe' }]);
  const found = (q) => ids(list.filter((e) => matches(e, q)));
  for (const [q, want] of [
    ['', ['cs2', 'u0', 'kc', 'discord']],
    ['игра', ['cs2', 'u0', 'kc']],
    ['приложение', ['discord']],
    ['приложение голос', ['discord']],
    ['кс 2', ['kc']],
    ['CS2.EXE', ['cs2']],
    ['steam', ['cs2']],
    ['КОНТРА', ['cs2']],
    ['gog', ['u0']],
    ['zzz', []],
  ]) assert.deepEqual(found(q), want, q);
});

test('view: tabs, counts and genre chips', () => {
  const list = load([
    game('a', 'Alpha', { genres: ['shooter'] }), game('b', 'Beta', { genres: ['shooter', 'rpg'] }),
    game('c', 'Gamma', { genres: ['racing'] }), game('d', 'Discord', { kind: 'app' }),
  ]);
  let v = view(list, 'all', '', '');
  assert.deepEqual(v.counts, { all: 4, game: 3, app: 1 });
  assert.deepEqual(v.chips.map((c) => [c.label, c.n, c.on]), [['Все жанры', 3, true], ['Шутеры', 2, false], ['RPG', 1, false], ['Гонки', 1, false]]);
  // A genre keeps apps out of "Все" but not out of the apps' count.
  v = view(list, 'all', '', 'shooter');
  assert.deepEqual(ids(v.shown), ['a', 'b']);
  assert.deepEqual(v.counts, { all: 2, game: 2, app: 1 });
  assert.ok(v.chips.find((c) => c.id === 'shooter').on);
  assert.deepEqual(ids(view(list, 'app', '', 'shooter').shown), ['d'], 'no genre filter on the apps tab');
  assert.equal(view(list, 'app', '', '').chips, null, 'no chips on the apps tab');
  // The chosen genre keeps its chip when the search leaves none of its games.
  v = view(list, 'all', 'gamma', 'shooter');
  assert.deepEqual(v.chips.map((c) => [c.id, c.n]), [['', 1], ['shooter', 0], ['racing', 1]]);
  assert.deepEqual(ids(view(list, 'game', '', '').shown), ['a', 'b', 'c']);
  assert.equal(view(load([game('x', 'X')]), 'all', '', '').chips, null, 'no genre anywhere: no chips');
});

test('launchers: present ones count their entries with the plural rule', () => {
  const make = (n) => Array.from({ length: n }, (_, i) => game('g' + i, 'G' + i, { store: 'steam' }));
  for (const [n, want] of [[0, '0 игр'], [1, '1 игра'], [3, '3 игры'], [11, '11 игр'], [21, '21 игра']]) {
    const list = load(make(n), [], [{ id: 'steam', name: 'Steam', games: n, procs: [], running: false }]);
    const c = launcherChips(list);
    assert.equal(c[0].text, want, String(n));
    assert.equal(c[1].text, 'не установлен');
    assert.equal(c.length, LAUNCHERS.length);
    assert.equal(stored(list), n);
  }
});

test('marks: the query in the name, any case', () => {
  assert.deepEqual(marks('Counter-Strike 2', ' strike '), [['Counter-', false], ['Strike', true], [' 2', false]]);
  assert.deepEqual(marks('aXa', 'a'), [['a', true], ['X', false], ['a', true]]);
  assert.deepEqual(marks('Dota', ''), [['Dota', false]]);
  assert.deepEqual(marks('<b>', '<'), [['<', true], ['b>', false]]);
});

test('bestRegion and vsDirect', () => {
  const g = { id: 'g', regions: [{ id: 'a', ping: 0, ours: 0 }, { id: 'b', ping: 50, ours: 48 }, { id: 'c', ping: 40, ours: 39 }] };
  L.est = {};
  assert.equal(bestRegion(g).id, 'c', 'the lowest ping; none counts as the highest');
  L.est = { g: { best: 'b' } };
  assert.equal(bestRegion(g).id, 'b', 'the estimate names it');
  L.est = { g: { best: 'zz' } };
  assert.equal(bestRegion(g).id, 'c', 'a best region the game lacks is passed over');
  assert.equal(bestRegion({ id: 'n', regions: [] }), null);
  for (const [ours, direct, want] of [[40, 45, 'вместо 45'], [41, 45, '· напрямую 45'], [50, 45, '· напрямую 45'], [186, 200, 'вместо 200'], [187, 200, '· напрямую 200'], [40, 0, 'вместо —']]) {
    assert.equal(vsDirect(ours, direct), want, `${ours}/${direct}`);
  }
});
