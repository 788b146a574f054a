// The sign-in gate's steps: the address, the code from the letter and the
// closing step.
import { $, $$, h } from '../shell/dom.js';
import { call } from '../api.js';
import { gateBody, registerGate, setGateBack, closeGate } from '../shell/gate.js';
import { aLater, aEvery, aStop, stopTimers } from '../shell/timers.js';
import { toast } from '../shell/toast.js';
import { show } from '../shell/nav.js';
import { ACC, AUTH } from '../lib/state.js';
import { esc, escName, mmss, plural } from '../lib/format.js';
import { takeAccount } from '../lib/ctl/account.js';
import { liveReady } from '../shell/ready.js';

// Fixed texts of this build: the field's example, the domain hint's example
// and the sender of the code letters.
const EXAMPLE_MAIL = 'name@mail.ru';
const EXAMPLE_DOMAIN = 'mail.ru';
const SENDER = 'code@velmo.app';

const RESEND_FIRST_S = 45;
const RESEND_NEXT_S = 60;
const RESEND_SEGS = 20;
const DELIVERY_CHECKS_S = [6, 15, 30, 60];

const MARK = '<svg class="amark" viewBox="0 0 16 16" aria-hidden="true"><path d="M1 3h5l2 4 2-4h5l-7 11z"/></svg>';
const MAIL_ICON = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M3 6h18v12H3zM3 6l9 7 9-7"/></svg>';

let step = '';
let run = 0; // bumped by every step, so an answer of an earlier step is dropped

// mailProblem gives the error line for a trimmed address, or '' when it fits.
export function mailProblem(addr) {
  if (addr === '') return 'Введите почту: на неё придёт код.';
  if (/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(addr)) return '';
  if (addr.includes('@')) return 'Проверьте адрес: после «@» нужен домен, например ' + EXAMPLE_DOMAIN + '.';
  return 'Проверьте адрес: в нём нет «@».';
}

export function triesText(left) {
  return 'Неверный код. ' + plural(left, 'Осталась', 'Осталось', 'Осталось') + ' ' + left + ' ' +
    plural(left, 'попытка', 'попытки', 'попыток') + ', потом придётся запросить новый код.';
}

function begin(name) {
  stopTimers();
  step = name;
  return ++run;
}

// authStep shows one of the gate's steps: "mail", "code" or "done".
export function authStep(name) {
  if (name === 'code') codeStep();
  else if (name === 'done') doneStep();
  else mailStep();
}

function mailStep() {
  begin('mail');
  gateBody(
    '<div class="abrand">' + MARK + '<span>Velmo</span></div>' +
    '<h2 class="gt">Вход</h2>' +
    '<p class="asub">Пришлём код на почту, пароль не нужен. Аккаунт создастся сам.</p>' +
    '<form id="authMailForm" class="aform" novalidate>' +
    '<label class="alabel" for="authMail">Почта</label>' +
    '<input id="authMail" class="afield" type="email" inputmode="email" autocomplete="email" spellcheck="false" placeholder="' + EXAMPLE_MAIL + '">' +
    '<p id="authErr" class="aerr" role="alert"></p>' +
    '<button id="authSend" class="btn big" type="submit"><span class="bl">Получить код</span><span class="bs">придёт на почту за полминуты</span></button>' +
    '</form>' +
    '<p class="alegal">Нажимая «Получить код», вы принимаете <a href="#" data-doc="oferta">оферту</a> и даёте ' +
    '<a href="#" data-doc="soglasie">согласие на обработку персональных данных</a> по <a href="#" data-doc="privacy">политике</a>.</p>',
  );
  const field = $('#authMail');
  field.value = ACC.mail || '';
  field.addEventListener('input', () => {
    field.classList.remove('bad');
    $('#authErr').textContent = '';
  });
  $('#authMailForm').addEventListener('submit', (e) => {
    e.preventDefault();
    sendCode();
  });
  aLater(() => field.focus(), 80);
}

async function sendCode() {
  const field = $('#authMail');
  const btn = $('#authSend');
  if (!field || btn.disabled) return;
  const addr = field.value.trim();
  const problem = mailProblem(addr);
  if (problem) {
    field.classList.add('bad');
    $('#authErr').textContent = problem;
    field.focus();
    return;
  }
  ACC.mail = addr;
  const mine = run;
  btn.disabled = true;
  btn.classList.add('busy');
  btn.querySelector('.bl').textContent = 'Шлём код…';
  try {
    await call('RequestCode', addr);
  } catch (e) {
    if (mine !== run) return;
    btn.disabled = false;
    btn.classList.remove('busy');
    btn.querySelector('.bl').textContent = 'Получить код';
    field.classList.add('bad');
    $('#authErr').textContent = e.msg;
    return;
  }
  if (mine === run) codeStep();
}

function codeStep() {
  const mine = begin('code');
  const addr = ACC.mail;
  let cells = '';
  for (let i = 1; i <= 6; i++) {
    cells += '<input class="acell" type="text" inputmode="numeric" pattern="[0-9]*" maxlength="6" aria-label="Цифра ' + i + '"' +
      (i === 1 ? ' autocomplete="one-time-code"' : ' autocomplete="off"') + '>';
  }
  gateBody(
    '<div class="atop"><button class="alink" type="button" data-back><span aria-hidden="true">← </span>Назад</button></div>' +
    '<h2 class="gt">Код из письма</h2>' +
    '<p class="asub">Отправили на <b>' + esc(addr) + '</b>. Письмо от ' + esc(SENDER) + ', загляните и в «Спам».</p>' +
    '<div id="authCells" class="acells" role="group" aria-label="Код из 6 цифр">' + cells + '</div>' +
    '<p id="authErr" class="aerr" role="alert"></p>' +
    '<div id="authDeliv" class="adeliv" hidden><b>Письмо не дойдёт</b><p></p><button class="btn small" type="button" data-authback></button></div>' +
    '<div class="arow"><span id="authResend" class="mono"></span><span class="atries">Попытки <span id="authTries"></span></span></div>' +
    '<div id="authBar" class="segbar"></div>' +
    '<div class="arow"><button class="alink" type="button" data-authback>Назад — изменить почту</button><span class="anote">Код действует 10 минут.</span></div>',
  );
  $$('[data-authback]').forEach((b) => b.addEventListener('click', () => mailStep()));
  drawTries();
  startResend(RESEND_FIRST_S);
  watchDelivery(addr, mine);
  wireCode(addr);
  aLater(() => { const c = $('.acell'); if (c) c.focus(); }, 80);
}

function drawTries() {
  const box = $('#authTries');
  if (!box) return;
  const marks = [];
  for (let i = 0; i < 5; i++) marks.push(h('i', { class: i < 5 - AUTH.left ? 'spent' : '' }));
  box.replaceChildren(...marks);
}

// startResend counts down to the resend link; the bar empties with it.
function startResend(seconds) {
  const text = $('#authResend');
  const barEl = $('#authBar');
  barEl.replaceChildren(...Array.from({ length: RESEND_SEGS }, () => h('i', { class: 'seg on' })));
  let left = seconds;
  const draw = () => {
    const lit = Math.ceil((left / seconds) * RESEND_SEGS);
    $$('.seg', barEl).forEach((s, i) => s.classList.toggle('on', i < lit));
    if (left > 0) {
      text.textContent = 'Новый код через ' + mmss(left * 1000);
      return;
    }
    const b = h('button', { class: 'alink', type: 'button', text: 'Отправить код ещё раз' });
    b.addEventListener('click', () => resend(b));
    text.replaceChildren(b);
  };
  draw();
  const t = aEvery(() => {
    left--;
    draw();
    if (left <= 0) aStop(t);
  }, 1000);
}

async function resend(btn) {
  const mine = run;
  const addr = ACC.mail;
  btn.disabled = true;
  try {
    await call('RequestCode', addr);
  } catch (e) {
    btn.disabled = false;
    toast(esc(e.msg));
    return;
  }
  toast('Новый код отправлен на <b>' + esc(addr) + '</b>');
  if (mine === run) startResend(RESEND_NEXT_S);
}

// watchDelivery asks about the letter a few times; a refused letter shows
// the delivery box once.
function watchDelivery(addr, mine) {
  for (const s of DELIVERY_CHECKS_S) {
    aLater(async () => {
      let v;
      try {
        v = await call('CodeStatus', addr);
      } catch {
        return;
      }
      const box = $('#authDeliv');
      if (mine !== run || step !== 'code' || !v || v.status !== 'refused' || !box || !box.hidden || ACC.mail !== addr) return;
      box.querySelector('p').textContent = v.message || '';
      box.querySelector('button').textContent = v.mailbox ? 'Исправить адрес' : 'Указать другую почту';
      box.hidden = false;
    }, s * 1000);
  }
}

function wireCode(addr) {
  const cells = $$('.acell');
  const code = () => cells.map((c) => c.value).join('');
  const mark = () => cells.forEach((c) => c.classList.toggle('full', c.value !== ''));
  let busy = false;
  const changed = () => {
    mark();
    const err = $('#authErr');
    if (err) err.textContent = '';
    cells.forEach((c) => c.classList.remove('bad'));
    if (!busy && cells.every((c) => c.value.length === 1)) submit();
  };
  const spread = (from, digits) => {
    let i = from;
    for (const d of digits) {
      if (i > 5) break;
      cells[i++].value = d;
    }
    cells[Math.min(i, 5)].focus();
  };
  cells.forEach((c, i) => {
    c.addEventListener('input', () => {
      const digits = c.value.replace(/\D/g, '');
      if (digits.length > 1) spread(i, digits);
      else {
        c.value = digits;
        if (digits && i < 5) cells[i + 1].focus();
      }
      changed();
    });
    c.addEventListener('keydown', (e) => {
      if (e.key === 'Backspace' && c.value === '' && i > 0) {
        e.preventDefault();
        cells[i - 1].value = '';
        cells[i - 1].focus();
        changed();
      } else if (e.key === 'ArrowLeft' && i > 0) {
        e.preventDefault();
        cells[i - 1].focus();
      } else if (e.key === 'ArrowRight' && i < 5) {
        e.preventDefault();
        cells[i + 1].focus();
      }
    });
    c.addEventListener('paste', (e) => {
      e.preventDefault();
      const text = (e.clipboardData && e.clipboardData.getData('text')) || '';
      const digits = text.replace(/\D/g, '').slice(0, 6);
      if (!digits) return;
      cells.forEach((x) => { x.value = ''; });
      spread(0, digits);
      changed();
    });
  });
  const submit = async () => {
    busy = true;
    const mine = run;
    cells.forEach((c) => { c.disabled = true; });
    let view;
    try {
      view = await call('Login', addr, code());
    } catch (e) {
      if (mine !== run) return;
      if (e.code === 'code_invalid') {
        AUTH.left = Math.max(0, AUTH.left - 1);
        drawTries();
      }
      const box = $('#authCells');
      box.classList.remove('shake');
      void box.offsetWidth;
      box.classList.add('shake');
      cells.forEach((c) => c.classList.add('bad'));
      $('#authErr').textContent = e.code === 'code_invalid' && AUTH.left > 0 ? triesText(AUTH.left) : e.msg;
      aLater(() => {
        cells.forEach((c) => { c.disabled = false; c.value = ''; c.classList.remove('full', 'bad'); });
        busy = false;
        cells[0].focus();
      }, 650);
      return;
    }
    if (mine !== run) return;
    cells.forEach((c) => c.classList.add('good'));
    if (view) takeAccount(view);
    aLater(() => doneStep(), 520);
  };
}

function doneStep() {
  begin('done');
  const me = (ACC.devices || []).find((d) => d.me);
  gateBody(
    '<h2 class="gt">Готово</h2>' +
    '<p class="asub">Компьютер добавлен в аккаунт.</p>' +
    '<div class="adone">' + MAIL_ICON + '<div><b>' + esc(ACC.mail) + '</b><small>' + (me && me.name ? escName(me.name) : 'этот компьютер') + ' · ' + esc(ACC.os) + '</small></div></div>' +
    '<button id="authGo" class="btn big" type="button"><span class="bl">Поехали</span><span class="bs">откроем главный экран</span></button>',
  );
  // The code's cells are disabled by now: the step's one button takes the
  // keyboard, so that Enter goes on at once.
  $('#authGo').focus({ preventScroll: true });
  $('#authGo').addEventListener('click', () => {
    step = '';
    ACC.signedIn = true;
    closeGate();
    show('play');
    liveReady();
    toast('Вы вошли как <b>' + esc(ACC.mail) + '</b>');
  });
}

// Escape goes back from the code step to the mail step.
function signinEscape() {
  if (step === 'code') mailStep();
}

registerGate('auth', mailStep, signinEscape);
setGateBack(mailStep);
