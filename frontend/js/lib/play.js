// The arithmetic and texts the Play, boost and summary screens share:
// forecasts, verdicts, routes, city forms (the network map reads them too),
// tiles, the session statistics, and the boost screen's and the summary's
// cells as values. Pure functions of their arguments, tested under node.
import { fmt } from './format.js';

// City names in the locative: "в Москве".
export const LOC = {
  'Москва': 'Москве', 'Москва-1': 'Москве', 'Москва-2': 'Москве', 'Амстердам': 'Амстердаме',
  'Стокгольм': 'Стокгольме', 'Франкфурт': 'Франкфурте', 'Варшава': 'Варшаве', 'Вена': 'Вене',
  'Санкт-Петербург': 'Санкт-Петербурге', 'Париж': 'Париже', 'Лондон': 'Лондоне', 'Мадрид': 'Мадриде',
  'Хельсинки': 'Хельсинки', 'Екатеринбург': 'Екатеринбурге',
};

// cityIn gives a city in the locative; a city outside the table stays as it is.
export const cityIn = (c) => LOC[c] || String(c ?? '');
export const hasLoc = (c) => Object.prototype.hasOwnProperty.call(LOC, c);

const CODES = {
  'Стокгольм': 'STO', 'Франкфурт': 'FRA', 'Варшава': 'WAW', 'Вена': 'VIE', 'Амстердам': 'AMS', 'Париж': 'PAR',
  'Лондон': 'LHR', 'Мадрид': 'MAD', 'Хельсинки': 'HEL', 'Дубай': 'DXB', 'Стамбул': 'IST', 'Эр-Рияд': 'RUH',
  'Бахрейн': 'BAH', 'Мумбаи': 'BOM', 'Токио': 'TYO', 'Кейптаун': 'CPT', 'Тель-Авив': 'TLV',
};

// cityCode gives the three letters on a server tile.
export const cityCode = (c) => CODES[c] || Array.from(String(c ?? '')).slice(0, 3).join('').toUpperCase();

const ABBR = { 'Москва': 'МСК', 'Москва-1': 'МСК-1', 'Москва-2': 'МСК-2', 'Амстердам': 'АМС', 'Санкт-Петербург': 'СПБ' };

// nodeAbbr names a node in the mini window's route line.
export const nodeAbbr = (c) => ABBR[c] || Array.from(String(c ?? '')).slice(0, 3).join('').toUpperCase();

// baseCity cuts a trailing "-<digits>" from a node's name.
export const baseCity = (c) => String(c ?? '').replace(/-\d+$/, '');

export const pingOf = (r) => (r && (r.ping || r.ours)) || 0;

// bestRegion: the region the last estimate names best when the game has it,
// else the smallest ping (0 counts as never; the earlier wins a tie).
export function bestRegion(regions, bestId) {
  const list = regions || [];
  if (bestId) {
    const named = list.find((r) => r.id === bestId);
    if (named) return named;
  }
  let out = null;
  let min = Infinity;
  for (const r of list) {
    const p = pingOf(r) || 1e9;
    if (p < min) {
      min = p;
      out = r;
    }
  }
  return out;
}

export const msTxt = (v) => (v > 0 ? Math.round(v) + ' мс' : '— мс');

// feltMs is the smallest difference a player notices. Written as a fraction
// of 100 so that 7 % of 200 ms is exactly 14.
export const feltMs = (direct) => Math.max(5, (direct * 7) / 100);

// verdict compares the ping through the service with the direct one.
export function verdict(via, direct) {
  if (!(via > 0) || !(direct > 0)) return { kind: 'unknown', ms: 0 };
  const diff = direct - via;
  const felt = feltMs(direct);
  const ms = Math.round(Math.abs(diff));
  if (diff >= felt) return { kind: 'win', ms };
  if (-diff >= felt) return { kind: 'worse', ms };
  return { kind: 'even', ms };
}

export function vsDirect(ours, direct) {
  if (!(direct > 0)) return 'вместо —';
  const d = Math.round(direct);
  return verdict(ours, direct).kind === 'win' ? 'вместо ' + d : '· напрямую ' + d;
}

// routeParts splits the forecast over the legs of the route.
export function routeParts(r, sessionEntry = '') {
  if (!r || !r.seg || !r.seg[0]) return '';
  let s = 'до входа ' + (r.edgeName || sessionEntry || '—') + ' ' + r.seg[0] + ' мс · дальше до сервера ' + (r.seg[1] + r.seg[2]) + ' мс';
  if (r.transit) s += ' (через ' + r.transit.city + ' по сети Valve)';
  return s;
}

// routeLine tells the route of a region in one sentence. entry is the
// session's entry while a session runs, else empty.
export function routeLine(owner, r, sessionEntry = '') {
  if (!r || !(r.ours > 0)) return 'Меряем пинг напрямую и через наши серверы…';
  const entry = sessionEntry || r.edgeName || '—';
  const exit = r.exit || '—';
  const srv = 'серверы ' + (owner || 'игры') + (hasLoc(r.name) ? ' в ' + cityIn(r.name) : '');
  const a = baseCity(entry);
  if (entry !== '—' && a === baseCity(exit)) return 'Маршрут: наш сервер в ' + cityIn(a) + ' → ' + srv + '.';
  return 'Маршрут: вход ' + entry + ' → выход ' + exit + ' → ' + srv + '.';
}

// quality colours a tile's ping: "", "good", "warn" or "bad".
export function quality(ms) {
  if (!(ms > 0)) return '';
  if (ms <= 60) return 'good';
  if (ms <= 90) return 'warn';
  return 'bad';
}

// tileBars gives how many of a tile's five segments light.
export function tileBars(ms) {
  if (!(ms > 0)) return 0;
  return Math.min(5, Math.max(1, Math.round(5 - (ms - 30) / 25)));
}

// podsAge tells how long ago a game measured its own servers.
export function podsAge(at, now) {
  const min = Math.max(0, Math.round((now - at) / 60000));
  if (min < 1) return 'только что';
  if (min < 60) return min + ' мин назад';
  return 'при прошлом запуске';
}

// lossTxt writes a loss percentage: "0%", "0,50%", "1,3%".
export function lossTxt(pct) {
  const v = Number(pct) || 0;
  if (v === 0) return '0%';
  return fmt(v, v < 1 ? 2 : 1) + '%';
}

// shareTxt writes a relay's share: one decimal between 0 and 10.
export const shareTxt = (v) => fmt(v, v > 0 && v < 10 ? 1 : 0);

// directLoss writes a loss with at most one decimal and a decimal point.
export const lossPoint = (v) => String(Math.round((Number(v) || 0) * 10) / 10);

// ---- statistics over the newest samples (answered values only) ----

export function answered(samples, key, n) {
  const out = [];
  const from = Math.max(0, samples.length - n);
  for (let i = from; i < samples.length; i++) {
    const v = samples[i][key];
    if (typeof v === 'number' && Number.isFinite(v)) out.push(v);
  }
  return out;
}

export function median(vals) {
  if (!vals.length) return null;
  const s = [...vals].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

export function p95(vals) {
  if (!vals.length) return null;
  const s = [...vals].sort((a, b) => a - b);
  return s[Math.max(1, Math.ceil(0.95 * s.length)) - 1];
}

export function jitter(vals) {
  if (vals.length < 2) return null;
  let sum = 0;
  for (let i = 1; i < vals.length; i++) sum += Math.abs(vals[i] - vals[i - 1]);
  return sum / (vals.length - 1);
}

export function mean(vals) {
  if (!vals.length) return null;
  return vals.reduce((a, b) => a + b, 0) / vals.length;
}

export const recentMed = (samples, key, n) => median(answered(samples, key, n));
export const recentP95 = (samples, key, n) => p95(answered(samples, key, n));
export const recentJit = (samples, key, n) => jitter(answered(samples, key, n));
export const recent = (samples, key, n) => mean(answered(samples, key, n));

// newStats gives a session's empty statistics.
export function newStats() {
  return {
    pk: 0, lostO: 0, lostDWould: 0, sO: 0, nO: 0, sD: 0, nD: 0,
    jO: 0, jOn: 0, jD: 0, jDn: 0, lastO: null, lastD: null,
    failovers: 0, copies: 0, saved: 0, alOn: false, alProt: false, relay: null, evenTold: false,
  };
}

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// addSample appends one sample {t, o, d, h} to the list (keeping the last
// 66 s) and counts it in the statistics.
export function addSample(samples, st, t, o, d, h, n) {
  const s = { t, o: num(o), d: num(d), h: num(h), n };
  samples.push(s);
  while (samples.length && samples[0].t < t - 66000) samples.shift();
  st.pk++;
  if (s.o == null) st.lostO++;
  else {
    st.sO += s.o;
    st.nO++;
    if (st.lastO != null) {
      st.jO += Math.abs(s.o - st.lastO);
      st.jOn++;
    }
  }
  if (s.d == null) st.lostDWould++;
  else {
    st.sD += s.d;
    st.nD++;
    if (st.lastD != null) {
      st.jD += Math.abs(s.d - st.lastD);
      st.jDn++;
    }
  }
  st.lastO = s.o;
  st.lastD = s.d;
  return s;
}

// steadier: the path through the tunnel jumps clearly less than the direct one.
export const steadier = (jit, jd) => jit != null && jd != null && jd - jit >= 1 && jit < 0.6 * jd;

// gainTag is the boost screen's comparison tag {text, tone}.
export function gainTag(big, mo, md, jit, jd, count) {
  if (big == null) return { text: 'переключаем узел', tone: 'warn' };
  const v = verdict(mo ?? 0, md ?? 0);
  if (v.kind === 'win') return { text: '−' + v.ms + ' мс', tone: 'good' };
  if (v.kind === 'worse') return { text: '+' + v.ms + ' мс к прямому пути', tone: 'direct' };
  if (v.kind === 'even') return { text: steadier(jit, jd) ? 'как напрямую, но ровнее' : 'как напрямую', tone: 'dim' };
  return { text: md == null && count > 5 ? 'прямой путь не измерить' : 'меряем…', tone: 'dim' };
}

// The home link's name, lower case for the boost screen, capitalised for the summary.
const LINKS = { wifi: ['Wi-Fi', 'Wi-Fi'], ethernet: ['кабель', 'Кабель'], mobile: ['мобильный интернет', 'Мобильный интернет'] };
export const linkName = (link, cap = false) => (LINKS[link] || ['сеть', 'Сеть'])[cap ? 1 : 0];

// wifiParts keeps the parts of a Wi-Fi description without the rates.
export const wifiParts = (wifi) => String(wifi ?? '').split(' · ').filter((p) => p && !p.includes('Мбит'));

export function homeLink(home) {
  if (home.link === 'wifi' && home.wifi) return 'Wi-Fi ' + wifiParts(home.wifi).join(', ');
  return linkName(home.link);
}

const gateWords = (home) => (home.router ? 'до роутера' : 'до шлюза провайдера');
const msShort = (v) => fmt(v, v < 10 ? 1 : 0);

// homeCell is the boost screen's home-network cell {label, value, tone, title}.
export function homeCell(home, hMed, hP95) {
  if (!home) return { label: 'домашняя сеть не определена', value: '—', tone: '', title: '' };
  const link = homeLink(home);
  if (home.silent) return { label: link + ' · роутер не отвечает на пинг', value: '—', tone: '', title: '' };
  const title = home.game_mode || home.priority
    ? 'Wi-Fi в режиме игры' + (home.priority ? ': пакеты игры в быстрой очереди роутера' : '') : '';
  if (hMed == null) return { label: link + ' · ' + gateWords(home), value: '—', tone: '', title };
  const jumps = hP95 != null && hP95 - hMed >= 10;
  const spiky = !!home.spiky || jumps;
  return {
    label: link + ' · ' + gateWords(home) + (spiky ? ', скачет' : ''),
    value: jumps ? 'до ' + Math.round(hP95) + ' мс' : msShort(hMed) + ' мс',
    tone: spiky ? 'warn' : 'good',
    title,
  };
}

// lineCell is the cell of other traffic on the line {label, value, tone}.
export function lineCell(line, home) {
  if (!line) return { label: 'фоновые загрузки', value: '—', tone: '' };
  if (line.busy) {
    const down = Number(line.down_mbps) || 0;
    const up = Number(line.up_mbps) || 0;
    const upload = up / 2 > down / 5;
    const apps = Array.isArray(line.apps) && line.apps.length ? line.apps : null;
    const one = !!apps && apps.length === 1;
    const who = apps ? apps.join(' и ') : 'другие программы';
    const verb = upload ? (one ? 'отдаёт' : 'отдают') : (one ? 'качает' : 'качают');
    return { label: who + ' ' + verb + ' ' + Math.round(upload ? up : down) + ' Мбит/с', value: 'мешают', tone: 'warn' };
  }
  let label = 'фоновые загрузки';
  if (line.slowed) label += ' · обновления Windows тише';
  else if (home && home.priority) label += ' · игра впереди них';
  return { label, value: 'нет', tone: 'good' };
}

// copiesCell is the packet-copy cell {label, saved, sent}.
export function copiesCell(st) {
  if (!st.alOn) return { label: 'защита выключена', saved: '—', sent: '—' };
  const sent = fmt(Math.round(st.copies));
  if (!st.alProt && st.copies > 200) return { label: 'узел пока без копий', saved: '—', sent };
  return { label: 'пакетов спасли копии', saved: fmt(Math.round(st.saved)), sent };
}

// homeSummary gives the summary's home row, or null when it is hidden.
export function homeSummary(home, bg) {
  if (!home && !bg) return null;
  const parts = [];
  if (home) {
    if (home.link === 'wifi' && home.wifi) {
      let w = wifiParts(home.wifi).join(', ');
      if (home.priority) w += ', игра шла в быстрой очереди роутера';
      else if (home.game_mode) w += ', режим игры';
      parts.push(w);
    }
    if (home.silent) parts.push('роутер не отвечает на пинг, домашнюю сеть не измерить');
    else if (home.median_ms > 0) {
      if (home.spiky) {
        parts.push({ pre: gateWords(home) + ' — ', em: 'скачки до ' + Math.round(home.p95_ms || 0) + ' мс',
          post: ': они были ещё дома' + (home.link === 'wifi' ? ', кабель к роутеру их уберёт' : '') });
      } else parts.push(gateWords(home) + ' ' + msShort(home.median_ms) + ' мс, ровно');
    }
  }
  if (bg) {
    const down = Number(bg.down_mbps) || 0;
    const up = Number(bg.up_mbps) || 0;
    if (down >= 5 || up >= 2) {
      const apps = Array.isArray(bg.apps) && bg.apps.length ? ' (' + bg.apps.join(', ') + ')' : '';
      parts.push('фоновые загрузки' + apps + ' до ' + Math.round(Math.max(down, up)) + ' Мбит/с');
    }
    if (bg.throttled) parts.push('обновления Windows притормаживали');
  }
  // The line starts with a capital, wherever its first part came from.
  const first = parts[0];
  if (typeof first === 'string') parts[0] = capital(first);
  else if (first) first.pre = capital(first.pre);
  return { link: home ? linkName(home.link, true) : '—', parts };
}

export const capital = (s) => (s ? s[0].toUpperCase() + s.slice(1) : s);

// summaryFromView takes the program's summary of a stop.
export function summaryFromView(v, copiesOn) {
  const n = Number(v.samples) || 0;
  return {
    duration: Number(v.duration_ms) || 0,
    o: v.med_o ? v.med_o : Number(v.avg_o) || 0,
    d: v.med_d ? v.med_d : Number(v.avg_d) || 0,
    jitO: Number(v.jit_o) || 0,
    jitD: Number(v.jit_d) || 0,
    samples: n,
    lossO: Number(v.loss_o) || 0,
    lostO: (n * (Number(v.loss_o) || 0)) / 100,
    lostD: (n * (Number(v.loss_d) || 0)) / 100,
    failovers: Number(v.failovers) || 0,
    saved: copiesOn ? Number(v.saved) || 0 : null,
    relay: v.relay || null,
    home: v.home || null,
    background: v.background || null,
  };
}

// summaryFromStats makes the summary from the page's own statistics, when
// the program gave none.
export function summaryFromStats(st, durationMs, r) {
  return {
    duration: durationMs,
    o: st.nO ? st.sO / st.nO : (r && r.ours) || 0,
    d: st.nD ? st.sD / st.nD : (r && r.direct) || 0,
    jitO: st.jOn ? st.jO / st.jOn : Number(r && r.jitO) || 0,
    jitD: st.jDn ? st.jD / st.jDn : Number(r && r.jitD) || 0,
    samples: st.pk,
    lossO: st.pk ? (st.lostO / st.pk) * 100 : 0,
    lostO: st.lostO,
    lostD: st.lostDWould,
    failovers: st.failovers,
    saved: st.alOn ? st.saved : null,
    relay: st.alOn ? st.relay : null,
    home: null,
    background: null,
  };
}

// shareText is the summary's text for a messenger.
export function shareText(name, s, durTxt) {
  const ping = Math.round(s.o);
  const loss = lossTxt(s.lossO);
  if (verdict(s.o, s.d).kind === 'win') {
    return name + ' через Velmo: ' + ping + ' мс вместо ' + Math.round(s.d) + ' напрямую, потери ' + loss + ', матч ' + durTxt + '.';
  }
  const saved = s.saved ? ', защита спасла ' + fmt(Math.round(s.saved)) + ' пакетов' : '';
  return name + ' через Velmo: ' + ping + ' мс, потери ' + loss + saved + ', матч ' + durTxt + '.';
}

// relayNode splits a second entry's name "City · Provider".
export function relayLabel(relay, backup) {
  if (relay && relay.name) {
    const [city, prov] = String(relay.name).split(' · ');
    return { name: city, sub: prov ? 'второй вход · ' + prov : 'второй вход', on: true };
  }
  if (backup) return { name: backup, sub: 'запасной вход', on: false };
  return { name: 'нет', sub: 'запасного входа нет', on: false };
}

// tagsApart sets two right-edge tags at least 24 px apart around their middle.
export function tagsApart(y1, y2) {
  if (Math.abs(y1 - y2) >= 24) return [y1, y2];
  const mid = (y1 + y2) / 2;
  return y1 <= y2 ? [mid - 12, mid + 12] : [mid + 12, mid - 12];
}
