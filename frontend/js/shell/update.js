// The update strip of the Play screen, the update dialog and the download
// view they share with the required-update gate.
import { $, h } from './dom.js';
import { call } from '../api.js';
import { toast } from './toast.js';
import { bar, fill } from './anim.js';
import { S, L, ACC } from '../lib/state.js';
import { esc } from '../lib/format.js';
import { authGone } from '../lib/uierror.js';
import * as U from '../lib/update.js';

const POLL_MS = 250;
const ARROW = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M12 4v11M7 10l5 5 5-5M5 20h14"/></svg>';
const CROSS = '<svg viewBox="0 0 12 12" aria-hidden="true"><path d="M1.5 1.5l9 9M10.5 1.5l-9 9"/></svg>';

// dlArea builds a download area: the bar, the amount line (when asked) and
// the step list.
export function dlArea(id, withAmount = true) {
  const area = h('div', { class: 'udl', id, hidden: true },
    h('div', { class: 'segbar udlbar' }),
    withAmount ? h('div', { class: 'udlline mono' }, h('span', { class: 'udlgot' }), h('span', { class: 'udlspeed' })) : null,
    h('ol', { class: 'ulog' }));
  return area;
}

export function dlStep(area, text) {
  area.querySelector('.ulog').append(h('li', {}, h('span', { text }), h('b', { text: 'OK' })));
}

let downloading = false;

// liveDownload runs the update: ApplyUpdate, with its progress polled every
// 250 ms into area. failed runs when ApplyUpdate fails.
export function liveDownload(area, failed) {
  area.hidden = false;
  const segs = area.querySelector('.udlbar');
  bar(segs, U.DL_SEGS);
  area.querySelector('.ulog').replaceChildren();
  const got = area.querySelector('.udlgot');
  const spd = area.querySelector('.udlspeed');
  if (got) got.textContent = '';
  if (spd) spd.textContent = '';
  const version = (L.update && L.update.version) || '';
  let step = '';
  let prev = { got: 0, at: Date.now() };
  let busy = false;
  let dead = false;
  downloading = true;
  const timer = setInterval(async () => {
    if (busy) return;
    busy = true;
    let p;
    try {
      p = await call('UpdateStatus');
    } catch {
      return; // skipped; the next tick asks again
    } finally {
      busy = false;
    }
    if (dead || !p) return;
    fill(segs, U.lit(p) / U.DL_SEGS);
    const now = Date.now();
    if (got) got.textContent = U.amount(p);
    if (spd && step !== 'install') spd.textContent = U.speed(prev.got, Number(p.got) || 0, now - prev.at);
    prev = { got: Number(p.got) || 0, at: now };
    if (p.step !== step) {
      step = p.step;
      for (const t of U.stepLines(step, version)) dlStep(area, t);
      if (step === 'install' && spd) spd.textContent = 'скачано';
    }
  }, POLL_MS);
  (async () => {
    try {
      await call('ApplyUpdate');
    } catch (e) {
      dead = true;
      downloading = false;
      clearInterval(timer);
      if (!authGone(e)) toast(esc(e.msg));
      failed();
    }
    // On success the program quits and the new version starts; the
    // progress keeps being polled until then.
  })();
}

// The strip and the dialog are built into their empty placeholders
// (#updStrip, #updM) on first use.
function buildStrip(s) {
  if (s.firstChild) return;
  const icon = h('i', { class: 'uicon' });
  icon.innerHTML = ARROW;
  const what = h('button', { class: 'btn ghost small', type: 'button', id: 'updWhat', text: 'Что нового' });
  const now = h('button', { class: 'btn small', type: 'button', id: 'updNow', text: 'Обновить' });
  what.addEventListener('click', () => openUpd(false));
  now.addEventListener('click', () => openUpd(true));
  s.classList.add('panel', 'ustrip');
  s.append(icon, h('div', { class: 'utext' }, h('b', { id: 'updStripTitle' }), h('span', { id: 'updStripLine' })), h('div', { class: 'ubtns' }, what, now));
}

function buildDialog(m) {
  if (m.firstChild) return;
  const close = h('button', { class: 'lclose', type: 'button', id: 'updClose', 'aria-label': 'Закрыть', title: 'Закрыть' });
  close.innerHTML = CROSS;
  close.addEventListener('click', () => closeUpdateDialog());
  const go = h('button', { class: 'btn', type: 'button', id: 'updGo', text: 'Обновить сейчас' });
  const later = h('button', { class: 'btn ghost', type: 'button', id: 'updLater', text: 'После матча' });
  go.addEventListener('click', () => startUpd());
  later.addEventListener('click', () => {
    closeUpdateDialog();
    toast('Хорошо, обновим, когда закончите играть');
  });
  m.append(h('div', { class: 'lbox ubox', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'updTitle' },
    close,
    h('small', { class: 'lkind', text: 'Обновление' }),
    h('h2', { class: 'gt', id: 'updTitle' }),
    h('p', { class: 'vline mono', id: 'updVer' }),
    h('div', { class: 'ubody' },
      h('ul', { class: 'chlog', id: 'updLog' }),
      h('p', { class: 'ubusy', id: 'updBusy', hidden: true, text: 'Сейчас идёт ускорение. Обновим после матча, чтобы не прервать игру.' }),
      dlArea('updDl'),
      h('div', { class: 'uact', id: 'updAct' }, go, later))));
}

// liveUpdTexts fills the strip and the dialog from the last update view.
export function liveUpdTexts() {
  const v = L.update;
  if (!v || !v.available) return;
  const s = $('#updStrip');
  if (s) {
    buildStrip(s);
    const t = U.stripTexts(v);
    $('#updStripTitle').textContent = t.title;
    $('#updStripLine').textContent = t.line;
  }
  const m = $('#updM');
  buildDialog(m);
  $('#updTitle').textContent = 'Velmo ' + (v.version ?? '');
  $('#updVer').replaceChildren('сейчас ', h('b', { text: v.current ?? '' }), ' · размер ', h('b', { text: U.sizeMB(v.size_mb) }),
    ' · вышло ', h('b', { text: v.date ?? '' }));
  $('#updLog').replaceChildren(...(v.notes || []).map((n) => {
    const tag = U.noteTag(n);
    return h('li', { 'data-tag': tag }, h('span', { class: 'ctag', text: tag }), h('span', { text: U.noteText(n) }));
  }));
}

export function showUpdateStrip() {
  const s = $('#updStrip');
  if (!s) return;
  if (ACC.update) liveUpdTexts();
  s.hidden = !ACC.update;
}

export function closeUpdateDialog() {
  const m = $('#updM');
  if (m) m.hidden = true;
}

// openUpd shows the dialog; with start set and no session running the
// update begins at once.
export function openUpd(start) {
  liveUpdTexts();
  const m = $('#updM');
  buildDialog(m);
  m.hidden = false;
  $('#updDl').hidden = !downloading;
  $('#updAct').hidden = downloading;
  $('#updBusy').hidden = !S.boosted;
  $('#updGo').textContent = S.boosted ? 'Обновить после матча' : 'Обновить сейчас';
  $('#updLater').hidden = S.boosted;
  if (start && !S.boosted && !downloading) startUpd();
}

export function startUpd() {
  if (S.boosted) {
    closeUpdateDialog();
    toast('Обновим после матча. Ускорение не прервётся.');
    return;
  }
  if (downloading) return;
  $('#updAct').hidden = true;
  liveDownload($('#updDl'), () => { $('#updAct').hidden = false; });
}
