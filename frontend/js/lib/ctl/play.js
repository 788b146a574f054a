// The Play screen's choices and what the program measures for them: the
// chosen game, its match server and the apps taken along, the forecasts,
// the game's own server list and the games running on the computer. The
// state lives in the store; the views redraw on its signals.
import { call, set } from '../../api.js';
import { S, L, GAMES, APPS, UNRULED, emit } from '../store.js';
import { escName } from '../format.js';
import { authGone } from '../uierror.js';
import { regionFrom, nodeName, liveRegionOf, rememberRegion, chosenGame, currentRegion, liveCatalog } from '../catalog.js';
import { pingOf, bestRegion } from '../play.js';

// bestOf gives a game's best region by its last forecast.
export const bestOf = (g) => bestRegion(g.regions || [], L.est[g.id] && L.est[g.id].best);

// takeGames rebuilds the catalogue model from a games view.
export function takeGames(view) {
  emit('learned', liveCatalog(view));
}

// openLearn asks for the learn dialog, preset by {kind, game, launcher}.
export const openLearn = (preset) => emit('learn', preset || {});

// selectGame chooses the game of the Play screen and shows the screen.
export function selectGame(id) {
  const g = GAMES[id];
  if (!g) return;
  if (id === S.game) {
    emit('show', 'home');
    return;
  }
  if (S.boosted || L.starting) {
    // The game a session runs (or is being started) for stays the chosen one.
    const cur = chosenGame();
    const name = escName(cur ? cur.name : '');
    emit('toast', S.boosted ? 'Сейчас ускоряется ' + name + '. Завершите матч, чтобы сменить игру.' : 'Запускаем ускорение ' + name + '. Сменить игру можно после матча.');
    return;
  }
  S.game = id;
  S.region = liveRegionOf(id);
  emit('game');
  emit('show', 'home');
  set('SetLastGame', id);
  liveEstimate(id, false);
}

// pickServer chooses the match server of the chosen game.
export function pickServer(id) {
  const g = chosenGame();
  if (!g) return;
  if (S.boosted) {
    emit('toast', 'Сервер меняется между матчами');
    return;
  }
  S.region = id;
  emit('region');
  set('SetRegion', g.id, id);
  rememberRegion(g.id, id);
  const r = currentRegion(g);
  const ms = r ? Math.round(pingOf(r)) : 0;
  const city = '<b>' + escName(r ? r.name : '—') + '</b>';
  const msPart = ms ? ', ' + ms + ' мс' : '';
  if (id === 'auto') {
    emit('toast', 'Авто: путь готов к каждому серверу, игра выберет сама' + (ms ? '. Лучший сейчас ' + city + ', ' + ms + ' мс' : ''));
  } else if (g.ownSetting) {
    const tail = g.inSetting.has(id)
      ? 'Записали город в настройки игры' + (g.running ? ': <b>перезапустите её</b> — игра читает их при запуске' : '')
      : 'Этот город игра выбирает сама';
    emit('toast', 'Сервер матча: ' + city + msPart + '. ' + tail);
  } else {
    emit('toast', 'Сервер матча: ' + city + msPart + '. Другие серверы ' + (g.owner ? escName(g.owner) : 'игры') + ' закроем на время матча');
  }
}

// autoRegion puts the chosen game back on "auto" (the settings' match-server
// control does it).
export function autoRegion() {
  S.region = 'auto';
  if (S.game) {
    rememberRegion(S.game, 'auto');
    set('SetRegion', S.game, 'auto');
  }
  emit('region');
}

// toggleApp takes an app along with the game or leaves it.
export function toggleApp(id) {
  const a = APPS[id];
  if (!a) return;
  if (S.boosted) {
    emit('toast', 'Набор приложений меняется между матчами');
    return;
  }
  if (id === S.game) {
    emit('toast', escName(a.name) + ' уже ускоряется отдельно');
    return;
  }
  const on = !S.with.has(id);
  if (on) {
    S.with.add(id);
    liveAppEstimate(id);
  } else S.with.delete(id);
  emit('with');
  emit('toast', escName(a.name) + (on ? ' будет ускоряться вместе с игрой, через свой выход' : ' больше не ускоряется'));
}

// liveAppEstimate asks for an app's own route; a failure keeps what it had.
export async function liveAppEstimate(id) {
  let v;
  try {
    v = await call('Estimate', id, false);
  } catch {
    return;
  }
  const a = APPS[id];
  const r = v && Array.isArray(v.regions) ? v.regions[0] : null;
  if (!a || !r) return;
  if (r.exit) {
    a.exit = nodeName(r.exit, r.exit_city);
    a.exitId = r.exit;
  }
  a.ours = r.via > 0 ? Math.round(r.via) : 0;
  a.direct = r.direct > 0 ? Math.round(r.direct) : 0;
  emit('app', id);
}

async function liveGameServers(id) {
  let v;
  try {
    v = await call('GameServers', id);
  } catch {
    return;
  }
  const g = GAMES[id];
  if (!g) return;
  g.pods = v && Array.isArray(v.list) && v.list.length ? v : null;
  if (id === S.game && !S.boosted) emit('servers');
}

// liveEstimate asks for a game's forecast (and its own server list) and
// tells who shows it. A failure is kept per game for the Play screen's
// route line; a lost sign-in opens the gate.
export async function liveEstimate(id, fresh) {
  if (!id || !GAMES[id]) return null;
  liveGameServers(id);
  let v;
  try {
    v = await call('Estimate', id, fresh);
  } catch (e) {
    if (id === S.game && !S.boosted && !authGone(e)) {
      if (!L.estErr) L.estErr = {};
      L.estErr[id] = e && e.msg ? e.msg : 'нет ответа';
      emit('home');
    }
    return null;
  }
  const g = GAMES[id];
  if (!v || !g) return v;
  L.est[id] = v;
  if (L.estErr) delete L.estErr[id];
  g.vpn = !!v.intercepted;
  if (v.intercepted && !L.vpnWarned) {
    L.vpnWarned = true;
    emit('toast', 'Другой VPN или ускоритель (например, OpenVPN) отвечает вместо серверов игр. <b>Выключите его</b>: иначе замеры неверны, а игра может идти мимо Velmo', 8000);
  }
  const by = new Map((v.regions || []).map((r) => [r.id, r]));
  g.regions = g.regions.map((r) => regionFrom(by.get(r.id) || { id: r.id, name: r.full }, g.owner));
  emit('estimate', id);
  return v;
}

// liveRunning follows the games that run on the computer: a game that
// starts is chosen, a catalogue game without rules is offered for learning.
export async function liveRunning() {
  let ids;
  try {
    ids = await call('Running');
  } catch {
    return null;
  }
  if (S.boosted) return ids;
  const on = new Set(Array.isArray(ids) ? ids : []);
  let started = null;
  let changed = false; // the Play screen is drawn again only when a game started or ended
  for (const g of Object.values(GAMES)) {
    const now = on.has(g.id);
    if (now && !g.running && !g.app) started = g;
    if (g.running !== now) changed = true;
    g.running = now;
    if (APPS[g.id]) APPS[g.id].running = now;
  }
  let unruled = null;
  for (const u of Object.values(UNRULED)) {
    if (!u.catalog) continue;
    const now = on.has(u.id);
    if (now && !u.running) unruled = u;
    u.running = now;
  }
  if (started && started.id !== S.game && !L.starting) {
    selectGame(started.id);
    emit('toast', 'Нашли запущенную игру: <b>' + escName(started.name) + '</b>');
  } else if (unruled) emit('unruled', unruled);
  else if (changed && S.screen === 'home') emit('home');
  return ids;
}
