// The route pop-up of a main-screen card: which exit the program goes out of.
import { call } from '../../api.js';
import { $, h, isOpen } from '../../shell/dom.js';
import { toast } from '../../shell/toast.js';
import { escName } from '../../lib/format.js';
import { KIND_LABEL, routeOptions, routeWhy, ROUTE_TOAST } from '../../lib/mainview.js';
import { CX, sync, fail } from '../../lib/ctl/main.js';
import { remove } from './remove.js';

const box = () => $('#cxPopM');

export function closePop() {
  const m = box();
  if (m) m.hidden = true;
  CX.sel = '';
}

async function choose(id, route) {
  const rec = CX.cards[id];
  if (!rec) return;
  let v;
  try {
    v = await call('MainRoute', id, route === 'auto' ? '' : route);
  } catch (e) {
    fail(e);
    return;
  }
  sync(v, true);
  toast('<b>' + escName(rec.name) + '</b> — ' + ROUTE_TOAST[route]);
}

function draw() {
  const m = box();
  const id = CX.sel;
  const rec = CX.cards[id];
  const it = CX.list.find((e) => e.id === id);
  if (!rec || !it) {
    closePop();
    return;
  }
  const close = h('button', { type: 'button', class: 'mdl-x', 'aria-label': 'Закрыть', title: 'Закрыть', text: '×' });
  close.addEventListener('click', closePop);
  const opts = routeOptions(rec).map((o) => {
    const checked = it.route === o.route;
    const b = h('button', { type: 'button', role: 'radio', class: 'rt-opt', 'data-route': o.route, 'aria-checked': String(checked), disabled: !!o.disabled },
      h('i', { class: 'rt-dot' }),
      h('span', { class: 'rt-t' }, h('b', { text: o.title }), h('small', { text: o.sub })),
      o.route === 'auto' && it.route === 'auto' && it.ms ? h('span', { class: 'rt-ms mono', text: Math.round(it.ms) + 'мс' }) : null);
    b.addEventListener('click', () => choose(id, o.route));
    return b;
  });
  const rm = h('button', { type: 'button', class: 'btn ghost small rt-rm', text: 'Убрать с главной' });
  rm.addEventListener('click', () => {
    closePop();
    remove(id);
  });
  const card = h('div', { class: 'mdl rt', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'cxPopT' }, close,
    h('small', { class: 'mdl-k', text: KIND_LABEL[rec.kind] || KIND_LABEL.proc }),
    h('h2', { class: 'mdl-t clamp2', id: 'cxPopT', title: rec.name }, h('bdi', { text: rec.name })),
    h('div', { class: 'rt-opts', role: 'radiogroup', 'aria-label': 'Маршрут' }, ...opts),
    h('p', { class: 'rt-why', text: routeWhy(rec) }),
    rm);
  m.replaceChildren(card);
}

export function openPop(id) {
  const m = box();
  if (!m || !CX.cards[id]) return;
  CX.sel = id;
  if (!m.dataset.wired) {
    m.dataset.wired = '1';
    m.addEventListener('click', (e) => { if (e.target === m) closePop(); });
  }
  m.hidden = false;
  draw();
  const first = m.querySelector('.rt-opt[aria-checked="true"]') || m.querySelector('.mdl-x');
  if (first) first.focus();
}

// popSync redraws an open pop-up after a new answer.
export function popSync() {
  const m = box();
  if (!isOpen(m) || !CX.sel) return;
  const focused = document.activeElement && m.contains(document.activeElement) ? document.activeElement.dataset.route : undefined;
  draw();
  if (focused) {
    const b = m.querySelector(`.rt-opt[data-route="${focused}"]`);
    if (b) b.focus();
  }
}
