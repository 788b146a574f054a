import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { S, L, GAMES, APPS, UNRULED, LAUNCHERS, clear } from '../../js/lib/state.js';
import { liveCatalog, nodeName, regionCity, shortOf, regionFrom, rememberRegion, liveRegionOf } from '../../js/lib/catalog.js';

beforeEach(() => {
  L.net = null; L.games = null; L.est = {}; L.settings = null; clear(L.names);
  S.game = ''; S.region = 'auto'; S.with = new Set();
});

test('regionCity takes the city of a display name', () => {
  for (const [name, want] of [['Европа — Стокгольм', 'Стокгольм'], ['Европа — Франкфурт, DE-2', 'Франкфурт'],
    ['Азия — Токио — запасной', 'запасной'], ['Москва', 'Москва'], ['Европа —', 'Европа —'], ['Европа — ', 'Европа —'], ['Европа — , DE', 'Европа —'], ['', ''],
    ['Европа — Франкфурт, Германия', 'Франкфурт'], ['  Москва ', 'Москва']]) {
    assert.equal(regionCity(name), want, name);
  }
});

test('nodeName tells apart nodes of one city', () => {
  L.net = { nodes: [{ id: 'msk1', city: 'Москва' }, { id: 'msk2', city: 'Москва' }, { id: 'ams', city: 'Амстердам' }, { id: 'spb7', city: 'Петербург' }] };
  assert.equal(nodeName('msk1', 'Москва'), 'Москва-1');
  assert.equal(nodeName('msk2', 'Москва'), 'Москва-2');
  assert.equal(nodeName('spb7', 'Петербург'), 'Петербург');
  assert.equal(nodeName('ams', 'Амстердам'), 'Амстердам');
  assert.equal(nodeName('msk2'), 'Москва-2', 'the city is remembered');
  assert.equal(nodeName('zz9'), 'zz9', 'an id never seen with a city');
  assert.equal(nodeName(''), '—');
  // Without nodes the edges of the view count.
  L.net = { nodes: [], edges: [{ id: 'f1', city: 'Франкфурт' }, { id: 'f2', city: 'Франкфурт' }] };
  assert.equal(nodeName('f2', 'Франкфурт'), 'Франкфурт-2');
});

test('shortOf gives initials or the first letters', () => {
  assert.equal(shortOf('Counter Strike 2'), 'CS2');
  assert.equal(shortOf('one two three four five'), 'OTTF');
  assert.equal(shortOf('dota'), 'DOTA');
  assert.equal(shortOf('Valorant'), 'VALOR');
  assert.equal(shortOf('  '), '');
});

test('regionFrom builds a region record from an estimate', () => {
  const r = regionFrom({
    id: 'eu', name: 'Европа — Стокгольм', via: 31.6, direct: 48.4, direct_loss: 1.26, direct_jitter: 3, via_jitter: 1,
    edge: 'sto1', edge_city: 'Стокгольм', exit: 'sto2', exit_city: 'Стокгольм', links: [10.4, 20.6], ping: 30.5,
    transit: { region: 'x', city: 'Хельсинки', backbone_ms: 12.4, own_ms: 7.6 },
  }, 'Valve');
  assert.equal(r.name, 'Стокгольм');
  assert.equal(r.pop, 'Valve · Стокгольм');
  assert.deepEqual([r.direct, r.ours, r.loss, r.ping], [48, 32, 1.3, 31]);
  assert.deepEqual(r.seg, [10, 0, 21]);
  assert.deepEqual(r.transit, { city: 'Хельсинки', backbone: 12, own: 8 });
  assert.equal(r.exit, 'Стокгольм');
  const bare = regionFrom({ id: 'us', name: 'США — Даллас', direct: null, via: -1, links: [1, 2, 3, 4] });
  assert.deepEqual([bare.direct, bare.ours, bare.exit, bare.pop, bare.err], [0, 0, '', 'Сервер игры · Даллас', '']);
  assert.deepEqual(bare.seg, [1, 2, 3]);
});

const VIEW = {
  games: [
    { id: 'cs2', kind: 'game', name: 'Counter-Strike 2', short: 'CS2', hue: '#F5A623', owner: 'Valve', procs: ['cs2.exe'],
      regions: [{ id: 'eu', name: 'Европа — Стокгольм', in_setting: true }, { id: 'ru', name: 'Россия — Москва' }], installed: true, learned: true },
    { id: 'dota', kind: 'game', name: 'Dota 2', short: 'D2', owner: 'Valve', regions: [{ id: 'eu', name: 'Европа — Стокгольм' }], running: true },
    { id: 'lol', kind: 'game', name: 'League', short: 'LOL', owner: '', regions: [] },
    { id: 'discord', kind: 'app', name: 'Discord', short: 'DS', procs: ['Discord.exe'], regions: [] },
    { id: 'steamapp', kind: 'app', name: 'steam app', short: 'ST', procs: null, regions: [] },
    { id: 'apex', kind: 'game', name: 'Apex', catalog: true, procs: ['r5apex.exe'], installed: true, regions: [] },
  ],
  unruled: [{ name: 'Some Local Game', store: 'steam', exe: 'slg.exe' }, { name: 'Other', store: 'epic' }],
  launchers: [{ id: 'steam', name: 'Steam', procs: ['steam.exe'], running: true, app: 'steamapp' }, { id: 'gog', name: 'GOG Galaxy', procs: [] }],
  last_game: 'cs2',
};

test('liveCatalog fills the model from the games view', () => {
  S.with = new Set(['discord', 'gone']);
  const learned = liveCatalog(VIEW);
  assert.equal(learned, 1);
  assert.deepEqual(Object.keys(GAMES), ['cs2', 'dota', 'lol', 'discord', 'steamapp']);
  assert.deepEqual(Object.keys(APPS), ['discord', 'steamapp']);
  assert.equal(GAMES.cs2.meta, 'Серверы Valve · 2 региона');
  assert.equal(GAMES.dota.meta, 'Серверы Valve · 1 регион');
  assert.equal(GAMES.lol.meta, 'Изучена по трафику');
  assert.equal(GAMES.discord.meta, 'Приложение отдельно от игр');
  assert.deepEqual([...GAMES.cs2.inSetting], ['eu']);
  assert.equal(GAMES.cs2.regions[0].name, 'Стокгольм');
  assert.equal(GAMES.steamapp.name, 'Steam', 'a launcher names its app');
  assert.deepEqual([APPS.discord.kind, APPS.steamapp.kind, APPS.steamapp.proc, APPS.steamapp.running], ['голос и чат', 'лаунчер', 'steam.exe', true]);
  assert.deepEqual(Object.keys(UNRULED), ['apex', 'u0', 'u1']);
  assert.deepEqual([UNRULED.u0.short, UNRULED.u0.proc, UNRULED.u1.proc, UNRULED.u1.hue], ['SLG', 'slg.exe', 'Other', '#C8703A']);
  assert.deepEqual(LAUNCHERS.filter((l) => l.present).map((l) => l.id), ['steam', 'gog']);
  assert.deepEqual([...S.with], ['discord']);
  assert.equal(S.game, 'dota', 'the running game is chosen first');
});

test('pickGame falls back to the last game, the installed and the first', () => {
  const base = VIEW.games.map((g) => ({ ...g, running: false }));
  liveCatalog({ ...VIEW, games: base });
  assert.equal(S.game, 'cs2', 'the last game');
  S.game = '';
  liveCatalog({ ...VIEW, games: base.map((g) => (g.id === 'cs2' ? { ...g, installed: false } : g)), last_game: 'apex' });
  assert.equal(S.game, 'cs2', 'no game installed: the first game');
  S.game = '';
  liveCatalog({ ...VIEW, games: base, last_game: '' });
  assert.equal(S.game, 'cs2', 'the first installed');
  S.game = '';
  liveCatalog({ games: [VIEW.games[3]], unruled: [], launchers: [] });
  assert.equal(S.game, '', 'apps are never chosen');
});

test('the chosen region follows the settings and what was chosen', () => {
  L.settings = { regions: { dota: 'eu' } };
  liveCatalog(VIEW);
  assert.deepEqual([S.game, S.region], ['dota', 'eu']);
  rememberRegion('cs2', 'ru');
  rememberRegion('dota', 'auto');
  assert.equal(liveRegionOf('cs2'), 'ru');
  assert.equal(liveRegionOf('dota'), 'auto');
  // A rebuild keeps a chosen game that is still there.
  S.game = 'cs2'; S.region = 'ru';
  liveCatalog(VIEW);
  assert.deepEqual([S.game, S.region], ['cs2', 'ru']);
});

test('regions take the last estimate of their game', () => {
  L.est.cs2 = { game: 'cs2', regions: [{ id: 'eu', name: 'Европа — Стокгольм', via: 20.2, ping: 20.2, direct: 40 }] };
  liveCatalog(VIEW);
  assert.deepEqual([GAMES.cs2.regions[0].ours, GAMES.cs2.regions[0].direct, GAMES.cs2.regions[1].ours], [20, 40, 0]);
});
