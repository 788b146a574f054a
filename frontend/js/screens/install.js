// The install gate (a window started to install) and the required-update
// gate.
import { $, h } from '../shell/dom.js';
import { call } from '../api.js';
import { gateBody, registerGate } from '../shell/gate.js';
import { aLater, aEvery, aStop } from '../shell/timers.js';
import { toast } from '../shell/toast.js';
import { bar, fill } from '../shell/anim.js';
import { L, ACC } from '../lib/state.js';
import { esc } from '../lib/format.js';
import { sizeMB, DL_SEGS } from '../lib/update.js';
import { dlArea, dlStep, liveDownload } from '../shell/update.js';

const DEFAULT_DIR = 'C:\\Program Files\\Velmo';
const STEPS = ['файлы Velmo', 'сетевой драйвер Wintun', 'ярлыки', 'запуск без вопроса Windows', 'удаление через «Приложения» Windows'];
const SEG_MS = 90;
const SEG_UNTIL = 20;
const STEP_MS = 180;
const LAUNCH_MS = 800;

function bigButton(id, label, small) {
  return h('button', { class: 'btn big', type: 'button', id }, h('span', { class: 'bl', text: label }), h('span', { class: 'bs', text: small }));
}

function swRow(title, hint, input) {
  return h('div', { class: 'iopt' }, h('div', { class: 'stext' }, h('b', { text: title }), hint ? h('div', { class: 'rt', text: hint }) : null), input);
}

export async function installStep() {
  let info;
  try {
    info = await call('InstallInfo');
  } catch {
    info = null;
  }
  const v = info || { dir: DEFAULT_DIR, version: ACC.ver, installed: false };
  let dir = v.dir || DEFAULT_DIR;
  const version = v.version || ACC.ver;
  gateBody('<div class="ghead"><span class="tag g-good" id="instVer"></span></div><h2 class="gt" id="instTitle"></h2><p class="asub" id="instSub"></p><div id="instForm"></div>');
  $('#instVer').textContent = 'версия ' + version;
  if (v.installed) {
    $('#instTitle').textContent = 'Обновление Velmo';
    $('#instSub').replaceChildren('Сейчас установлена версия ', h('b', { text: v.installed_version ?? '' }), '. Обновим до ',
      h('b', { text: version }), ', вход и настройки сохранятся.');
  } else {
    $('#instTitle').textContent = 'Установка Velmo';
    $('#instSub').textContent = 'Поставим Velmo на этот компьютер. Это займёт несколько секунд.';
  }

  const form = $('#instForm');
  let change = null;
  if (v.installed) {
    form.append(h('p', { class: 'idir' }, 'папка ', h('b', { class: 'mono', id: 'instDir', text: dir })));
  } else {
    change = h('button', { class: 'btn ghost small', type: 'button', id: 'instChange', text: 'Изменить' });
    const shown = h('div', { class: 'rt mono', id: 'instDir', text: dir });
    form.append(h('div', { class: 'iopt' }, h('div', { class: 'stext' }, h('b', { text: 'Папка установки' }), shown), change));
    change.addEventListener('click', async () => {
      let picked;
      try {
        picked = await call('ChooseInstallDir', dir);
      } catch (e) {
        toast(esc(e.msg));
        return;
      }
      if (picked) {
        dir = String(picked);
        shown.textContent = dir;
      }
    });
  }
  const desk = h('input', { type: 'checkbox', id: 'instDesk', role: 'switch' });
  desk.checked = true;
  form.append(swRow('Ярлык на рабочем столе', 'в меню «Пуск» ярлык будет всегда', h('label', { class: 'sw' }, desk, h('i', { class: 'knob' }))));
  const area = dlArea('instDl', false);
  const err = h('p', { class: 'ferr', id: 'instErr', role: 'alert', hidden: true });
  const go = bigButton('instGo', v.installed ? 'Обновить' : 'Установить', 'бесплатно · несколько секунд');
  form.append(area, err, go, h('p', { class: 'anote inote', text: 'Velmo ставит сетевой драйвер Wintun: через него идёт трафик игр. Windows спросит разрешение один раз, при установке, — дальше Velmo запускается без вопросов.' }));

  go.addEventListener('click', async () => {
    go.disabled = true;
    go.querySelector('.bl').textContent = 'Устанавливаем…';
    if (change) change.disabled = true;
    area.hidden = false;
    err.hidden = true;
    const segs = area.querySelector('.udlbar');
    bar(segs, DL_SEGS);
    area.querySelector('.ulog').replaceChildren();
    let n = 0;
    const t = aEvery(() => {
      if (n < SEG_UNTIL) fill(segs, ++n / DL_SEGS);
    }, SEG_MS);
    try {
      await call('Install', desk.checked, dir);
    } catch (e) {
      aStop(t);
      go.disabled = false;
      go.querySelector('.bl').textContent = 'Повторить';
      if (change) change.disabled = false;
      err.textContent = e.msg;
      err.hidden = false;
      return;
    }
    aStop(t);
    fill(segs, 1);
    STEPS.forEach((s, i) => {
      if (i === 0) dlStep(area, s);
      else aLater(() => dlStep(area, s), i * STEP_MS);
    });
    aLater(() => {
      const launch = bigButton('instLaunch', 'Запустить Velmo', 'установка завершена');
      launch.addEventListener('click', async () => {
        launch.disabled = true;
        try {
          await call('LaunchInstalled');
        } catch (e) {
          toast(esc(e.msg));
        }
      });
      go.replaceWith(launch);
    }, LAUNCH_MS);
  });
}

export function forceStep() {
  const u = L.update || {};
  gateBody('<div class="ghead"><span class="tag g-bad" id="forceVer"></span></div><h2 class="gt">Обновите Velmo</h2><p class="asub" id="forceSub"></p>' +
    '<p class="vline mono" id="forceLine"></p><div id="forceForm"></div>');
  $('#forceVer').textContent = ACC.ver + ' устарела';
  $('#forceSub').replaceChildren('Версия ', h('b', { text: ACC.ver }),
    ' больше не подключается к сети: мы сменили способ входа на узлы. Обновление займёт меньше минуты, вход и настройки сохранятся.');
  $('#forceLine').replaceChildren(ACC.ver, ' → ', h('b', { text: u.version ?? '' }), ' · размер ', h('b', { text: sizeMB(u.size_mb) }));
  const area = dlArea('forceDl');
  const go = bigButton('forceGo', 'Обновить', 'меньше минуты');
  $('#forceForm').append(area, go,
    h('p', { class: 'anote inote', text: 'Установщик скачивается с сервера Velmo и проверяется нашей цифровой подписью. Файл без нашей подписи не установится.' }));
  go.addEventListener('click', () => {
    go.disabled = true;
    go.querySelector('.bl').textContent = 'Обновляем…';
    liveDownload(area, () => {
      go.disabled = false;
      go.querySelector('.bl').textContent = 'Обновить';
    });
  });
}

registerGate('install', () => { installStep(); });
registerGate('force', forceStep);
