// The controllers against a fake program bound the way the window shell
// binds it (window.desktop.App, failures as "code|message"): the Play
// screen's choices and forecasts, a session's start, live poll and stop,
// and the main screen's sync.
import { test, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { gamesView, cs2Estimate, startView, liveView, sample, liveEvent, summaryView, regionEstimate, estimateView } from '../page/fixtures/live.mjs';

// The fake program: plan[name] answers with a value, a promise or by
// throwing; every call is recorded.
const plan = {};
const calls = [];
globalThis.desktop = {
  App: new Proxy({}, {
    get(_, name) {
      if (typeof name !== 'string') return undefined;
      return async (...args) => {
        calls.push([name, ...args]);
        const p = plan[name];
        return typeof p === 'function' ? p(...args) : p ?? null;
      };
    },
  }),
};
const failWith = (text) => () => { throw new Error(text); };
const callsOf = (name) => calls.filter((c) => c[0] === name).map((c) => c.slice(1));

const { S, L, GAMES, on } = await import('../../js/lib/store.js');
const { liveCatalog, currentRegion } = await import('../../js/lib/catalog.js');
const play = await import('../../js/lib/ctl/play.js');
const live = await import('../../js/lib/ctl/live.js');
const mainCtl = await import('../../js/lib/ctl/main.js');

// What the controllers told the views, in order.
let told = [];
for (const name of ['toast', 'unauthorized', 'show', 'start', 'home', 'game', 'region', 'estimate', 'session', 'live', 'summary', 'ended', 'main', 'stopping']) {
  on(name, (...args) => told.push([name, ...args]));
}
const toldOf = (name) => told.filter((t) => t[0] === name).map((t) => t.slice(1));
const toasts = () => toldOf('toast').map((t) => t[0]);

const flush = () => new Promise((r) => setImmediate(r));
function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

beforeEach(() => {
  clearInterval(L.runPoll);
  Object.assign(S, { game: '', region: 'auto', screen: 'home', boosted: false, failing: false, liveRegion: '', liveServer: '', liveServerKey: '', edgeId: '', edgeCity: '', adaptive: 0, with: new Set() });
  Object.assign(L, { est: {}, estErr: undefined, vpnWarned: false, starting: false, start: null, runPoll: null, net: null, settings: { regions: { cs2: 'eu-waw' } } });
  for (const k of Object.keys(plan)) delete plan[k];
  calls.length = 0;
  liveCatalog(structuredClone(gamesView));
  told = [];
});

afterEach(() => {
  clearInterval(L.runPoll);
  mock.timers.reset();
});

test('the match server: stored per game, restored on return, refused during a session', () => {
  assert.equal(S.game, 'cs2');
  assert.equal(S.region, 'eu-waw', 'the stored region of the first game');
  play.selectGame('dota2');
  assert.equal(S.region, 'auto', 'a game without a stored region plays on auto');
  assert.deepEqual(told.map((t) => t[0]), ['game', 'show'], 'drawn, then shown');
  assert.deepEqual(toldOf('show'), [['home']]);
  assert.deepEqual(callsOf('SetLastGame'), [['dota2']]);
  assert.deepEqual(callsOf('Estimate'), [['dota2', false]]);

  play.selectGame('cs2');
  play.pickServer('eu-sto');
  assert.deepEqual(callsOf('SetRegion'), [['cs2', 'eu-sto']]);
  assert.equal(L.settings.regions.cs2, 'eu-sto');
  assert.equal(toldOf('region').length, 1);
  play.selectGame('dota2');
  play.selectGame('cs2');
  assert.equal(S.region, 'eu-sto', 'the choice is back with its game');
  play.pickServer('auto');
  assert.equal(L.settings.regions.cs2, undefined, 'auto is not stored');
  play.selectGame('dota2');
  play.selectGame('cs2');
  assert.equal(S.region, 'auto');

  // The same game again only shows the screen.
  told = [];
  play.selectGame('cs2');
  assert.deepEqual(told, [['show', 'home']]);

  // During a session nothing changes, and the notice names the game as text.
  GAMES.cs2.name = '<img src=x onerror=alert(1)>';
  S.boosted = true;
  calls.length = 0;
  told = [];
  play.pickServer('eu-sto');
  play.selectGame('dota2');
  assert.equal(S.region, 'auto');
  assert.equal(S.game, 'cs2');
  assert.deepEqual(calls, []);
  assert.deepEqual(toasts(), ['Сервер меняется между матчами', 'Сейчас ускоряется <bdi>&lt;img src=x onerror=alert(1)&gt;</bdi>. Завершите матч, чтобы сменить игру.']);
});

test('the region a session plays in: the session\'s, then the server the game moved to, then the choice again', async () => {
  mock.timers.enable({ apis: ['setInterval', 'setTimeout'] });
  play.pickServer('auto');
  L.est.cs2 = cs2Estimate;
  await play.liveEstimate('cs2', false);
  assert.equal(currentRegion().id, 'eu-sto', 'auto plays on the best');
  live.enterSession(startView({ region: 'eu-waw', regionName: 'Европа — Варшава' }));
  assert.equal(currentRegion().id, 'eu-waw', 'the session\'s region, whatever the choice');
  plan.Live = liveView({ server: { region: 'eu-fra', name: 'Франкфурт', exit: 'fra1', exitCity: 'Франкфурт' } });
  mock.timers.tick(1000);
  await flush();
  assert.equal(currentRegion().id, 'eu-fra');
  assert.equal(currentRegion().exit, 'Франкфурт');
  const ch = toldOf('live')[0][0];
  assert.equal(ch.label, 'Сервер игры · Франкфурт');
  assert.ok(ch.route && ch.servers && ch.map);
  plan.Stop = null;
  await live.stopSession();
  assert.equal(currentRegion().id, 'eu-sto', 'after the session: the choice again');
});

test('a forecast that fails is kept for the chosen game only, and cleared by the next answer', async () => {
  const cases = [
    // [name, game, boosted, error, kept, drawn]
    ['the chosen game', 'cs2', false, 'error|сервер не ответил', 'сервер не ответил', true],
    ['a failure without a message', 'cs2', false, 'timeout|', 'нет ответа', true],
    ['another game', 'dota2', false, 'error|сервер не ответил', undefined, false],
    ['during a session', 'cs2', true, 'error|сервер не ответил', undefined, false],
    ['a lost sign-in', 'cs2', false, 'unauthorized|вход устарел', undefined, false],
  ];
  for (const [name, id, boosted, error, kept, drawn] of cases) {
    L.est = {};
    L.estErr = undefined;
    S.boosted = boosted;
    told = [];
    plan.Estimate = failWith(error);
    assert.equal(await play.liveEstimate(id, true), null, name);
    assert.equal(L.estErr && L.estErr[id], kept, name);
    assert.equal(toldOf('home').length, drawn ? 1 : 0, name);
    assert.equal(toldOf('unauthorized').length, error.startsWith('unauthorized') ? 1 : 0, name);
    assert.deepEqual(toldOf('estimate'), [], name + ': no forecast told');
    assert.equal(L.est[id], undefined, name);
  }
  S.boosted = false;
  plan.Estimate = failWith('error|сервер не ответил');
  await play.liveEstimate('cs2', true);
  plan.Estimate = cs2Estimate;
  told = [];
  await play.liveEstimate('cs2', true);
  assert.equal(L.estErr.cs2, undefined, 'cleared');
  assert.deepEqual(toldOf('estimate'), [['cs2']]);
  assert.equal(GAMES.cs2.regions[0].ours, 44, 'the regions take the answer');
  assert.equal(await play.liveEstimate('nosuch', true), null);
  assert.equal(callsOf('Estimate').filter((a) => a[0] === 'nosuch').length, 0, 'an unknown game is not asked for');

  // Another VPN answering is told once, however many forecasts say so.
  plan.Estimate = estimateView('cs2', [regionEstimate('eu-sto', 'Европа — Стокгольм', { via: 1, direct: 1 })], { intercepted: true });
  told = [];
  await play.liveEstimate('cs2', true);
  await play.liveEstimate('cs2', true);
  assert.equal(toasts().length, 1);
  assert.equal(GAMES.cs2.vpn, true);
});

test('a start: its arguments, one at a time, and its failures told as text', async () => {
  S.with.add('discord');
  plan.Start = deferred().promise;
  const first = live.claimStart();
  assert.equal(first.g.id, 'cs2');
  assert.equal(first.r.id, 'eu-waw');
  assert.equal(live.claimStart(), null, 'a second start waits for the first');
  live.requestStart(first.g);
  assert.deepEqual(callsOf('Start'), [['cs2', 'eu-waw', ['discord']]]);

  const cases = [
    ['a failure', failWith('error|<img src=x onerror=alert(1)>'), ['&lt;img src=x onerror=alert(1)&gt;'], 0],
    ['a failure without a message', failWith('error|'), ['Не удалось начать ускорение'], 0],
    ['a lost sign-in', failWith('unauthorized|вход устарел'), [], 1],
    ['no session record', null, ['Не удалось начать ускорение'], 0],
    ['not a record', 'started', ['Не удалось начать ускорение'], 0],
  ];
  for (const [name, answer, said, lost] of cases) {
    L.starting = false;
    told = [];
    plan.Start = answer;
    const c = live.claimStart();
    assert.equal(await live.requestStart(c.g), null, name);
    assert.equal(L.starting, false, name + ': the claim is given back');
    assert.deepEqual(toasts(), said, name);
    assert.equal(toldOf('unauthorized').length, lost, name);
  }
  S.boosted = true;
  told = [];
  assert.equal(live.claimStart(), null);
  assert.deepEqual(told, [['show', 'boost']], 'a running session is shown instead');
});

test('the live poll: one call at a time, and no answer taken in after its session left', async () => {
  mock.timers.enable({ apis: ['setInterval', 'setTimeout'] });
  live.enterSession(startView());
  assert.equal(S.boosted, true);
  assert.deepEqual(toldOf('show'), [['boost']]);
  const late = deferred();
  plan.Live = () => late.promise;
  mock.timers.tick(1000);
  mock.timers.tick(1000);
  await flush();
  assert.equal(callsOf('Live').length, 1, 'a hanging answer stacks no calls');

  // Stopped while the answer hangs: the answer changes nothing.
  plan.Stop = summaryView();
  await live.stopSession();
  assert.equal(S.boosted, false);
  assert.deepEqual(toldOf('stopping'), [[true], [false]]);
  assert.equal(toldOf('summary').length, 1);
  assert.equal(toldOf('summary')[0][0].sum.avg_o, 44.2);
  assert.deepEqual(toldOf('show').at(-1), ['summary']);
  told = [];
  const now = Date.now();
  late.resolve(liveView({ samples: [sample(now, 30, 50)], events: [liveEvent(now, 'warn', 'late')], edge: 'waw1', edgeCity: 'Варшава' }));
  await flush();
  assert.deepEqual(told, []);
  assert.equal(S.samples.length, 0);
  assert.equal(S.edgeId, 'ams1');
  mock.timers.tick(5000);
  await flush();
  assert.equal(callsOf('Live').length, 1, 'no poll after the stop');

  // A new session started before the old answer came: the old answer is not
  // the new session's.
  live.enterSession(startView());
  const old = deferred();
  plan.Live = () => old.promise;
  mock.timers.tick(1000);
  await flush();
  live.endSession(null);
  live.enterSession(startView({ edge: 'waw1', edgeCity: 'Варшава' }));
  told = [];
  old.resolve(liveView({ samples: [sample(Date.now(), 30, 50)], edge: 'fra1', edgeCity: 'Франкфурт' }));
  await flush();
  assert.deepEqual(toldOf('live'), []);
  assert.equal(S.samples.length, 0);
  assert.equal(S.edgeId, 'waw1');

  // The new session's own answers are taken in.
  plan.Live = liveView({ samples: [sample(Date.now(), 30, 50)], state: 'failing' });
  mock.timers.tick(1000);
  await flush();
  assert.equal(S.samples.length, 1);
  const ch = toldOf('live')[0][0];
  assert.ok(ch.numbers && ch.pill && ch.route);
  assert.equal(S.failing, true);
  assert.equal(S.marks.length, 1);
});

test('a session the program ended: the page ends it and tells why', async () => {
  const cases = [
    // [ended, notice, sign-in lost, started again]
    ['readdressed', 'Сервер Velmo перезапустился: включаем ускорение заново', 0, 1],
    ['account_blocked', 'Аккаунт заблокирован. Напишите в поддержку', 0, 0],
    ['unauthorized', 'Вход устарел: войдите снова, ускорение остановлено', 1, 0],
    ['', 'Ускорение остановлено', 0, 0],
  ];
  for (const [ended, notice, lost, again] of cases) {
    mock.timers.reset();
    mock.timers.enable({ apis: ['setInterval', 'setTimeout'] });
    live.enterSession(startView());
    told = [];
    calls.length = 0;
    plan.Live = liveView({ running: false, ended });
    mock.timers.tick(1000);
    await flush();
    assert.equal(S.boosted, false, ended);
    assert.deepEqual(toasts(), [notice], ended);
    assert.equal(toldOf('summary').length, 1, ended);
    assert.equal(toldOf('summary')[0][0].sum, null, ended + ': the page\'s own figures');
    assert.equal(toldOf('unauthorized').length, lost, ended);
    // Started again at once: the program's start waits for the end itself.
    assert.equal(toldOf('start').length, again, ended);
    mock.timers.tick(5000);
    await flush();
    // Without a reason the page looks once more before it tells the end.
    assert.equal(callsOf('Live').length, ended ? 1 : 2, ended + ': the poll stopped');
    assert.deepEqual(callsOf('MainState').length, 1, ended + ': the main screen asked again');
    assert.deepEqual(callsOf('Estimate'), [['cs2', true]], ended + ': a fresh forecast after the session');
  }
});

test('the main screen\'s sync: an answer read before a later change is not drawn, notices are told once', async () => {
  const { MAIN, CX, sync, refresh } = mainCtl;
  const mv = (entries, extra = {}) => ({ on: false, entries, ...extra });
  const entry = (id, on = true) => ({ id, name: id, kind: 'app', on, route: '' });
  sync(mv([entry('discord')]), true);
  told = [];

  // A poll whose call began before an operation's answer was taken in.
  const slow = deferred();
  plan.MainState = () => slow.promise;
  const polled = refresh();
  sync(mv([entry('discord'), entry('telegram')]), true, true);
  assert.deepEqual([...toldOf('main')[0][0].fresh], ['telegram'], 'only the new card enters');
  told = [];
  slow.resolve(mv([entry('discord')], { moved: [{ id: 'cs2', name: 'Counter-Strike 2' }] }));
  await polled;
  assert.deepEqual(toldOf('main'), [], 'the older answer is not drawn');
  assert.deepEqual(CX.list.map((e) => e.id), ['discord', 'telegram']);
  assert.equal(toasts().length, 1, 'its one-shot notice is still told');

  // While a change is pending no poll answer is taken in.
  plan.MainState = mv([]);
  MAIN.pending = true;
  await refresh();
  MAIN.pending = false;
  assert.deepEqual(CX.list.map((e) => e.id), ['discord', 'telegram']);

  // The same cards again redraw only the figures; a new last session says so.
  told = [];
  plan.MainState = mv([entry('discord'), entry('telegram')], { last: { at: 5 } });
  await refresh();
  assert.deepEqual(toldOf('main'), [[{ drawn: false, fresh: null, last: true }]]);

  // An end and a failure: told once each, outside text escaped, a lost
  // sign-in leads to the gate.
  told = [];
  plan.MainState = mv([entry('discord')], { ended: 'account_blocked', error: '<b>x</b>' });
  await refresh();
  await refresh();
  assert.deepEqual(toasts(), ['&lt;b&gt;x&lt;/b&gt;', 'Аккаунт заблокирован. Напишите в поддержку', '&lt;b&gt;x&lt;/b&gt;']);
  told = [];
  plan.MainState = mv([], { ended: 'unauthorized', error: 'вход устарел', error_code: 'unauthorized' });
  await refresh();
  assert.deepEqual(toasts(), ['Вход устарел: войдите снова, ускорение остановлено']);
  assert.equal(toldOf('unauthorized').length, 1);
  told = [];
  plan.MainState = failWith('unauthorized|вход устарел');
  assert.equal(await refresh(), CX.mv, 'a failed poll keeps the last answer');
  assert.deepEqual(toldOf('unauthorized'), [[]]);

  // An operation's answer carries the notices as well (the program gave them
  // to it and to no poll), and so does a poll dropped while a change waits.
  MAIN.ended = '';
  told = [];
  sync(mv([entry('discord')], { ended: 'account_blocked', error: 'нет <i>связи</i>', error_code: 'error' }), true);
  assert.deepEqual(toasts(), ['нет &lt;i&gt;связи&lt;/i&gt;', 'Аккаунт заблокирован. Напишите в поддержку']);
  told = [];
  MAIN.ended = '';
  plan.MainState = mv([], { ended: 'edge_gone', moved: ['CS2'] });
  MAIN.pending = true;
  await refresh();
  MAIN.pending = false;
  assert.deepEqual(CX.list.map((e) => e.id), ['discord'], 'not drawn');
  assert.equal(toasts().length, 2, 'its moved games and its end are told');
  assert.equal(toasts()[1], 'Ускорение остановлено');
});
