// Account screen and the account as shown: the address, the staff role, the
// devices with a remote sign-out each, support and the logout.
import { $, h } from '../shell/dom.js';
import { call } from '../api.js';
import { toast } from '../shell/toast.js';
import { authLost } from '../shell/gate.js';
import { S, ACC, on } from '../lib/store.js';
import { esc, escName } from '../lib/format.js';
import { authGone } from '../lib/uierror.js';
import { SUPPORT } from '../config.js';
import { takeAccount } from '../lib/ctl/account.js';
import { stopSession } from '../lib/ctl/live.js';

export const STAFF = { owner: 'Владелец', admin: 'Администратор', manager: 'Менеджер', support: 'Поддержка', accountant: 'Бухгалтер' };

const LOGOUT = 'Выйти из аккаунта';
const LOGOUT_ARMED = 'Нажмите ещё раз, чтобы выйти';
const ARM_MS = 3000;
const COPIED_MS = 1600;

// liveRefreshAccount asks for the account again.
async function liveRefreshAccount() {
  let v;
  try {
    v = await call('Account');
  } catch (e) {
    if (!authGone(e)) toast(esc(e.msg));
    return;
  }
  if (v) takeAccount(v);
  else authLost();
}

async function liveDeviceOff(d, btn) {
  btn.disabled = true;
  try {
    await call('RemoveDevice', d.id);
  } catch (e) {
    btn.disabled = false;
    if (!authGone(e)) toast(esc(e.msg));
    return;
  }
  toast('<b>' + escName(d.name || 'Компьютер') + '</b>: вход завершён, место освободилось');
  await liveRefreshAccount();
}

// liveLogout stops a running session (its summary is shown), then signs out;
// the program has signed out locally even when its call fails.
async function liveLogout() {
  if (S.boosted) {
    try {
      await stopSession();
    } catch {
      // the sign-out goes on
    }
  }
  try {
    await call('Logout');
  } catch {
    // signed out locally anyway
  }
  authLost();
}

const PC_ICON = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M3 4h18v12H3zM8 20h8M12 16v4"/></svg>';

function deviceRow(d) {
  const icon = h('span', { class: 'devi' });
  icon.innerHTML = PC_ICON;
  const info = h('div', { class: 'devt' },
    h('b', {}, h('bdi', { text: d.name })),
    h('small', { text: (d.me ? 'этот компьютер · ' : '') + d.os + ' · ' + d.seen }));
  const row = h('li', { class: 'dev' + (d.me ? ' me' : ''), 'data-id': d.id }, icon, info);
  if (d.me) row.append(h('span', { class: 'tag on', text: 'Вы здесь' }));
  else {
    const b = h('button', { class: 'btn ghost small', type: 'button', text: 'Выйти на нём' });
    b.addEventListener('click', () => liveDeviceOff(d, b));
    row.append(b);
  }
  return row;
}

let armTimer = 0;

function onLogout(btn) {
  if (armTimer) {
    clearTimeout(armTimer);
    armTimer = 0;
    btn.textContent = LOGOUT;
    liveLogout();
    return;
  }
  btn.textContent = LOGOUT_ARMED;
  btn.classList.add('armed');
  armTimer = setTimeout(() => {
    armTimer = 0;
    btn.textContent = LOGOUT;
    btn.classList.remove('armed');
  }, ARM_MS);
}

async function onCopy(btn, code) {
  try {
    await navigator.clipboard.writeText(SUPPORT);
  } catch {
    const r = document.createRange();
    r.selectNodeContents(code);
    const sel = getSelection();
    sel.removeAllRanges();
    sel.addRange(r);
    return;
  }
  btn.textContent = 'Скопировано';
  setTimeout(() => { btn.textContent = 'Скопировать'; }, COPIED_MS);
}

on('account', () => account.draw());

export const account = {
  key: 'account',
  draw() {
    const wrap = $('[data-screen="account"] .wrap');
    if (!wrap) return;
    clearTimeout(armTimer);
    armTimer = 0;
    const role = h('span', { class: 'tag on', id: 'accRole', text: STAFF[ACC.staff] || '' });
    role.hidden = !ACC.staff;
    const head = h('div', { class: 'shrow' }, h('h1', { class: 'sh', text: 'Аккаунт' }),
      h('div', { class: 'tags' }, role, h('span', { class: 'tag clamp2', id: 'accMail', text: ACC.mail, title: ACC.mail })));
    const devs = h('ul', { class: 'devs', id: 'accDevices' }, ...ACC.devices.map(deviceRow));
    const code = h('code', { class: 'mono', id: 'accSupport', text: SUPPORT });
    const copy = h('button', { class: 'btn ghost small', type: 'button', text: 'Скопировать' });
    copy.addEventListener('click', () => onCopy(copy, code));
    const out = h('button', { class: 'btn bad', type: 'button', id: 'accLogout', text: LOGOUT });
    out.addEventListener('click', () => onLogout(out));
    wrap.replaceChildren(head, h('div', { class: 'cols2 accgrid' },
      h('section', { class: 'panel' }, h('h2', { class: 'ph', text: 'Устройства' }), devs),
      h('section', { class: 'panel' }, h('h2', { class: 'ph', text: 'Вход и поддержка' }),
        h('p', { class: 'pt', text: 'Вход по коду из письма, пароль не нужен. Вопросы по аккаунту и оплате пишите в поддержку.' }),
        h('div', { class: 'supp' }, code, copy), out)));
  },
  onShow() {},
};
