// Play screen: the chosen game with its forecast, the match server, the apps
// taken along, the running-games watch, the edge tags and the session start
// under the launch band.
import { $, h, setText, setIsolated, isolated } from '../shell/dom.js';
import { S, L, GAMES, APPS, on } from '../lib/store.js';
import { esc } from '../lib/format.js';
import { nodeName, chosenGame, currentRegion as R } from '../lib/catalog.js';
import {
  pingOf, msTxt, verdict, vsDirect, routeParts, routeLine, cityIn, cityCode, quality, tileBars, podsAge, lossPoint,
} from '../lib/play.js';
import { artHTML, setPic } from '../shell/pics.js';
import { toast } from '../shell/toast.js';
import { windowRows, onScrolled, sameKids } from '../shell/rows.js';
import { show } from '../shell/nav.js';
import { bar, fill, reduced } from '../shell/anim.js';
import { liveStart } from '../shell/launch.js';
import { bestOf, openLearn, selectGame, toggleApp, pickServer, liveEstimate } from '../lib/ctl/play.js';

const game = chosenGame;

const adaptiveNow = () => S.boosted && Number(S.adaptive) > 0;

// ---- the frame ----

function frame(root) {
  const sec = root.closest('[data-screen]');
  const old = $('.wrap2', sec);
  const learned = $('#homeLearned', sec) || h('span', { class: 'tag', id: 'homeLearned' });
  const strip = $('#updStrip', sec) || h('div', { id: 'updStrip', hidden: true });
  const boostBtn = h('button', { id: 'homeBoost', class: 'pl-go', type: 'button' },
    h('b', { class: 'pl-go-w' }, 'УСКОРИТЬ'), h('span', { class: 'pl-go-l', id: 'homeBoostLbl' }), h('span', { class: 'pl-go-s', id: 'homeBoostSub' }));
  if (old) old.remove();
  learned.className = 'tag live';
  root.replaceChildren(
    h('div', { class: 'pl-head' },
      h('h1', { class: 'sh' }, 'Готов к матчу'),
      h('div', { class: 'pl-tags' },
        h('button', { class: 'tag', id: 'homeOnline', type: 'button', 'data-go': 'network' }, 'Входы онлайн: —'),
        h('span', { class: 'tag', id: 'homeBestEdge' }, 'нет связи'))),
    strip,
    h('div', { class: 'panel pl-empty', id: 'homeEmpty', hidden: true },
      h('b', {}, 'Игр пока нет'),
      h('p', {}, 'Найдите свою игру на экране «Игры» или запустите её и нажмите «Добавить игру» ниже: клиент узнает её серверы по трафику.')),
    h('div', { class: 'pl-hero', id: 'homeHero' },
      h('div', { class: 'pl-art', id: 'homeArt' }),
      h('div', { class: 'pl-main' },
        h('span', { class: 'pl-run', id: 'homeRun' }),
        h('h2', { class: 'pl-title clamp2', id: 'homeTitle' }),
        h('p', { class: 'pl-route', id: 'homeRoute' }),
        h('div', { class: 'pl-cmp direct' }, h('span', { class: 'pl-cl' }, 'Напрямую'), h('div', { class: 'segbar', id: 'cmpD' }), h('b', { class: 'mono', id: 'cmpDv' })),
        h('small', { class: 'pl-cn', id: 'cmpDn' }),
        h('div', { class: 'pl-cmp ours' }, h('span', { class: 'pl-cl' }, 'Через Velmo'), h('div', { class: 'segbar', id: 'cmpO' }), h('b', { class: 'mono', id: 'cmpOv' })),
        h('small', { class: 'pl-cn', id: 'cmpOn' }),
        h('div', { class: 'pl-with' }, h('span', { class: 'pl-cl' }, 'Вместе с игрой'), h('div', { class: 'pl-chips', id: 'homeWith' })),
        h('button', { class: 'pl-srvbtn', id: 'homeSrvBtn', type: 'button' })),
      h('div', { class: 'pl-side' },
        boostBtn,
        h('div', { class: 'pl-hint' }, h('kbd', {}, 'Пробел'), ' тоже ускоряет'),
        h('p', { class: 'pl-note', id: 'homeNote' }))),
    h('section', { class: 'panel pl-srv', 'data-servers': '', id: 'homeSrv' },
      h('div', { class: 'pl-ph' }, h('b', {}, 'Сервер матча'), h('button', { class: 'btn small ghost', id: 'srvRefresh', type: 'button' }, 'Обновить пинг')),
      h('div', { class: 'pl-tiles', id: 'srvTiles' }),
      h('p', { class: 'pl-srvnote', id: 'srvNote' })),
    h('div', { class: 'pl-cards' },
      h('div', { class: 'panel pl-card' }, h('div', { class: 'pl-ph' }, h('b', {}, 'Другие игры')), h('div', { id: 'homeOthers' })),
      h('div', { class: 'panel pl-card' },
        h('div', { class: 'pl-ph' }, h('b', {}, 'Серверы игр'), h('span', { class: 'tag' }, 'Сегодня 06:00')),
        h('div', { class: 'pl-fig' }, h('b', {}, '3'), h('span', {}, 'игры из открытых', h('br'), 'данных издателей')),
        h('p', {}, 'Valve публикует список своих серверов, у Riot своя сеть. Остальные игры клиент изучает по трафику их процесса, и после проверки они появляются у всех.'),
        h('div', { class: 'pl-tagrow' }, h('span', { class: 'tag' }, 'Valve SDR'), h('span', { class: 'tag' }, 'BGP AS6507'), learned)),
      h('div', { class: 'panel pl-card' },
        h('div', { class: 'pl-ph' }, h('b', {}, 'Нет вашей игры?'), h('span', { class: 'tag on' }, 'Новое')),
        h('p', {}, 'Запустите её и нажмите «Добавить». Клиент 20 секунд слушает трафик игры, находит её серверы, а наши выходы меряют до них пинг.'),
        h('div', { class: 'pl-addrow' }, h('button', { class: 'btn small', id: 'homeAddGame', type: 'button' }, 'Добавить игру'),
          h('i', { class: 'pl-radar', 'aria-hidden': 'true' })))),
  );
  bar($('#cmpD'), 22);
  bar($('#cmpO'), 22);
  boostBtn.addEventListener('click', press);
  $('#homeSrvBtn').addEventListener('click', () => {
    $('#homeSrv').scrollIntoView({ block: 'center', behavior: reduced() ? 'auto' : 'smooth' });
  });
  $('#srvRefresh').addEventListener('click', srvRefresh);
  $('#homeAddGame').addEventListener('click', () => openLearn({ kind: 'game' }));
  $('#srvTiles').addEventListener('click', (e) => {
    const t = e.target.closest('[data-region]');
    if (t && !t.disabled) pickServer(t.dataset.region);
  });
  $('#homeWith').addEventListener('click', onChip);
}

let fillTimer = 0;
let switched = false;

// renderHome draws the Play screen from the chosen game and its region.
function renderHome() {
  const root = $('[data-screen="home"] .wrap');
  if (!root) return;
  if (!$('#homeHero', root)) frame(root);
  liveHomeTags();
  const g = game();
  $('#homeHero').hidden = !g;
  $('#homeSrv').hidden = !g;
  $('#homeEmpty').hidden = !!g;
  if (!g) {
    renderServers();
    renderOthers();
    return;
  }
  const r = R(g);
  document.documentElement.style.setProperty('--game', g.hue || '#F5C542');
  const art = $('#homeArt');
  if (art.dataset.game !== g.id || switched) {
    art.innerHTML = artHTML(g);
    art.dataset.game = g.id;
    setPic(art.firstElementChild, g);
    art.classList.remove('enter');
    void art.offsetWidth;
    art.classList.add('enter');
  }
  const run = $('#homeRun');
  // A game whose rules name no process has nothing to follow the dot.
  run.textContent = (g.running ? 'Запущена' : 'Ждём запуска') + (g.proc ? ' · ' + g.proc : '');
  run.classList.toggle('live', g.running);
  setIsolated('#homeTitle', g.name, [g.name]);
  $('#homeTitle').title = g.name;
  const err = L.estErr && L.estErr[g.id];
  const sessionEntry = S.boosted ? S.edgeCity : '';
  // The cities and the owner in the route's lines stand isolated.
  const names = r ? [sessionEntry, r.edgeName, r.exit, g.owner, r.transit && r.transit.city] : [g.owner];
  setIsolated('#homeRoute', err && !S.boosted ? 'Не удалось измерить пинг: ' + err : routeLine(g.owner, r, sessionEntry), names);

  // The comparison rows.
  const direct = r ? r.direct : 0;
  const ours = r ? r.ours : 0;
  setText('#cmpDv', msTxt(direct));
  setText('#cmpOv', msTxt(ours));
  let dn;
  if (g.vpn) dn = 'не измерить: другой VPN на компьютере отвечает вместо серверов игры';
  else if (!direct) dn = ours ? 'сервер игры не отвечает на пинг напрямую' : 'меряем…';
  else dn = 'потери ' + lossPoint(r.loss) + '%, скачки до ' + Math.round(r.jitD || 0) + ' мс';
  setText('#cmpDn', dn);
  setIsolated('#cmpOn', routeParts(r, sessionEntry), names);
  fill($('#cmpD'), 0);
  fill($('#cmpO'), 0);
  clearTimeout(fillTimer);
  fillTimer = setTimeout(() => {
    fill($('#cmpD'), direct / 110);
    fill($('#cmpO'), ours / 110);
  }, switched ? 250 : 500);
  switched = false;

  // The boost button.
  const taken = [...S.with].filter((id) => APPS[id]).map((id) => APPS[id].name);
  setIsolated('#homeBoostLbl', 'Ускорить ' + g.name, [g.name]);
  $('#homeBoostLbl').title = 'Ускорить ' + g.name;
  const v = verdict(r ? r.ours : 0, direct);
  let sub = v.kind === 'win' ? '−' + v.ms + ' мс к пингу' : v.kind === 'unknown' ? 'защита от потерь' : 'как напрямую · защита от потерь';
  if (taken.length) sub += ' · + ' + taken.join(', ');
  setText('#homeBoostSub', sub);
  $('#homeBoost').setAttribute('aria-label', 'Ускорить ' + g.name);
  setIsolated('#homeNote', 'Ускоряем только ' + (g.app ? g.name : 'игру') + '. Браузер и загрузки идут как обычно.', [g.app && g.name]);

  renderChips(g);
  const city = r ? r.name : '—';
  setIsolated('#homeSrvBtn', S.region === 'auto' ? 'Сервер: авто · ' + city : 'Сервер: ' + city, [city]);
  renderServers();
  renderOthers();
}

function chip(attrs, name, small) {
  return h('button', { class: 'pl-chip', type: 'button', ...attrs }, name, small ? h('small', {}, small) : null);
}

function renderChips(g) {
  const box = $('#homeWith');
  const kids = [];
  for (const id of S.with) {
    const a = APPS[id];
    if (a) kids.push(chip({ 'data-app': id, 'aria-pressed': 'true', title: 'Не ускорять вместе с игрой' }, a.name, a.kind));
  }
  const lid = g.launcher || g.store;
  const l = lid && L.games && (L.games.launchers || []).find((x) => x.id === lid);
  if (l && !(l.app && S.with.has(l.app))) {
    if (l.app && APPS[l.app]) {
      kids.push(chip({ 'data-app': l.app, title: 'Ускорять ' + l.name + ' вместе с игрой: помогает, если лаунчер не пускает в игру' }, '+ ' + l.name, 'лаунчер'));
    } else {
      kids.push(chip({ 'data-learn': lid, title: 'Velmo послушает трафик ' + l.name + ' 20 секунд и будет ускорять его вместе с игрой' }, '+ ' + l.name, 'лаунчер · изучим'));
    }
  }
  const dc = APPS.discord;
  if (dc && dc.running && !S.with.has('discord') && g.id !== 'discord') kids.push(chip({ 'data-app': 'discord' }, '+ Discord', 'голос и чат'));
  kids.push(chip({ 'data-more': '' }, '+ Приложение'));
  box.replaceChildren(...kids);
}

function onChip(e) {
  const c = e.target.closest('button');
  if (!c) return;
  if (c.dataset.app) {
    toggleApp(c.dataset.app);
    return;
  }
  if (c.dataset.learn) {
    openLearn({ kind: 'app', launcher: c.dataset.learn });
    return;
  }
  if ('more' in c.dataset) {
    S.gtab = 'app';
    show('games');
  }
}

// ---- the server panel ----

function tileEl({ id, city, code, ping, err, line, lineNames, chosen, badge, live, disabled, auto }) {
  const q = err && !ping ? '' : quality(ping);
  const val = err && !ping ? h('b', { class: 'pl-tp none' }, 'нет маршрута')
    : ping ? h('b', { class: 'pl-tp ' + q }, String(Math.round(ping)), h('small', {}, 'мс'))
      : h('b', { class: 'pl-tp' }, '—', h('small', {}, 'мс'));
  const segs = h('div', { class: 'pl-tbar ' + q });
  const k = err && !ping ? 0 : tileBars(ping);
  for (let i = 0; i < 5; i++) segs.append(h('i', { class: i < k ? 'on' : '' }));
  const cls = ['pl-tile', auto ? 'auto' : '', chosen ? 'chosen' : '', live ? 'live' : ''].filter(Boolean).join(' ');
  return h(id == null ? 'div' : 'button', { class: cls, type: id == null ? null : 'button', 'data-region': id, disabled: disabled || null },
    chosen ? h('i', { class: 'pl-br', 'aria-hidden': 'true' }) : null,
    h('span', { class: 'pl-tc' }, h('b', {}, h('bdi', { text: city })), code ? h('small', { class: 'mono' }, code) : null),
    badge ? h('span', { class: 'pl-badge' }, badge) : null,
    val, segs, h('small', { class: 'pl-tl' }, ...isolated(line, lineNames)));
}

const directPart = (r) => (r.direct ? 'напрямую ' + r.direct : 'напрямую не отвечает');

function serverNote(g) {
  const regs = g.regions || [];
  const owner = g.owner || 'игры';
  if (g.app) return g.name + ' ускоряется целиком: выбирать сервер не нужно';
  if (regs.length < 2) return 'У этой игры один регион серверов: выбирать не нужно';
  if (adaptiveNow()) return 'Адаптивный маршрут: путь готов к каждому серверу, игра сама выбирает, где играть';
  if (S.boosted && g.ownSetting) return 'Город записан в настройки игры. Сервер меняется между матчами';
  if (S.boosted) return 'Матч ищется только здесь. Сервер меняется между матчами';
  if (S.region === 'auto') return 'Авто: путь готов к каждому серверу ' + owner + ', игра сама выберет матч. Перенесёт на другой сервер — ускорение не прервётся';
  const r = R(g);
  if (g.ownSetting && g.inSetting.has(S.region)) {
    return 'Запишем город в настройки ' + g.name + ': игра будет искать матч только там. Ничего не закрываем: матч в другом городе (в отряде город выбирает лидер) тоже пойдёт через Velmo';
  }
  if (g.ownSetting) return g.name + ' не даёт выбрать этот город в своих настройках: матч найдётся там, где решит игра, и пойдёт через Velmo';
  if (r && r.transit && r.transit.own) {
    return 'Игра найдёт матч только в ' + cityIn(r.name) + '. Когда матч начнётся, откроем ретрансляторы в ' + cityIn(r.transit.city)
      + ': по сети Valve до сервера ' + r.ping + ' мс вместо ' + r.transit.own + '. После матча снова закроем';
  }
  return 'Игра найдёт матч только на выбранном сервере: остальные серверы ' + owner + ' закроем, пока идёт ускорение';
}

// renderServers draws the server panel of the chosen game.
function renderServers() {
  const tiles = $('#srvTiles');
  if (!tiles) return;
  const g = game();
  if (!g) {
    tiles.replaceChildren();
    setText('#srvNote', '');
    return;
  }
  if (g.pods && g.pods.list && g.pods.list.length) {
    renderPods(g, tiles);
    return;
  }
  const regs = g.regions || [];
  const best = bestOf(g);
  const many = regs.length > 1;
  const badge = (auto) => (S.boosted ? (auto ? 'работает' : 'в матче') : 'выбран');
  const autoLine = adaptiveNow() ? 'все серверы готовы'
    : best && pingOf(best) ? 'все серверы · лучший: ' + best.name : 'путь к каждому серверу';
  const list = [tileEl({
    id: 'auto', city: 'Авто', auto: true, ping: best ? pingOf(best) : 0, err: '', line: autoLine, lineNames: [best && best.name],
    chosen: S.region === 'auto', badge: S.region === 'auto' ? badge(true) : '', disabled: S.boosted,
  })];
  for (const r of regs) {
    const p = pingOf(r);
    let line;
    if (adaptiveNow() && S.liveServer === r.id) line = 'игра здесь сейчас';
    else if (r.err && !p) line = 'сейчас нет маршрута';
    else if (!p) line = 'меряем…';
    else if (r.transit) line = 'по сети Valve через ' + r.transit.city + ' · ' + directPart(r);
    else line = 'через Velmo · ' + directPart(r);
    const chosen = S.region === r.id;
    list.push(tileEl({
      id: r.id, city: r.name, code: many ? cityCode(r.name) : '', ping: p, err: r.err, line, chosen,
      badge: chosen ? badge(false) : '', live: S.boosted && S.liveServer === r.id, disabled: S.boosted,
    }));
  }
  tiles.replaceChildren(...list);
  tiles.classList.remove('pods');
  setText('#srvNote', serverNote(g));
}

function renderPods(g, tiles) {
  const first = (g.regions || [])[0];
  const fp = first ? pingOf(first) : 0;
  const list = [tileEl({ city: 'Riot Direct', code: 'вход', ping: fp, err: '', line: fp ? 'вход в сеть Riot через Velmo' : 'меряем…' })];
  g.pods.list.forEach((p, i) => {
    list.push(tileEl({ city: p.city, code: cityCode(p.city), ping: Number(p.ping) || 0, err: '', line: 'пинг из игры', badge: i === 0 ? 'лучший' : '' }));
  });
  tiles.replaceChildren(...list);
  tiles.classList.add('pods');
  setText('#srvNote', g.name + ' сам выбирает сервер по пингу: все города стоят за одними адресами Riot Direct, закрыть лишние нельзя. Пинг до серверов игра измерила ' + podsAge(Number(g.pods.at) || 0, Date.now()));
}

async function srvRefresh() {
  if (S.boosted) {
    toast('Пинг до других серверов меряем между матчами');
    return;
  }
  const g = game();
  if (!g) return;
  setText('#srvNote', 'Меряем пинг до каждого сервера…');
  await liveEstimate(g.id, true);
  toast('Пинг обновлён');
}

// ---- "Другие игры" ----
// The rows are built once per game and updated in place; a long list sits
// in a box of its own height and only the rows in its view are in the page.

const ROW_H = 51; // a row: 36 px picture, 2 × 7 px padding, 1 px line
const LONG = 40; // from this many rows the box draws only what is in view
const others = { ids: [], rows: new Map(), box: null };

function otherLine(o) {
  const b = bestOf(o);
  if (b && b.ours) return 'прогноз ' + b.ours + ' мс ' + vsDirect(b.ours, b.direct);
  if (o.running) return 'запущена';
  if (o.installed) return 'установлена';
  return 'выберите, чтобы измерить';
}

// otherRow gives the game's row, drawn again only where it changed.
function otherRow(o) {
  let r = others.rows.get(o.id);
  if (!r) {
    const art = h('div', { class: 'pl-oart' });
    const name = h('b');
    const line = h('small');
    r = { el: h('button', { class: 'pl-orow', type: 'button', 'data-game': o.id }, art, h('span', {}, name, line)), art, name, line, pic: '', text: '', sub: '' };
    others.rows.set(o.id, r);
  }
  const pic = o.short + '\n' + o.hue + '\n' + (o.icon || '');
  if (r.pic !== pic) {
    r.pic = pic;
    r.art.innerHTML = artHTML(o);
    setPic(r.art.firstElementChild, o);
  }
  if (r.text !== o.name) {
    r.text = o.name;
    r.name.replaceChildren(h('bdi', { text: o.name }));
    r.el.title = o.name;
  }
  const sub = otherLine(o);
  if (r.sub !== sub) {
    r.sub = sub;
    r.line.textContent = sub;
  }
  return r.el;
}

// othersWindow puts the rows in the long box's view (and a few around it)
// in the page.
function othersWindow() {
  const box = others.box;
  if (!box || !box.classList.contains('long')) return;
  const ids = others.ids;
  windowRows(box, ids.length, ROW_H, (i) => otherRow(GAMES[ids[i]]), 'pl-ospace');
}

function renderOthers() {
  const box = $('#homeOthers');
  if (!box) return;
  if (others.box !== box) {
    others.box = box;
    others.rows.clear();
    onScrolled(box, othersWindow);
  }
  const ids = [];
  for (const o of Object.values(GAMES)) if (!o.app && o.id !== S.game) ids.push(o.id);
  others.ids = ids;
  // Rows of games no longer listed go.
  if (others.rows.size > ids.length) {
    const keep = new Set(ids);
    for (const id of others.rows.keys()) if (!keep.has(id)) others.rows.delete(id);
  }
  const long = ids.length >= LONG;
  box.classList.toggle('long', long);
  if (!ids.length) {
    box.replaceChildren(h('p', { class: 'pl-none' }, 'Других игр пока нет: их можно найти на экране «Игры».'));
    return;
  }
  if (long) {
    othersWindow();
    return;
  }
  const els = ids.map((id) => otherRow(GAMES[id]));
  for (const el of els) el.style.top = '';
  if (!sameKids(box, els)) box.replaceChildren(...els);
}

// liveHomeTags shows the edge list's tags.
function liveHomeTags() {
  const net = L.net;
  if (!$('#homeOnline')) return;
  setText('#homeOnline', 'Входы онлайн: ' + ((net && net.online) || 0));
  const best = net && net.best && (net.edges || []).find((e) => e.id === net.best);
  if (best) $('#homeBestEdge').replaceChildren(h('bdi', { text: nodeName(best.id, best.city) }), ' ' + Math.round(Number(best.ms) || 0) + ' мс');
  else setText('#homeBestEdge', 'нет связи');
}

// ---- the start ----

function press() {
  const b = $('#homeBoost');
  b.classList.remove('flash');
  void b.offsetWidth;
  b.classList.add('flash');
  setTimeout(() => b.classList.remove('flash'), 350);
  if (reduced()) liveStart();
  else setTimeout(liveStart, 180);
}

let wired = false;

function wireOnce() {
  if (wired) return;
  wired = true;
  document.addEventListener('click', (e) => {
    const el = e.target.closest('[data-game]');
    if (el && !el.closest('#gate')) selectGame(el.dataset.game);
  });
}

// The store's signals the Play screen draws on.
on('learned', (n) => {
  const el = $('#homeLearned');
  if (el) el.textContent = 'Изучено игроками: ' + n;
});
on('home', () => renderHome());
on('game', () => {
  switched = true;
  renderHome();
});
on('region', () => renderHome());
on('with', () => renderHome());
on('servers', () => renderServers());
on('estimate', (id) => { if (id === S.game && !S.boosted) renderHome(); });
on('net', () => liveHomeTags());
on('session', () => renderServers());
on('live', (ch) => { if (ch.servers) renderServers(); });
on('ended', () => renderServers());
on('press', () => {
  const b = $('#homeBoost');
  if (b) b.click();
});
// A catalogue game without rules started: offered for learning.
on('unruled', (u) => {
  const el = toast('Запущена <b>' + esc(u.name) + '</b> <button class="link" data-act="learn">Ускорить</button>', 12000);
  const b = el.querySelector('[data-act="learn"]');
  b.addEventListener('click', () => openLearn({ kind: 'game', game: u.id }));
});

export const home = {
  key: 'home',
  draw() {
    wireOnce();
    renderHome();
  },
  renderServers,
  onShow() { renderHome(); },
};
