// Number, time and text formatting in the ru-RU style. Pure functions.

const nf = new Map();

// fmt writes v with exactly d decimals: decimal comma, blanks between thousands.
export function fmt(v, d = 0) {
  let f = nf.get(d);
  if (!f) {
    f = new Intl.NumberFormat('ru-RU', { minimumFractionDigits: d, maximumFractionDigits: d, useGrouping: true });
    nf.set(d, f);
  }
  // Intl writes a no-break space between thousands; the minus as U+2212 in
  // some versions. Keep both plain for the page's display type.
  return f.format(Number(v) || 0).replace(/\u00a0|\u202f/g, ' ').replace('\u2212', '-');
}

const pad2 = (n) => String(n).padStart(2, '0');

// mmss gives whole minutes and seconds (rounded down) as "MM:SS".
export function mmss(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return pad2(Math.floor(s / 60)) + ':' + pad2(s % 60);
}

// dur gives a short duration: "1 мин 1 с", "10 мин", "59 с"; never under 1 с.
export function dur(ms) {
  const s = Math.max(1, Math.round(ms / 1000));
  if (s < 60) return s + ' с';
  const m = Math.floor(s / 60);
  const r = s % 60;
  let out = m + ' мин';
  if (r !== 0 && m < 10) out += ' ' + r + ' с';
  return out;
}

const asDate = (t) => (t instanceof Date ? t : new Date(t));

export function dmy(t) {
  const d = asDate(t);
  return pad2(d.getDate()) + '.' + pad2(d.getMonth() + 1) + '.' + d.getFullYear();
}

export function dm(t) {
  const d = asDate(t);
  return pad2(d.getDate()) + '.' + pad2(d.getMonth() + 1);
}

export function hm(t) {
  const d = asDate(t);
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

// The month names in the genitive, as a date is read: "5 марта".
export const MONTHS_GEN = ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня',
  'июля', 'августа', 'сентября', 'октября', 'ноября', 'декабря'];

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// esc makes any text safe to put into markup, element content and attribute
// values alike. Everything from the program or the user passes through it.
export function esc(s) {
  return String(s ?? '').replace(/[&<>"']/g, (c) => ESC[c]);
}

// escName gives an outside name (a game's, a program's, a city's) for markup
// among the page's words: escaped, in an isolate of its own.
export const escName = (s) => '<bdi>' + esc(s) + '</bdi>';

// plural picks the Russian form for n: 1 день, 3 дня, 11 дней, 22 дня.
export function plural(n, one, few, many) {
  const a = Math.abs(Math.trunc(n));
  const m10 = a % 10;
  const m100 = a % 100;
  if (m10 === 1 && m100 !== 11) return one;
  if (m10 >= 2 && m10 <= 4 && (m100 < 10 || m100 >= 20)) return few;
  return many;
}

// fitText gives the longest beginning of text, cut at a whole character and
// ended with "…", for which fits(candidate) holds; the text itself when it
// fits whole, and "…" alone when not even one character does. fits must
// hold for shorter texts whenever it holds for a longer one.
export function fitText(text, fits) {
  const full = String(text ?? '');
  if (fits(full)) return full;
  const chars = Array.from(full);
  let lo = 0, hi = chars.length - 1;
  while (lo < hi) {
    const n = Math.ceil((lo + hi) / 2);
    if (fits(chars.slice(0, n).join('').trimEnd() + '…')) lo = n; else hi = n - 1;
  }
  return chars.slice(0, lo).join('').trimEnd() + '…';
}
