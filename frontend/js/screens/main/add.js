// The add window of the main screen: four tabs of programs, a search, and
// a button per row that puts the program on the list.
import { call } from '../../api.js';
import { $, h, isOpen } from '../../shell/dom.js';
import { toast } from '../../shell/toast.js';
import { show } from '../../shell/nav.js';
import { artBlock as art } from '../../shell/pics.js';
import { windowRows, onScrolled, sameKids } from '../../shell/rows.js';
import { esc, escName } from '../../lib/format.js';
import { authGone } from '../../lib/uierror.js';
import { TABS, filterRows } from '../../lib/mainview.js';
import { MAIN, CX, sync, fail } from '../../lib/ctl/main.js';

const box = () => $('#cxAddM');
const FAR_WORDS = 'через Амстердам';

export function closeAdd() {
  const m = box();
  if (m) m.hidden = true;
}

// subLine writes a row's second line; on the chat tab a far row's exit is
// marked.
function subLine(row, tab) {
  const sub = String(row.sub || '');
  const el = h('small', { class: 'ad-sub' });
  const i = tab === 'chat' && row.far ? sub.indexOf(FAR_WORDS) : -1;
  if (i < 0) el.textContent = sub;
  else el.append(sub.slice(0, i), h('span', { class: 'acc', text: FAR_WORDS }), sub.slice(i + FAR_WORDS.length));
  return el;
}

async function add(row, tab, btn) {
  btn.disabled = true;
  let v;
  try {
    v = tab === 'proc' ? await call('MainAdd', '', row.name, row.exe || '') : await call('MainAdd', row.id, '', '');
  } catch (e) {
    btn.disabled = false;
    fail(e);
    return;
  }
  sync(v, true, true);
  drawList();
  toast('<b>' + escName(row.name) + '</b> — на главной, ' + (CX.on ? 'подключится при запуске' : 'включится вместе с Velmo'));
}

// The list's rows: each is built once per answer and built again only when
// whether it is on the list changed. From LONG rows the list draws only the
// rows in its view, ROW_H pixels each.
const ROW_H = 62; // a row: its two lines of text, 2 × 10 px padding, 1 px line
const LONG = 40;
const drawn = { rows: null, els: new Map(), left: [], tab: '', listed: new Set() };

function rowEl(row, tab) {
  const listed = drawn.listed.has(row.id);
  const had = drawn.els.get(row);
  if (had && had.listed === listed) return had.el;
  let action;
  if (listed) action = h('span', { class: 'ad-on', text: '✓ На главной' });
  else {
    action = h('button', { type: 'button', class: 'btn small ad-btn', text: 'Добавить' });
    action.addEventListener('click', () => add(row, tab, action));
  }
  const el = h('div', { class: 'ad-row', 'data-id': row.id || '' }, art(row, 'ad-art'),
    h('div', { class: 'ad-t' }, h('b', { text: row.name, title: row.name }), subLine(row, tab)), action);
  drawn.els.set(row, { el, listed });
  return el;
}

function listWindow() {
  const list = $('#adList');
  if (!list || !list.classList.contains('long')) return;
  const { left, tab } = drawn;
  windowRows(list, left.length, ROW_H, (i) => rowEl(left[i], tab), 'ad-space');
}

// drawList draws the rows of the tab that hold the query; fromTop puts the
// list back at its top (a new query).
function drawList(fromTop = false) {
  const m = box();
  if (!isOpen(m)) return;
  const tab = CX.tab;
  const list = $('#adList');
  const rows = MAIN.cand[tab];
  list.classList.remove('long');
  if (!Array.isArray(rows)) {
    list.replaceChildren(h('p', { class: 'ad-wait', text: 'Ищем…' }));
    return;
  }
  const left = filterRows(rows, $('#adQ').value);
  if (!left.length) {
    list.replaceChildren(h('p', { class: 'ad-none', text: 'Ничего не нашли. Попробуйте вкладку «Другая»: там все программы, что сейчас в сети.' }));
    return;
  }
  if (drawn.rows !== rows) {
    drawn.rows = rows;
    drawn.els = new Map();
  }
  drawn.left = left;
  drawn.tab = tab;
  drawn.listed = new Set(CX.list.map((e) => e.id));
  if (fromTop) list.scrollTop = 0;
  if (left.length >= LONG) {
    list.classList.add('long');
    listWindow();
    return;
  }
  const els = left.map((r) => rowEl(r, tab));
  for (const el of els) el.style.top = '';
  if (!sameKids(list, els)) list.replaceChildren(...els);
}

// drawTab shows the chosen tab. Its rows are asked for once per opening of
// the window; a late answer is kept for its tab but drawn only while that tab
// shows, and one from an earlier opening is dropped.
async function drawTab() {
  const tab = CX.tab;
  const t = TABS.find((x) => x.id === tab) || TABS[0];
  for (const b of box().querySelectorAll('[role="tab"]')) b.setAttribute('aria-selected', String(b.dataset.tab === tab));
  $('#adNote').textContent = t.note;
  drawList(true);
  if (MAIN.cand[tab] !== undefined) return;
  MAIN.cand[tab] = null; // asked
  const asked = MAIN.cand;
  let rows;
  try {
    const v = await call('MainCandidates', tab);
    rows = Array.isArray(v) ? v : [];
  } catch (e) {
    rows = [];
    if (!authGone(e)) toast(esc(e.msg));
  }
  if (asked !== MAIN.cand) return; // the window was opened again meanwhile
  asked[tab] = rows;
  if (CX.tab === tab) drawList();
}

function setTab(tab) {
  CX.tab = tab;
  $('#adQ').value = '';
  drawTab();
}

function build(m) {
  const close = h('button', { type: 'button', class: 'mdl-x', 'aria-label': 'Закрыть', title: 'Закрыть', text: '×' });
  close.addEventListener('click', closeAdd);
  const tabs = h('div', { class: 'ad-tabs', role: 'tablist' }, ...TABS.map((t) => {
    const b = h('button', { type: 'button', role: 'tab', 'data-tab': t.id, 'aria-selected': 'false', text: t.label });
    b.addEventListener('click', () => setTab(t.id));
    return b;
  }));
  const games = h('button', { type: 'button', class: 'alink', text: 'К играм ›' });
  games.addEventListener('click', () => { closeAdd(); show('play'); });
  const list = h('div', { class: 'ad-list', id: 'adList' });
  onScrolled(list, listWindow);
  const q = h('input', { type: 'search', id: 'adQ', class: 'afield', autocomplete: 'off', placeholder: 'Поиск: название или exe', 'aria-label': 'Поиск' });
  q.addEventListener('input', () => drawList(true));
  m.replaceChildren(h('div', { class: 'mdl ad', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'adTitle' }, close,
    h('small', { class: 'mdl-k', text: 'Главная · программы' }),
    h('h2', { class: 'mdl-t', id: 'adTitle', text: 'Добавить программу' }),
    tabs,
    h('p', { class: 'ad-games' }, 'Игру сюда не добавить: игры ускоряются на экране «Играть». ', games),
    q,
    list,
    h('p', { class: 'ad-note', id: 'adNote' })));
  m.addEventListener('click', (e) => { if (e.target === m) closeAdd(); });
}

export function openAdd(tab = 'chat') {
  const m = box();
  if (!m) return;
  if (!m.firstChild) build(m);
  CX.tab = TABS.some((t) => t.id === tab) ? tab : 'chat';
  $('#adQ').value = '';
  MAIN.cand = {};
  m.hidden = false;
  drawTab();
  $('#adQ').focus();
}

// addRedraw redraws the open window's list after a new answer, so the rows
// tell what the list holds now.
export function addRedraw() {
  if (isOpen(box())) drawList();
}
