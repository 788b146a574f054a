// The main screen's model: what the cards, the power panel, the last-session
// card and the carousel show, derived from the program's MainView. Pure
// functions, no DOM.
import { fmt, MONTHS_GEN } from './format.js';

// joinNames joins names as a sentence: "A", "A и B", "A, B и C".
export function joinNames(names) {
  const n = names.length;
  if (n === 0) return '';
  if (n === 1) return String(names[0]);
  return names.slice(0, -1).join(', ') + ' и ' + names[n - 1];
}

const BUSY = { starting: 'Включаем: ищем лучший вход…', changing: 'Применяем изменения…', stopping: 'Выключаем…' };
const entriesOf = (mv) => (mv && Array.isArray(mv.entries) ? mv.entries : []);

// isBusy: a power change is pending or the program is changing the session.
export const isBusy = (mv, pending) => !!pending || ['starting', 'changing', 'stopping'].includes(mv && mv.busy);

// powerLine gives the power panel's line as parts: plain text, or {key} for
// the key cap. tail is the smaller second line, or ''.
export function powerLine(mv, pending) {
  const on = !!(mv && mv.on);
  const busy = mv && mv.busy;
  const list = entriesOf(mv);
  const enabled = list.filter((e) => e.on);
  const live = enabled.filter((e) => e.state === 'live');
  let tail = '';
  if (on && !isBusy(mv, pending) && mv.split) {
    tail = 'Программы идут через Velmo целиком, остальной трафик компьютера Velmo сразу отдаёт в интернет напрямую.';
  }
  const out = (parts) => ({ parts, tail });
  if (busy === 'play') {
    return out([on
      ? 'Идёт игра на экране «Играть»: Discord и Telegram отсюда идут вместе с ней, остальные программы вернутся после игры.'
      : 'Сейчас идёт ускорение на экране «Играть». Остановите его там — и включите Velmo здесь.']);
  }
  if (isBusy(mv, pending)) {
    const word = BUSY[busy] ? busy : (on ? 'stopping' : 'starting');
    return out([BUSY[word]]);
  }
  if (list.length === 0) return out(['Добавьте программу — ниже.']);
  if (enabled.length === 0) return out(['В списке всё выключено: включите программу.']);
  if (!on) return out(['Включите — и программы, отмеченные ниже, пойдут через Velmo. Можно клавишей ', { key: 'Пробел' }, '.']);
  if (live.length === 0) return out(['Запустите программу из списка — Velmo подключит её сам.']);
  let text = 'Через Velmo ' + (live.length === 1 ? 'идёт' : 'идут') + ' ' + live.length + ' из ' + enabled.length + '.';
  const waiting = enabled.filter((e) => e.state !== 'live').map((e) => e.name);
  if (waiting.length) text += ' ' + joinNames(waiting) + ' — при запуске.';
  return out([text]);
}

// switchDisabled: the power switch cannot be pressed.
export const switchDisabled = (mv, pending) => isBusy(mv, pending) || (!!mv && mv.busy === 'play' && !mv.on);

// cardsSig is the signature of what the cards and the power panel show,
// apart from the ping figures, which change in place.
export function cardsSig(mv) {
  const m = mv || {};
  return JSON.stringify([!!m.on, m.busy || '', !!m.split,
    entriesOf(m).map((e) => [e.id, !!e.on, e.state, e.via || '', e.route || '', !!e.ms, e.icon || ''])]);
}

// listOf gives the screen's list of entries and the display records by id.
export function listOf(mv) {
  const list = [];
  const cards = {};
  for (const e of entriesOf(mv)) {
    list.push({ id: e.id, on: !!e.on, route: e.route || 'auto', st: e.state, via: e.via || '', ms: e.ms || 0, running: !!e.running });
    cards[e.id] = { id: e.id, kind: e.kind, name: e.name, short: e.short, hue: e.hue, icon: e.icon || '', exe: e.exe || '',
      far: !!e.far, whole: !!e.whole, why: e.why || '', what: e.what || '' };
  }
  return { list, cards };
}

// statusOf gives a card's status text; ms is the separate accent figure.
export function statusOf(item) {
  switch (item.st) {
    case 'ready': return { text: 'Готово' + (item.via ? ' · ' + item.via : ''), ms: '' };
    case 'wait': return { text: 'Ждём запуска', ms: '' };
    case 'live': return { text: item.via || 'через Velmo', ms: item.ms ? Math.round(item.ms) + ' мс' : '' };
    default: return { text: 'Выключено', ms: '' };
  }
}

const pad2 = (n) => String(n).padStart(2, '0');

// clock writes the time since the start as hh:mm:ss, hours past 24 kept.
export function clock(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return pad2(Math.floor(s / 3600)) + ':' + pad2(Math.floor(s / 60) % 60) + ':' + pad2(s % 60);
}

// edgeTag names the entry the page goes through. nameOf is the shell's
// node naming (id, city).
export function edgeTag(mv, net, nameOf) {
  if (mv && mv.on && mv.edge) {
    let t = 'Вход ' + (mv.edge_id ? nameOf(mv.edge_id, mv.edge) : mv.edge);
    if (mv.edge_ms) t += ' · ' + Math.round(mv.edge_ms) + ' мс';
    return t;
  }
  const edges = net && Array.isArray(net.edges) ? net.edges : [];
  const best = net && edges.find((e) => e.id === net.best);
  if (best) return 'Вход ' + nameOf(best.id, best.city) + ' · ' + Math.round(best.ms || 0) + ' мс';
  return 'Входы не отвечают';
}

// filterRows keeps the add window's rows whose name and executable hold the
// query.
export function filterRows(rows, query) {
  const q = String(query ?? '').trim().toLowerCase();
  if (!q) return rows;
  return rows.filter((r) => (String(r.name ?? '') + ' ' + String(r.exe ?? '')).toLowerCase().includes(q));
}

// The last-session card.

// lossText: one decimal above 0 and below 10, else none; with the percent.
export function lossText(loss) {
  const v = Number(loss) || 0;
  return fmt(v, v > 0 && v < 10 ? 1 : 0) + '%';
}

// gainOf gives the middle figure: {text, label, good} or null.
export function gainOf(last) {
  const direct = Number(last.direct) || 0;
  if (!(direct > 0)) return null;
  const gain = Math.round(direct - (Number(last.via) || 0));
  if (gain > 0) return { text: '−' + gain + 'мс', label: 'чем напрямую, ' + Math.round(direct) + ' мс', good: true };
  return { text: Math.round(direct) + 'мс', label: 'напрямую', good: false };
}

// durationText: "1 ч 5 мин", "42 мин", at least "1 мин".
export function durationText(ms) {
  const m = Math.round((Number(ms) || 0) / 60000);
  const h = Math.floor(m / 60);
  if (h > 0) return h + ' ч ' + (m % 60) + ' мин';
  return Math.max(1, m) + ' мин';
}

// whenText: "Сегодня, 14:05", "Вчера, 09:30", "3 марта, 21:00" in local time.
export function whenText(at, now) {
  const d = new Date(at);
  const today = new Date(now);
  today.setHours(0, 0, 0, 0);
  const day = new Date(d);
  day.setHours(0, 0, 0, 0);
  const diff = Math.round((today - day) / 86400000);
  let head;
  if (diff === 0) head = 'Сегодня';
  else if (diff === 1) head = 'Вчера';
  else head = d.getDate() + ' ' + MONTHS_GEN[d.getMonth()];
  return head + ', ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

export const SPARK_W = 600;
export const SPARK_H = 56;

// sparkPoints places the series in a 600×56 drawing: the top is 1.15 times
// the largest value of both series, or 10 when that is larger.
export function sparkPoints(via, dir) {
  const a = Array.isArray(via) ? via : [];
  const b = Array.isArray(dir) ? dir : [];
  const top = 1.15 * Math.max(10, ...a, ...b);
  const place = (s) => (s.length > 1
    ? s.map((v, i) => [i / (s.length - 1) * SPARK_W, SPARK_H - v / top * SPARK_H])
    : []);
  return { top, via: place(a), dir: b.length > 1 ? place(b) : [] };
}

// pathOf writes points as an SVG path.
export function pathOf(pts) {
  return pts.map(([x, y], i) => (i ? 'L' : 'M') + x.toFixed(1) + ' ' + y.toFixed(1)).join(' ');
}

// The carousel "Для вас".

// fyCards gives the carousel's cards in their order. The Telegram card is
// offered only when the entry is on the list or the catalogue has the app
// (haveTelegram), so that its button can add it.
export function fyCards(mv, update, haveTelegram = false) {
  const list = entriesOf(mv);
  const cards = [{
    key: 'Игры', color: '#3BE58A', sq: '#8FA9C9', short: 'R6', title: 'Игры в облаках — целиком',
    text: 'Rainbow Six Siege, PUBG, Apex, Tarkov: любой сервер матча, вход и друзья идут через Velmo с первого пакета. Выберите игру на экране «Играть».',
    button: 'К играм', action: 'play',
  }];
  const tg = list.find((e) => e.id === 'telegram');
  if (tg ? !tg.on : haveTelegram) {
    cards.push({
      key: 'Новое', color: '#2AABEE', sq: '#2AABEE', short: 'TG', title: 'Telegram через Амстердам',
      text: 'Сообщения, звонки и файлы — через наш сервер за рубежом, там, где в России их ограничивают. Включается одним переключателем.',
      button: tg ? 'Включить Telegram' : 'Добавить Telegram', action: 'telegram',
    });
  }
  if (update && update.available && !update.required) {
    cards.push({
      key: 'Обновление', color: '#FF9548', sq: '#FF9548', short: 'UP', title: 'Вышла версия ' + (update.version || ''),
      text: 'Установка займёт около 20 секунд, ускорение на это время не прерывается.', button: 'Обновить', action: 'update',
    });
  }
  const last = mv && mv.last;
  if (last && last.home_spiky) {
    const home = last.home_ms ? fmt(last.home_ms, 1) + ' мс' : 'пинг скачет';
    cards.push({
      key: 'Совет', color: '#FFC53D', sq: '#FFC53D', short: 'Wi', title: 'Пинг теряется дома',
      text: 'До вашего роутера ' + home + ', у здоровой сети — меньше 1 мс. Перезагрузите роутер или подключите компьютер кабелем.',
      button: 'Проверить сеть', action: 'settings',
    });
  }
  return cards;
}

export const fySig = (cards) => JSON.stringify(cards.map((c) => [c.key, c.title, c.text, c.button, c.action]));

// The route pop-up.

export const KIND_LABEL = { chat: 'Голос и чаты', web: 'Браузер', launcher: 'Лаунчер', proc: 'Программа' };

// The line under each exit names who hosts it. The program sends nothing
// about the hosting, so these are this build's own texts.
const AMS_LINE = 'Serverius · Нидерланды';
const MSK_LINE = 'Selectel, DataLine, IXcellerate';

// routeOptions gives the pop-up's three options for a display record.
export function routeOptions(card) {
  const auto = { route: 'auto', title: 'Авто', sub: card.far ? 'ближайший выход за рубежом — сейчас Амстердам' : 'выход рядом с вашим входом: самый короткий путь' };
  const ams = { route: 'ams', title: 'Амстердам', sub: AMS_LINE };
  if (card.far) return [auto, ams, { route: 'msk', title: 'Москва', sub: 'недоступно: в России работает с ограничениями', disabled: true }];
  return [auto, { route: 'msk', title: 'Москва', sub: MSK_LINE }, ams];
}

// routeWhy explains the entry's way.
export function routeWhy(card) {
  if (card.far) {
    return (card.why || 'Работает в России с ограничениями.') + ' Поэтому ' +
      (card.kind === 'web' ? 'браузер идёт' : card.name + ' идёт') + ' только через серверы за рубежом.';
  }
  if (card.kind === 'launcher') {
    return 'Весь трафик лаунчера идёт через Velmo: вход, друзья, магазин. Загрузки игр тоже — если качаете большую игру, выключите лаунчер на главной.';
  }
  return 'Весь трафик этой программы идёт через Velmo. Остальные программы — как обычно, напрямую.';
}

export const ROUTE_TOAST = { auto: 'маршрут «Авто»', msk: 'через Москву', ams: 'через Амстердам' };

// The add window's tabs.
export const TABS = [
  { id: 'chat', label: 'Голос и чаты', note: 'Discord и Telegram в России работают с ограничениями — их ведём только через выход за рубежом.' },
  { id: 'web', label: 'Браузеры', note: 'Сайты пойдут через наш сервер в Амстердаме. Остальные программы — как обычно, напрямую.' },
  { id: 'launcher', label: 'Лаунчеры', note: 'Весь трафик лаунчера идёт через Velmo: вход, друзья, магазин. Загрузки игр тоже — если качаете большую игру, выключите лаунчер на главной.' },
  { id: 'proc', label: 'Другая', note: 'Программы, у которых сейчас есть сетевые соединения. Ускоряем только выбранную, трафик остальных не трогаем.' },
];
