// The learn dialog: choose the program to listen to, follow the learning in
// the program (listening, sending, measuring) and show what was found.
import { $, h, isOpen, isolated, setIsolated } from '../shell/dom.js';
import { call, set } from '../api.js';
import { toast } from '../shell/toast.js';
import { bar, fill } from '../shell/anim.js';
import { takeGames, selectGame, liveAppEstimate } from '../lib/ctl/play.js';
import { show } from '../shell/nav.js';
import { liveStart } from '../shell/launch.js';
import { S, L, GAMES, APPS, UNRULED, on, emit } from '../lib/store.js';
import { nodeName } from '../lib/catalog.js';
import * as T from '../lib/learn.js';
import { authGone } from '../lib/uierror.js';

const LIST_MS = 4000;
const POLL_MS = 500;
const BOOST_MS = 1400;

// LL: the dialog's state.
export const LL = {
  mode: 'game', procs: [], poll: 0, list: 0, state: '', name: '', game: null, launcher: null,
};

let gen = 0; // bumped whenever the polls stop, so late answers are dropped
let listBusy = false;
let pollBusy = false;

const box = () => $('#learn');
const opened = () => isOpen(box());

function stopPolls() {
  clearInterval(LL.poll);
  clearInterval(LL.list);
  LL.poll = 0;
  LL.list = 0;
  gen++;
}

function frame() {
  const el = box();
  if (el.firstChild) return;
  const close = h('button', { class: 'lclose', type: 'button', 'aria-label': 'Закрыть', title: 'Закрыть' });
  close.innerHTML = '<svg viewBox="0 0 12 12" aria-hidden="true"><path d="M1.5 1.5l9 9M10.5 1.5l-9 9"/></svg>';
  close.addEventListener('click', () => closeLearn());
  el.append(h('div', { class: 'lbox', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'learnTitle' },
    close,
    h('small', { class: 'lkind', id: 'learnKind' }),
    h('h2', { class: 'gt', id: 'learnTitle' }),
    h('div', { class: 'lsteps', id: 'learnSteps' }, h('i'), h('i'), h('i'), h('i')),
    h('div', { class: 'lbody', id: 'learnBody' })));
  el.addEventListener('click', (e) => {
    if (e.target === el) closeLearn();
  });
}

const head = (kind, title) => {
  $('#learnKind').textContent = kind;
  setIsolated('#learnTitle', title, [title]);
};

function stepTo(n) {
  const bars = $('#learnSteps').children;
  for (let i = 0; i < bars.length; i++) bars[i].classList.toggle('on', i <= n);
  $('#learnSteps').dataset.step = String(n);
}

const body = (...kids) => $('#learnBody').replaceChildren(...kids);

// closeLearn stops the polls and cancels a learning still under way.
export function closeLearn() {
  const el = box();
  if (!el || el.hidden) return;
  stopPolls();
  el.hidden = true;
  if (LL.state && LL.state !== 'done' && LL.state !== 'error') set('LearnCancel');
}

// liveLearnOpen opens the dialog for a game or an app, optionally preset to
// a game id or to a launcher of the games view.
function liveLearnOpen(mode, gameId, launcher) {
  if (S.boosted) {
    toast('Добавлять игры можно между матчами');
    return;
  }
  stopPolls();
  Object.assign(LL, { mode: mode === 'app' ? 'app' : 'game', procs: [], state: '', name: '', game: null, launcher: null });
  frame();
  head(LL.mode === 'app' ? 'Приложение' : 'Новая игра', LL.mode === 'app' ? 'Добавить приложение' : 'Добавить игру');
  box().hidden = false;

  const un = gameId ? UNRULED[gameId] : null;
  if (un && un.catalog) {
    LL.game = un;
    head('Первый запуск', un.name);
    if ((un.procs || []).length) liveLearnStart('', un.name);
    else procList();
    return;
  }
  const inst = gameId ? un || GAMES[gameId] : null;
  if (inst && inst.installed && /\.exe$/i.test(inst.proc || '')) {
    head($('#learnKind').textContent, inst.name);
    liveLearnStart(inst.proc, inst.name);
    return;
  }
  if (launcher) {
    LL.launcher = launcher;
    head('Лаунчер', launcher.name);
    liveLearnStart((launcher.procs || [])[0] || '', launcher.name);
    return;
  }
  procList();
}

// The program list.
function procList() {
  stopPolls();
  LL.state = '';
  stepTo(0);
  const list = h('div', { class: 'lprocs', id: 'learnProcs' }, h('p', { class: 'lwait', text: 'Ищем программы с сетевыми соединениями…' }));
  body(h('p', { class: 'ltext' }, ...isolated(T.introText(LL.mode, LL.game ? LL.game.name : ''), [LL.game && LL.game.name])), list);
  const mine = gen;
  askProcs(mine);
  LL.list = setInterval(() => askProcs(mine), LIST_MS);
}

async function askProcs(mine) {
  if (listBusy) return;
  listBusy = true;
  let rows;
  let fail = null;
  try {
    rows = await call('LearnProcesses');
  } catch (e) {
    fail = e;
  } finally {
    listBusy = false;
  }
  const list = $('#learnProcs');
  if (mine !== gen || LL.state !== '' || !list || !opened()) return;
  if (fail) {
    if (authGone(fail)) return;
    list.replaceChildren(h('p', { class: 'lwait', text: fail.msg }));
    return;
  }
  LL.procs = (Array.isArray(rows) ? rows : []).slice(0, T.MAX_PROCS);
  if (!LL.procs.length) {
    list.replaceChildren(h('p', { class: 'lwait', text: T.emptyText(LL.mode) }));
    return;
  }
  list.replaceChildren(...LL.procs.map((p) => {
    const b = h('button', { class: 'lproc', type: 'button', 'data-exe': p.exe },
      h('span', { class: 'lpn' }, h('b', {}, h('bdi', { text: p.name || p.exe })), h('small', { class: 'mono', text: T.procLine(p) })),
      h('span', { class: 'lpt', text: T.procTag(p, !!LL.game) }));
    b.addEventListener('click', () => pick(p));
    return b;
  }));
}

function pick(p) {
  if (LL.game) {
    liveLearnStart(p.exe, LL.game.name);
    return;
  }
  if (p.game && GAMES[p.game]) {
    closeLearn();
    selectGame(p.game);
    return;
  }
  const un = p.game ? UNRULED[p.game] : null;
  if (un && un.catalog) {
    LL.game = un;
    head('Первый запуск', un.name);
    liveLearnStart(p.exe, un.name);
    return;
  }
  head($('#learnKind').textContent, p.name || p.exe);
  liveLearnStart(p.exe, p.name || p.exe);
}

// liveLearnStart starts learning exe under name.
export async function liveLearnStart(exe, name) {
  stopPolls();
  LL.state = 'listen';
  LL.name = name;
  listenStep();
  const mine = gen;
  try {
    if (LL.game) await call('LearnGame', LL.game.id, exe);
    else await call('LearnStart', exe, name, LL.mode);
  } catch (e) {
    if (mine !== gen || !opened()) return;
    if (e.code === 'pick_process') procList();
    else if (!authGone(e)) errorStep(e.msg);
    return;
  }
  if (mine !== gen) return;
  if (!opened()) {
    set('LearnCancel'); // the dialog closed while the start was on its way
    return;
  }
  LL.poll = setInterval(() => askState(mine), POLL_MS);
}

function listenStep() {
  stepTo(1);
  const link = h('button', { class: 'alink', type: 'button', id: 'learnPick', hidden: true, text: 'Игра уже запущена? Выбрать её в списке программ' });
  link.addEventListener('click', () => {
    set('LearnCancel');
    procList();
  });
  const segs = h('div', { class: 'segbar lbar', id: 'learnBar' });
  bar(segs, 20);
  body(h('div', { class: 'lradar', 'aria-hidden': 'true' }, h('i'), h('i'), h('i')),
    h('b', { class: 'lhead', id: 'learnHead' }, ...isolated('Слушаем трафик ' + LL.name, [LL.name])),
    h('p', { class: 'ltext', id: 'learnNote', text: '20 секунд. Лучше зайти в лобби или матч: так игра связывается со своими серверами.' }),
    h('ul', { class: 'lfound', id: 'learnFound' }), segs, link);
}

async function askState(mine) {
  if (pollBusy) return;
  pollBusy = true;
  let v;
  try {
    v = await call('LearnState');
  } catch {
    return; // the next tick asks again
  } finally {
    pollBusy = false;
  }
  if (mine !== gen || !opened() || !v) return;
  take(v);
}

function take(v) {
  switch (v.state) {
    case 'wait': case 'listen': case 'send': {
      LL.state = v.state;
      if (!$('#learnHead')) listenStep();
      const t = T.listenTexts(v, { name: LL.name, mode: LL.mode, catalog: !!LL.game, launcher: LL.launcher ? LL.launcher.name : '' });
      const names = [LL.name, LL.launcher && LL.launcher.name];
      setIsolated('#learnHead', t.head, names);
      setIsolated('#learnNote', t.note, names);
      fill($('#learnBar'), t.progress ?? 0);
      $('#learnPick').hidden = !(LL.game && v.state === 'wait');
      $('#learnFound').replaceChildren(...(v.found || []).map((f) => h('li', { class: f.skip ? 'skip' : '' },
        h('b', { class: 'mono', text: (f.proto ?? '') + ' ' + (f.addr ?? '') }), h('span', { text: T.foundRight(f) }))));
      return;
    }
    case 'measure':
      LL.state = 'measure';
      measureStep(v);
      return;
    case 'done':
      LL.state = 'done';
      stopPolls();
      if (LL.game) boostStep(v);
      else resultStep(v);
      return;
    case 'error':
      LL.state = 'error';
      stopPolls();
      errorStep(v.error || '');
      return;
    default:
  }
}

function measureStep(v) {
  stepTo(2);
  const exits = v.exits || [];
  const best = T.bestExit(exits);
  const rows = exits.map((x, i) => {
    const segs = h('div', { class: 'segbar' });
    bar(segs, 20);
    fill(segs, T.exitFill(x));
    return h('li', { class: 'lexit' + (i === best ? ' best' : ''), 'data-id': x.id },
      h('b', {}, h('bdi', { text: nodeName(x.id, x.city) })), segs, h('span', { class: 'mono', text: T.exitMs(x) }));
  });
  body(h('b', { class: 'lhead', text: 'Меряем серверы с наших выходов' }),
    h('p', { class: 'ltext', text: 'Каждый выход пингует найденные серверы, выбираем ближайший.' }),
    h('ul', { class: 'lexits', id: 'learnExits' }, ...rows));
}

function resultStep(v) {
  stepTo(3);
  const mode = LL.mode;
  const name = v.name || LL.name;
  head(mode === 'app' ? 'Приложение добавлено' : 'Игра добавлена', name);
  const go = h('button', { class: 'btn', type: 'button', id: 'learnGo', text: mode === 'app' ? 'Готово: ускорим вместе с игрой' : 'Ускорять эту игру' });
  const lib = h('button', { class: 'btn ghost', type: 'button', id: 'learnLib', text: 'В библиотеку' });
  go.addEventListener('click', () => {
    closeLearn();
    const id = v.game;
    const g = id && GAMES[id];
    if (g && !g.app) selectGame(id);
    else if (id && APPS[id]) show('play');
  });
  lib.addEventListener('click', () => {
    closeLearn();
    emit('games', mode === 'app' ? 'app' : 'all');
  });
  body(h('p', { class: 'ltext', id: 'learnText', text: T.resultText(v, mode, name) }),
    h('p', { class: 'pnote', text: T.resultNote(mode) }),
    h('div', { class: 'lacts' }, go, lib));
  refreshAfter(v, mode);
}

async function refreshAfter(v, mode) {
  let view;
  try {
    view = await call('Games');
  } catch {
    return;
  }
  takeGames(view);
  if (mode === 'app' && v.game && APPS[v.game]) {
    S.with.add(v.game);
    liveAppEstimate(v.game);
    emit('home');
  }
  if (S.screen === 'games') emit('games', S.gtab);
}

async function boostStep(v) {
  stepTo(3);
  const g = LL.game;
  head('Серверы найдены', g.name);
  body(h('p', { class: 'ltext', id: 'learnText', text: T.boostText(v) }),
    h('p', { class: 'pnote', text: 'Серверы матчей, которые найдут другие игроки, добавятся к игре у всех.' }));
  const mine = gen;
  let view;
  try {
    view = await call('Games');
  } catch (e) {
    if (mine === gen && opened() && !authGone(e)) errorStep(e.msg);
    return;
  }
  takeGames(view);
  if (mine !== gen || !opened()) return;
  const now = GAMES[g.id];
  if (!now || now.app) {
    errorStep('Игра добавлена, но список игр не обновился. Откройте «Игры» и выберите её');
    return;
  }
  setTimeout(() => {
    if (mine !== gen || !opened()) return; // closed meanwhile: nothing starts
    closeLearn();
    if (S.game === g.id) show('play');
    else selectGame(g.id);
    liveStart();
  }, BOOST_MS);
}

function errorStep(msg) {
  stepTo(1);
  const again = h('button', { class: 'btn', type: 'button', id: 'learnAgain', text: 'Попробовать ещё раз' });
  const close = h('button', { class: 'btn ghost', type: 'button', id: 'learnClose', text: 'Закрыть' });
  const mode = LL.mode;
  const game = LL.game ? LL.game.id : '';
  again.addEventListener('click', () => liveLearnOpen(mode, game, null));
  close.addEventListener('click', () => closeLearn());
  body(h('b', { class: 'lhead bad', text: 'Не получилось' }), h('p', { class: 'ltext', id: 'learnErr', text: msg }),
    h('div', { class: 'lacts' }, again, close));
}

// The dialog asked for by {kind, game, launcher}; launcher is the id of a
// launcher of the games view.
on('learn', (p) => {
  const l = p.launcher && L.games ? (L.games.launchers || []).find((x) => x.id === p.launcher) : null;
  liveLearnOpen(p.kind, p.game || '', l || null);
});

// Any element carrying data-learn opens the dialog, preset by data-preset.
document.addEventListener('click', (e) => {
  const el = e.target.closest && e.target.closest('[data-learn="game"], [data-learn="app"]');
  if (!el) return;
  liveLearnOpen(el.dataset.learn, el.dataset.preset || '', null);
});

// A lost sign-in ends the learning: the sign-in gate takes the window.
on('unauthorized', () => closeLearn());

// Escape closes the dialog; this runs before the page's own key handler,
// which only hides it, so the polls stop and the learning is cancelled.
addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && opened()) closeLearn();
}, true);
