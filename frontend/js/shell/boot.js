// The boot run: the four checks (updates, account, edges, games), the
// boot-time update, the retry countdown and what follows the overlay.
import { $, h } from './dom.js';
import { call } from '../api.js';
import { aLater, aEvery, aStop, stopTimers } from './timers.js';
import { bar } from './anim.js';
import { closeGate, openGate } from './gate.js';
import { L, ACC } from '../lib/state.js';
import { takeGames } from '../lib/ctl/play.js';
import * as B from '../lib/bootsteps.js';
import { takeAccount } from '../lib/ctl/account.js';
import { closeUpdateDialog, showUpdateStrip } from './update.js';
import { liveReady } from './ready.js';

// How long the fourth line stays lit before the overlay sweeps away, and how
// long the sweep and fade take before the gate or the ready page (with the
// sweep's duration in css/style.css). Short: the overlay tells what the
// start checks, it is not a wait of its own.
const FOURTH_LINE_MS = 150;
const CLOSE_MS = 320;

let segIndex = 0;

function line(text, status, tone) {
  const row = h('li', { class: 'bline' }, h('span', { class: 'btext' }), h('span', { class: 'bstat' }));
  $('#bootLog').append(row);
  const seg = $('#bootBar').children[segIndex++];
  const set = (t, s, k) => {
    row.querySelector('.btext').textContent = t;
    row.querySelector('.bstat').textContent = s;
    row.dataset.tone = k;
    if (seg) seg.dataset.tone = k;
  };
  set(text, status, tone);
  return { set, row };
}

const ok = (text) => line(text, 'OK', 'ok');

class StepFailed {
  constructor(text, f) {
    this.text = text;
    this.msg = f && f.msg;
    this.code = f && f.code;
  }
}

// liveBoot starts a run unless one is under way.
export function liveBoot() {
  if (L.booting) return;
  liveBootRun();
}

async function liveBootRun() {
  L.booting = true;
  stopTimers();
  closeGate();
  closeUpdateDialog();
  const boot = $('#boot');
  boot.hidden = false;
  boot.classList.remove('done');
  $('#bootLog').replaceChildren();
  bar($('#bootBar'), 4);
  segIndex = 0;
  $('#bootErr').hidden = true;
  $('#bootRetry').disabled = true;
  $('#bootVer').textContent = 'версия ' + ACC.ver;
  try {
    if (await checkUpdates()) return; // the new version takes over
    await checkAccount();
    await checkNetwork();
    await checkGames();
  } catch (e) {
    if (!(e instanceof StepFailed)) throw e;
    // A step the program refused for a lost sign-in is not retried: no
    // other answer comes before a new sign-in.
    if (e.code === 'unauthorized') signedOut();
    else failed(e);
    return;
  }
  aLater(finishBoot, FOURTH_LINE_MS);
}


// checkUpdates gives true when the boot-time update installed a new version.
async function checkUpdates() {
  let view = null;
  try {
    view = await call('CheckUpdate');
  } catch {
    view = null; // no answer counts as no update
  }
  L.update = view && view.available ? view : null;
  ACC.update = !!(view && view.available && !view.required);
  switch (B.updateStep(view, L.bootUpdTried)) {
    case 'ok':
      ok(B.updateOkText(ACC.ver));
      return false;
    case 'later':
      line(B.updateLaterText(view.version), 'ПОЗЖЕ', 'warn');
      return false;
    default:
      return bootUpdate(view.version);
  }
}

// bootUpdate installs an available update once per run of the page.
async function bootUpdate(version) {
  L.bootUpdTried = true;
  const ln = line('обновления: ставим версию ' + version, '0%', 'warn');
  let busy = false;
  const poll = aEvery(async () => {
    if (busy) return;
    busy = true;
    try {
      const p = await call('UpdateStatus');
      if (!poll.dead) {
        const r = B.updateProgressLine(p, version);
        ln.set(r.text, r.status, r.ok ? 'ok' : 'warn');
      }
    } catch {
      // the next tick asks again
    } finally {
      busy = false;
    }
  }, 250);
  try {
    await call('ApplyUpdate');
    return true;
  } catch {
    poll.dead = true;
    aStop(poll);
    ln.set(B.updateFailedText(version), 'ПОЗЖЕ', 'warn');
    return false;
  }
}

async function checkAccount() {
  let view;
  try {
    view = await call('Account');
  } catch (e) {
    throw new StepFailed('аккаунт: нет ответа', e);
  }
  if (view) takeAccount(view);
  else ACC.signedIn = false;
  const r = B.accountLine(view);
  line(r.text, r.status, r.warn ? 'warn' : 'ok');
}

async function checkNetwork() {
  let view;
  try {
    view = await call('Network', false);
  } catch (e) {
    throw new StepFailed('сеть: наши серверы не отвечают', e);
  }
  if (view) L.net = view;
  const r = B.networkLine(view);
  if (r.fail) throw new StepFailed(r.text, { msg: r.msg });
  ok(r.text);
}

async function checkGames() {
  let view;
  try {
    view = await call('Games');
  } catch (e) {
    throw new StepFailed('игры: список не загрузился', e);
  }
  takeGames(view);
  ok(B.gamesLine(view || {}).text);
}

function failed(e) {
  line(e.text, 'НЕТ', 'bad');
  $('#bootErrMsg').textContent = e.msg || B.NO_LINK;
  $('#bootErr').hidden = false;
  L.booting = false;
  $('#bootRetry').disabled = false;
  let left = B.RETRY_S;
  const count = $('#bootCount');
  count.textContent = 'повтор через ' + left + ' с';
  aEvery(() => {
    left--;
    if (left <= 0) {
      liveBoot();
      return;
    }
    count.textContent = 'повтор через ' + left + ' с';
  }, 1000);
}

// signedOut ends the run in the gate that a signed-out start ends in.
function signedOut() {
  ACC.signedIn = false;
  const r = B.accountLine(null);
  line(r.text, r.status, 'warn');
  aLater(finishBoot, FOURTH_LINE_MS);
}

function finishBoot() {
  $('#boot').classList.add('done'); // the sweep and the fade
  aLater(() => {
    $('#boot').hidden = true;
    L.booting = false;
    showUpdateStrip();
    const next = B.afterBoot(L.update, ACC.signedIn);
    if (next === 'force') openGate('force');
    else if (next === 'auth') openGate('auth');
    else liveReady();
  }, CLOSE_MS);
}

export function wireBoot() {
  $('#bootRetry').addEventListener('click', () => liveBoot());
}
