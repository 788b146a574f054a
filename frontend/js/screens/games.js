// Games screen: the library of catalogue games and apps, the installed games
// without rules and the launchers found, with tabs, a search and genre chips.
import { $, $$, h } from '../shell/dom.js';
import { call } from '../api.js';
import { toast } from '../shell/toast.js';
import { show } from '../shell/nav.js';
import { artHTML, setPic } from '../shell/pics.js';
import { takeGames, selectGame, toggleApp, openLearn } from '../lib/ctl/play.js';
import { S, GAMES, on } from '../lib/store.js';
import { entries, view, launcherChips, stored, marks, storeName, bestRegion, vsDirect } from '../lib/library.js';

const TABS = [['all', 'Все'], ['game', 'Игры'], ['app', 'Приложения']];
const tab = () => {
  if (S.gtab === 'apps') S.gtab = 'app'; // the apps tab under its plural name
  return S.gtab === 'game' || S.gtab === 'app' ? S.gtab : 'all';
};

let built = false;

function build() {
  const sec = $('[data-screen="games"]');
  const wrap = sec && $('.wrap', sec);
  if (!wrap) return false;
  const old = $('.wrap2', sec); // the frame's placeholders
  if (old) old.remove();
  const tabs = h('div', { class: 'gtabs', role: 'tablist' }, ...TABS.map(([k, label]) => {
    const b = h('button', { type: 'button', role: 'tab', 'data-tab': k }, label, ' ', h('small', { class: 'mono' }));
    b.addEventListener('click', () => {
      S.gtab = k;
      renderGames(false);
    });
    return b;
  }));
  const q = h('input', { id: 'gq', class: 'afield gq', type: 'search', autocomplete: 'off', spellcheck: 'false', placeholder: 'Поиск: название, exe или лаунчер' });
  q.value = S.gq;
  q.addEventListener('input', () => {
    S.gq = q.value;
    renderGames(false);
  });
  const rescan = h('button', { class: 'alink', type: 'button', id: 'gRescan', text: 'Обновить' });
  rescan.addEventListener('click', () => liveRescan());
  wrap.replaceChildren(
    h('div', { class: 'shrow' }, h('h1', { class: 'sh', text: 'Игры' }),
      h('div', { class: 'tags' }, h('span', { class: 'tag', text: 'Списки серверов: сегодня 06:00' }))),
    h('div', { class: 'gbar' }, tabs, q),
    h('div', { class: 'gchips', id: 'gChips' }),
    h('section', { class: 'panel gfound' },
      h('div', { class: 'phrow' }, h('h2', { class: 'ph', text: 'Найдено на компьютере' }), rescan),
      h('div', { class: 'glaunch', id: 'gLaunchers' }),
      h('p', { class: 'pnote', text: 'Читаем только списки установленных игр у лаунчеров. Ничего не отправляем.' })),
    h('div', { class: 'ggrid', id: 'gGrid' }),
    h('div', { class: 'gempty', id: 'gEmpty', hidden: true }));
  built = true;
  return true;
}

function nameEl(name) {
  const iso = h('bdi');
  for (const [text, hit] of marks(name, S.gq)) iso.append(hit ? h('mark', { text }) : document.createTextNode(text));
  return h('b', { class: 'gname', title: name }, iso);
}

function tags(...list) {
  return h('div', { class: 'gtags' }, ...list.filter(Boolean).map(([text, cls]) => h('span', { class: 'tag' + (cls ? ' ' + cls : ''), text })));
}

function pic(g) {
  const holder = h('div', { class: 'gart' });
  holder.innerHTML = artHTML(g);
  setPic(holder.firstChild, g);
  return holder;
}

const cap = (s) => (s ? s[0].toUpperCase() + s.slice(1) : s);

// The forecast line: the label, the ping through the tunnel in bold, and
// the direct ping beside it.
function forecast(label, ours, direct) {
  return h('p', { class: 'gline' }, label + ' ', h('b', { class: 'mono', text: String(Math.round(ours)) }), ' мс ' + vsDirect(ours, direct));
}

function appTile(g) {
  const taken = S.with.has(g.id);
  const line = g.ours > 0 ? forecast('свой выход', g.ours, g.direct) : h('p', { class: 'gline', text: 'через свой выход' });
  const withBtn = h('button', { class: 'btn small' + (taken ? '' : ' ghost'), type: 'button', 'data-with': g.id, text: taken ? 'Ускоряется с игрой ✓' : 'Вместе с игрой' });
  withBtn.addEventListener('click', () => toggleApp(g.id));
  const acts = h('div', { class: 'gacts' }, withBtn);
  if (GAMES[g.id]) {
    const alone = h('button', { class: 'btn small ghost', type: 'button', title: 'Ускорять ' + g.name + ' без игры', text: 'Отдельно' });
    alone.addEventListener('click', () => selectGame(g.id));
    acts.append(alone);
  }
  return h('div', { class: 'gtile app' + (taken ? ' on' : ''), 'data-id': g.id },
    h('div', { class: 'gtext' },
      tags(['Приложение'], g.learned && ['Изучено игроками']),
      nameEl(g.name),
      h('p', { class: 'gmeta', text: cap(g.kind || '') + ' · ' + (g.proc || '') }),
      line, acts),
    pic(g));
}

function catalogTile(g) {
  const meta = g.installed ? ['Установлена', g.proc].filter(Boolean).join(' · ') : g.proc || 'Игра из каталога';
  return h('div', { class: 'gtile' + (g.running ? ' run' : ''), 'data-id': g.id },
    h('div', { class: 'gtext' },
      tags(g.running && ['Запущена', 'g-run'], storeName(g.store) && [storeName(g.store)]),
      nameEl(g.name),
      h('p', { class: 'gmeta', text: meta }),
      h('p', { class: 'gline', text: 'запустите игру — найдём её серверы за 20 с' }),
      h('div', { class: 'gacts' }, h('button', { class: 'btn small', type: 'button', 'data-learn': 'game', 'data-preset': g.id, text: 'Ускорить' }))),
    pic(g));
}

function installedTile(g) {
  return h('div', { class: 'gtile', 'data-id': g.id },
    h('div', { class: 'gtext' },
      tags(storeName(g.store) && [storeName(g.store)], ['Нет правил', 'g-dim']),
      nameEl(g.name),
      h('p', { class: 'gmeta', text: 'Установлена · ' + (g.proc || '') }),
      h('p', { class: 'gline', text: 'изучим по трафику за 20 с' }),
      h('div', { class: 'gacts' }, h('button', { class: 'btn small', type: 'button', 'data-learn': 'game', 'data-preset': g.id, text: 'Изучить' }))),
    pic(g));
}

function gameTile(g) {
  const chosen = S.game === g.id;
  const r = bestRegion(g);
  let line;
  if (r && r.ours > 0) line = forecast('прогноз', r.ours, r.direct);
  else line = h('p', { class: 'gline', text: g.installed ? 'установлена' : 'прогноз после выбора' });
  const b = h('button', { class: 'gtile game' + (chosen ? ' on' : '') + (g.running ? ' run' : ''), type: 'button', 'data-id': g.id, 'aria-label': 'Выбрать ' + g.name },
    h('div', { class: 'gtext' },
      tags(g.running && ['Запущена', 'g-run'], storeName(g.store) && [storeName(g.store)], g.learned && ['Изучена'], chosen && ['Выбрана', 'on']),
      nameEl(g.name),
      h('p', { class: 'gmeta', text: g.meta || '' }),
      line),
    pic(g),
    h('span', { class: 'gpick', 'aria-hidden': 'true' }, 'Выбрать', h('i', { class: 'garrow' })));
  b.addEventListener('click', () => selectGame(g.id));
  return b;
}

function tileOf(e) {
  if (e.kind === 'app') return appTile(e.g);
  if (e.ruled) return gameTile(e.g);
  return e.g.catalog ? catalogTile(e.g) : installedTile(e.g);
}

// Tiles are built once per entry and kept while what they show stays the
// same: what a tile draws, in one string.
function tileSig(e) {
  const g = e.g;
  const r = e.kind === 'game' && e.ruled ? bestRegion(g) : null;
  return JSON.stringify([e.kind, e.ruled, g.name, g.short, g.hue, g.icon || '', g.proc || '', g.kind || '', g.meta || '', g.store || '',
    !!g.running, !!g.installed, !!g.learned, !!g.catalog, S.game === g.id, S.with.has(g.id), !!GAMES[g.id],
    r ? [r.ours, r.direct] : 0, g.ours || 0, g.direct || 0, marks(g.name, S.gq)]);
}

const tiles = new Map(); // entry key -> {sig, el}

const tileKey = (e) => e.kind + '|' + (e.ruled ? 'r' : 'u') + '|' + e.g.id;

function tileFor(e) {
  const key = tileKey(e);
  const sig = tileSig(e);
  let t = tiles.get(key);
  if (!t || t.sig !== sig) {
    t = { sig, el: tileOf(e) };
    tiles.set(key, t);
  }
  return t.el;
}

// A long grid is drawn a part at a time: the first tiles at once, the next
// ones as the end of what is drawn comes near the view.
const BATCH = 48;
const grid = { shown: [], extra: null, drawn: 0, filter: '', io: null, sentinel: null };

function moreTiles() {
  const box = $('#gGrid');
  if (!box || grid.drawn >= grid.shown.length) return;
  const to = Math.min(grid.shown.length, grid.drawn + BATCH);
  const els = [];
  for (let i = grid.drawn; i < to; i++) els.push(gridTile(i, false));
  grid.drawn = to;
  if (grid.drawn >= grid.shown.length && grid.extra) els.push(grid.extra);
  grid.sentinel.before(...els);
  // Observed anew, the mark reports at once whether it is still near.
  if (grid.io) {
    grid.io.unobserve(grid.sentinel);
    grid.io.observe(grid.sentinel);
  }
}

function gridTile(i, anim) {
  const el = tileFor(grid.shown[i]);
  el.classList.toggle('ent', anim);
  if (anim) el.style.setProperty('--i', String(Math.min(i, 7)));
  else el.style.removeProperty('--i');
  return el;
}

function newTile(title, text, mode, label) {
  return h('div', { class: 'gtile new' },
    h('div', { class: 'gtext' }, tags(['Новое', 'on']), h('b', { class: 'gname' }, h('bdi', { text: title })), h('p', { class: 'gmeta', text }),
      h('div', { class: 'gacts' }, h('button', { class: 'btn small', type: 'button', 'data-learn': mode, text: label }))));
}

// renderGames redraws the screen from the model; anim replays the tiles'
// entrance.
export function renderGames(anim = false) {
  if (!built && !build()) return;
  const list = entries();
  const t = tab();
  const q = S.gq.trim();
  const v = view(list, t, S.gq, S.ggenre);

  for (const b of $$('.gtabs button')) {
    const k = b.dataset.tab;
    b.setAttribute('aria-selected', String(k === t));
    b.classList.toggle('on', k === t);
    b.querySelector('small').textContent = String(v.counts[k]);
  }
  const gq = $('#gq');
  if (gq.value !== S.gq) gq.value = S.gq;

  const chips = $('#gChips');
  chips.hidden = !v.chips;
  chips.replaceChildren(...(v.chips || []).map((c) => {
    const b = h('button', { type: 'button', class: 'gchip', 'data-genre': c.id, 'aria-pressed': String(c.on) }, c.label + ' ', h('small', { class: 'mono', text: String(c.n) }));
    b.addEventListener('click', () => {
      S.ggenre = c.id === '' || c.id === S.ggenre ? '' : c.id;
      renderGames(false);
    });
    return b;
  }));

  $('#gLaunchers').replaceChildren(...launcherChips(list).map((c) => h('span', { class: 'glch' + (c.present ? ' on' : ''), 'data-launcher': c.id },
    c.present ? h('i', { class: 'gdia', 'aria-hidden': 'true' }) : null, h('b', {}, h('bdi', { text: c.name })), ' ', h('small', { text: c.text }))));

  let extra = null;
  if (!q && !S.ggenre && t !== 'app') {
    extra = newTile('Любая другая игра', 'Запустите игру и нажмите «Добавить». Клиент послушает трафик только её процесса, найдёт серверы и выберет выход по замеру.', 'game', 'Добавить игру');
  } else if (!q && t === 'app') {
    extra = newTile('Другое приложение', 'Голосовой чат или стрим: выберите его процесс, и оно будет ускоряться вместе с игрой через свой выход.', 'app', 'Добавить приложение');
  }
  if (extra && anim) {
    extra.classList.add('ent');
    extra.style.setProperty('--i', String(Math.min(v.shown.length, 7)));
  }
  // The same filter keeps what was drawn (the scroll stays); another one
  // starts from the first tiles.
  const filter = t + '\n' + S.gq + '\n' + S.ggenre;
  const keep = filter === grid.filter && !anim ? grid.drawn : 0;
  grid.filter = filter;
  grid.shown = v.shown;
  grid.extra = extra;
  grid.drawn = Math.min(v.shown.length, Math.max(keep, BATCH));
  const els = [];
  for (let i = 0; i < grid.drawn; i++) els.push(gridTile(i, anim));
  if (grid.drawn >= v.shown.length && extra) els.push(extra);
  if (!grid.sentinel) grid.sentinel = h('i', { class: 'gmore', 'aria-hidden': 'true' });
  els.push(grid.sentinel);
  const box = $('#gGrid');
  box.replaceChildren(...els);
  // Tiles of entries no longer listed go.
  if (tiles.size > list.length) {
    const keys = new Set(list.map(tileKey));
    for (const k of tiles.keys()) if (!keys.has(k)) tiles.delete(k);
  }
  if (!grid.io && typeof IntersectionObserver === 'function') {
    grid.io = new IntersectionObserver((seen) => { if (seen.some((x) => x.isIntersecting)) moreTiles(); }, { rootMargin: '1200px 0px' });
  }
  if (grid.io) {
    grid.io.disconnect();
    grid.io.observe(grid.sentinel);
  }

  const empty = $('#gEmpty');
  empty.hidden = !(v.shown.length === 0 && q);
  if (!empty.hidden) {
    empty.replaceChildren(h('p', { text: 'Ничего не нашли по «' + q + '»' }),
      h('button', { class: 'btn small', type: 'button', 'data-learn': 'game', text: 'Добавить по трафику' }));
  }
}

// goGames shows the games screen on a tab.
function goGames(t) {
  S.gtab = t || 'all';
  if (S.screen === 'games') renderGames(false);
  else show('games');
}

// liveRescan reads the library again; a failure changes nothing.
export async function liveRescan() {
  let v;
  try {
    v = await call('Games');
  } catch {
    return;
  }
  takeGames(v);
  renderGames(false);
  for (const c of $$('#gLaunchers .glch.on')) {
    c.classList.remove('blink');
    void c.offsetWidth;
    c.classList.add('blink');
  }
  toast('Библиотеки перечитаны: ' + stored(entries()) + ' игр в Steam, Epic Games и Riot');
}

// What the screen draws changes with the Play screen's choices and answers;
// it is drawn again while it is shown.
const redrawShown = () => { if (S.screen === 'games') renderGames(false); };
for (const name of ['with', 'estimate', 'app', 'unruled']) on(name, redrawShown);
on('library', () => renderGames(false));
on('games', goGames);

export const games = {
  key: 'games',
  draw() { renderGames(false); },
  focusSearch() {
    const q = $('#gq');
    if (q) q.focus();
  },
  onShow() { renderGames(true); },
  // openLearn opens the learn dialog for {kind, game, launcher}.
  openLearn,
};
