// The games screen's model: the library's entries in their order, the search,
// the genre filter with its chips, the counts and the launchers' row. Pure
// functions over the catalogue model; no DOM.
import { GAMES, APPS, UNRULED, LAUNCHERS, L } from './state.js';
import { plural } from './format.js';
import { bestRegion as pickBest, vsDirect } from './play.js';

export const GENRES = [
  ['shooter', 'Шутеры'], ['battle-royale', 'Королевские битвы'], ['moba', 'MOBA'],
  ['strategy', 'Стратегии'], ['rpg', 'RPG'], ['mmo', 'MMO'],
  ['action', 'Экшен'], ['survival', 'Выживание'], ['horror', 'Хорроры'],
  ['coop', 'Кооператив'], ['party', 'Для компании'], ['sandbox', 'Песочницы и RP'],
  ['vehicles', 'Танки и техника'], ['racing', 'Гонки'], ['sports', 'Спорт'],
  ['fighting', 'Файтинги'], ['card', 'Карточные'], ['simulator', 'Симуляторы'],
];

// fold lower-cases a text and drops every run of characters that are neither
// letters nor digits, so "кс 2" and "кс2" compare equal.
export function fold(s) {
  return String(s ?? '').toLowerCase().replace(/[^\p{L}\p{N}]+/gu, '');
}

// storeName is the name of the launcher of that id, or empty.
export function storeName(id) {
  const l = id ? LAUNCHERS.find((x) => x.id === id) : null;
  return l ? l.name : '';
}

// entries lists the library: ruled games, then the catalogue games without
// rules that run or are installed, the installed games without rules, the
// rest of the catalogue without rules, and last the apps.
export function entries() {
  const out = [];
  for (const g of Object.values(GAMES)) if (!g.app) out.push({ kind: 'game', ruled: true, g });
  const un = Object.values(UNRULED);
  for (const g of un) if (g.catalog && (g.running || g.installed)) out.push({ kind: 'game', ruled: false, g });
  for (const g of un) if (!g.catalog) out.push({ kind: 'game', ruled: false, g });
  for (const g of un) if (g.catalog && !g.running && !g.installed) out.push({ kind: 'game', ruled: false, g });
  for (const g of Object.values(APPS)) out.push({ kind: 'app', ruled: true, g });
  return out;
}

// The aliases and store of an app live on its full record among the games.
const full = (e) => (e.kind === 'app' && GAMES[e.g.id]) || e.g;

export function storeOf(e) {
  return full(e).store || '';
}

function texts(e) {
  const g = e.g;
  const f = full(e);
  const t = [g.name, g.short, g.proc, storeName(storeOf(e)), ...(f.aliases || [])];
  t.push(e.kind === 'app' ? 'приложение ' + (g.kind || '') : 'игра');
  return t;
}

// matches tells whether an entry passes the search text q.
export function matches(e, q) {
  const fq = fold(q);
  if (!fq) return true;
  return texts(e).some((t) => fold(t).includes(fq));
}

const genresOf = (e) => (e.kind === 'game' ? e.g.genres || [] : []);

// view gives what the screen shows for a tab ("all", "game", "app"), a query
// and a chosen genre: the counts of the three tabs, the entries shown, and
// the genre chips (null when they are hidden).
export function view(list, tab, q, genre) {
  const found = list.filter((e) => matches(e, q));
  const byGenre = (e) => !genre || genresOf(e).includes(genre);
  const passed = found.filter(byGenre);
  const games = passed.filter((e) => e.kind === 'game');
  const apps = found.filter((e) => e.kind === 'app');
  let shown = passed;
  if (tab === 'game') shown = games;
  else if (tab === 'app') shown = apps;

  let chips = null;
  if (tab !== 'app') {
    const pool = found.filter((e) => e.kind === 'game');
    const list2 = [];
    for (const [id, label] of GENRES) {
      const n = pool.filter((e) => genresOf(e).includes(id)).length;
      if (n > 0 || id === genre) list2.push({ id, label, n, on: id === genre });
    }
    if (list2.length) chips = [{ id: '', label: 'Все жанры', n: pool.length, on: !genre }, ...list2];
  }
  return { counts: { all: passed.length, game: games.length, app: apps.length }, shown, chips };
}

// launcherChips gives the launchers' row: a present launcher with the number
// of entries of its store, an absent one as "не установлен".
export function launcherChips(list) {
  return LAUNCHERS.map((l) => {
    if (!l.present) return { id: l.id, name: l.name, present: false, text: 'не установлен' };
    const n = list.filter((e) => storeOf(e) === l.id).length;
    return { id: l.id, name: l.name, present: true, text: n + ' ' + plural(n, 'игра', 'игры', 'игр') };
  });
}

// stored counts the entries that have a store, for the refresh's toast.
export const stored = (list) => list.filter((e) => storeOf(e) !== '').length;

// marks splits a name where the trimmed query occurs in it (any case) into
// [text, hit] parts.
export function marks(name, q) {
  const text = String(name ?? '');
  const needle = String(q ?? '').trim().toLowerCase();
  const low = text.toLowerCase();
  if (!needle || low.length !== text.length) return [[text, false]];
  const out = [];
  let at = 0;
  for (let i = low.indexOf(needle); i >= 0; i = low.indexOf(needle, at)) {
    if (i > at) out.push([text.slice(at, i), false]);
    out.push([text.slice(i, i + needle.length), true]);
    at = i + needle.length;
  }
  if (at < text.length) out.push([text.slice(at), false]);
  return out;
}

// bestRegion is the region the forecast names best, else the one with the
// lowest ping.
export function bestRegion(g) {
  const est = L.est[g.id];
  return pickBest(g.regions, est && est.best);
}

// vsDirect puts the direct ping beside ours: a win reads "вместо N", else
// "· напрямую N"; without a direct ping "вместо —".
export { vsDirect };
