// The learn dialog's texts and figures, from the program's learn records.
// Pure functions; the dialog itself is js/screens/learn.js.
import { GAMES } from './state.js';
import { nodeName } from './catalog.js';
import { plural } from './format.js';

export const LISTEN_S = 20;
export const MAX_PROCS = 12;

const ONLY = ' Слушаем трафик только выбранной программы и больше ничего.';

// introText heads the program list: for a catalogue game being learned, for
// a game, or for an app.
export function introText(mode, catalogName) {
  if (catalogName) return 'Запустите ' + catalogName + ' и выберите её в списке программ.' + ONLY;
  if (mode === 'app') return 'Выберите голосовой чат или другое приложение.' + ONLY;
  return 'Запустите игру и выберите её в списке.' + ONLY;
}

export function emptyText(mode) {
  return mode === 'app'
    ? 'Пока пусто. Запустите приложение: оно появится здесь само.'
    : 'Пока пусто. Запустите игру: она появится здесь сама.';
}

// procLine is the line under a program's name: its executable and flows.
export function procLine(p) {
  const parts = [String(p.exe ?? '')];
  if (p.udp > 0) parts.push(p.udp + ' UDP');
  if (p.tcp > 0) parts.push(p.tcp + ' TCP');
  let line = parts.filter(Boolean).join(' · ');
  if (!(p.udp > 0)) line += ' · только TCP, на игру не похоже';
  return line;
}

// procTag is the row's right-hand label.
export function procTag(p, learningCatalog) {
  if (learningCatalog) return 'Это она →';
  if (p.game && GAMES[p.game]) return 'Уже есть →';
  return 'Изучить →';
}

// listenTexts gives the head line, the note and the progress (null: empty
// bar) of the states "wait", "listen" and "send". who: {name, mode,
// catalog (a catalogue game is learned), launcher (its name, or empty)}.
export function listenTexts(v, who) {
  const name = who.name;
  if (v.state === 'wait') {
    const what = who.launcher || (who.mode === 'app' ? 'приложение' : 'игру');
    return {
      head: 'Ждём запуска: ' + name,
      note: 'Запустите ' + what + '. Как только появится ' + (v.process ?? '') + ', начнём слушать сами.',
      progress: null,
    };
  }
  if (v.state === 'send') return { head: 'Отправляем найденные серверы', note: 'Готовим замер с наших выходов…', progress: 1 };
  const left = Number(v.left) || 0;
  const note = who.launcher
    ? 'Осталось ' + left + ' с. Войдите в аккаунт или откройте магазин: так лаунчер связывается со своими серверами, даже если вход не проходит.'
    : 'Осталось ' + left + ' с. Лучше зайти в лобби или матч: так игра связывается со своими серверами.';
  return {
    head: (who.catalog ? 'Ищем серверы ' : 'Слушаем трафик ') + name,
    note,
    progress: Math.max(0, 1 - left / LISTEN_S),
  };
}

// foundRight is the right side of a found address's row.
export function foundRight(f) {
  if (f.skip) return f.why || 'лаунчер или сайт, не ускоряем';
  return (f.packets ?? 0) + ' пак.';
}

// bestExit is the index of the measured exit with the smallest ms, or -1.
export function bestExit(exits) {
  let at = -1;
  (exits || []).forEach((x, i) => {
    if (x.measured && (at < 0 || x.ms < exits[at].ms)) at = i;
  });
  return at;
}

export const exitFill = (x) => (x.measured ? Math.min(1, (Number(x.ms) || 0) / 60) : 0);
export const exitMs = (x) => (x.measured ? Math.round(Number(x.ms) || 0) + ' мс' : '…');

const nets = (n) => n + ' ' + plural(n, 'сеть', 'сети', 'сетей') + ' серверов';

// The exit that the record names best, or null.
function named(v) {
  const x = v.best ? (v.exits || []).find((e) => e.id === v.best) : null;
  return x || null;
}

// resultText is the text of the result step for a game or an app.
export function resultText(v, mode, name) {
  const x = named(v);
  const where = x
    ? 'Ближе всего к ним выход ' + nodeName(x.id, x.city) + ': ' + Math.round(Number(x.ms) || 0) + ' мс от него до серверов.'
    : 'Серверы не отвечают на пинг, поэтому выход выберем по пути до наших узлов.';
  const closing = mode === 'app'
    ? name + ' пойдёт через Velmo вместе с игрой, когда вы нажмёте «Ускорить».'
    : 'Ускорение начнётся со следующего подключения к серверу: текущее соединение не трогаем, чтобы не выбить вас из матча.';
  return 'Нашли ' + nets(Number(v.nets) || 0) + '. ' + where + ' ' + closing;
}

export function resultNote(mode) {
  return 'Серверы, которые найдут другие игроки, добавятся к этой ' + (mode === 'app' ? 'программе' : 'игре') + ' у всех.';
}

// boostText is the text of a first-run game's found step.
export function boostText(v) {
  const x = named(v);
  return 'Нашли ' + nets(Number(v.nets) || 0) + (x ? ', ближе всего к ним выход ' + nodeName(x.id, x.city) : '') +
    '. Включаем ускорение: игра переподключится к серверу уже через Velmo.';
}
