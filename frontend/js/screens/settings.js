// Settings screen: the version line, the switches and problem reports.
import { $ } from '../shell/dom.js';
import { call } from '../api.js';
import { toast } from '../shell/toast.js';
import { esc } from '../lib/format.js';
import { stubHeading } from './stub.js';

export function setVersionLine(version) {
  const el = $('#setVer');
  if (el) el.textContent = 'версия ' + version;
}

// setSwitches shows the three switches read from the settings; without
// settings they stay on.
export function setSwitches(st) {
  const on = (k, v) => {
    const el = $(`#${k}`);
    if (el) el.checked = v;
  };
  on('setSlow', st ? !!st.slow_updates : true);
  on('setWifi', st ? !!st.wifi_game : true);
  on('setWhole', st ? !st.no_whole : true);
}

// liveReport sends a problem report (or a diagnosis) and tells its id.
export async function liveReport(diagnose, btn) {
  const label = btn ? btn.textContent : '';
  if (btn) {
    btn.disabled = true;
    btn.textContent = diagnose ? 'Проверяем… до минуты' : 'Отправляем…';
  }
  try {
    const id = await call(diagnose ? 'Diagnose' : 'SendReport', '');
    toast('Отчёт отправлен: <b>' + esc(id) + '</b>. Мы уже видим его');
  } catch (e) {
    toast(esc(e.msg));
  } finally {
    if (btn) {
      btn.disabled = false;
      btn.textContent = label;
    }
  }
}

export const settings = {
  key: 'settings',
  draw() { stubHeading('settings', 'Опции'); },
  onShow() {},
};
