// Settings screen: the switches, the match-server mode, support with the
// problem report and the diagnosis, the documents.
import { $, $$, h } from '../shell/dom.js';
import { liveReport } from '../shell/report.js';
import { call, set } from '../api.js';
import { toast } from '../shell/toast.js';
import { show } from '../shell/nav.js';
import { S, L, ACC, on, emit } from '../lib/store.js';
import { esc } from '../lib/format.js';
import { authGone } from '../lib/uierror.js';
import { rememberWhole } from '../lib/catalog.js';
import { autoRegion } from '../lib/ctl/play.js';

function versionText() {
  return 'версия ' + ACC.ver + (L.reportId ? ' · отчёт ' + L.reportId : '');
}

function setVersionLine() {
  const el = $('#setVer');
  if (el) el.textContent = versionText();
}

on('report', () => setVersionLine());

// setSwitches shows the three switches read from the settings; without
// settings they stay on.
function setSwitches(st) {
  const on = (k, v) => {
    const el = $(`#${k}`);
    if (el) el.checked = v;
  };
  on('setSlow', !(st && st.slow_updates === false));
  on('setWifi', !(st && st.wifi_game === false));
  on('setWhole', !(st && st.no_whole === true));
}

// A click on a document link anywhere opens it in the system's browser.
document.addEventListener('click', async (e) => {
  const a = e.target.closest && e.target.closest('[data-doc]');
  if (!a) return;
  e.preventDefault();
  try {
    await call('OpenDocument', a.dataset.doc);
  } catch (err) {
    if (!authGone(err)) toast(esc(err.msg));
  }
});

// setMatchMode sets the match-server control; every choice of a server
// moves it.
function setMatchMode(manual) {
  const c = $('#setMatch');
  if (!c) return;
  c.dataset.pos = manual ? '1' : '0';
  $$('button', c).forEach((b, i) => b.setAttribute('aria-pressed', String(i === (manual ? 1 : 0))));
}

on('region', () => setMatchMode(S.region !== 'auto'));

function switchEl(id, checked, onChange) {
  const input = h('input', { type: 'checkbox', id, role: 'switch' });
  input.checked = checked;
  input.addEventListener('change', () => onChange(input));
  return h('label', { class: 'sw' }, input, h('i', { class: 'knob' }));
}

// A switch that only announces the next version: a press flips it back.
function laterSwitch(id, checked) {
  const input = h('input', { type: 'checkbox', id, role: 'switch' });
  input.checked = checked;
  input.addEventListener('click', (e) => {
    e.preventDefault();
    toast('Эта настройка появится в следующей версии');
  });
  return h('label', { class: 'sw' }, input, h('i', { class: 'knob' }));
}

function row(title, text, control) {
  const t = h('div', { class: 'rt' });
  if (text instanceof Node) t.append(text);
  else t.textContent = text;
  return h('div', { class: 'srow' }, h('div', { class: 'stext' }, h('b', { text: title }), t), control);
}

function segmented(id, labels, pos, cls) {
  const c = h('div', { class: 'seg2 ' + (cls || ''), id, 'data-pos': String(pos) }, h('i', { class: 'slide' }));
  c.style.setProperty('--n', String(labels.length)); // the page's policy refuses style attributes
  labels.forEach((l, i) => c.append(h('button', { type: 'button', 'aria-pressed': String(i === pos), text: l })));
  return c;
}

// putBack gives what a switch's setter answers to: a change the program
// could not keep puts the switch back where it was (the program says why).
function putBack(input) {
  const want = input.checked;
  return (code) => {
    if (code === 'not_saved' && input.checked === want) input.checked = !want;
  };
}

function onSlow(input) {
  set('SetSlowUpdates', input.checked).then(putBack(input));
  toast(input.checked ? 'Со следующего матча обновления Windows не будут забивать канал' : 'Обновления Windows качаются как обычно');
}

function onWifi(input) {
  set('SetWiFiGame', input.checked).then(putBack(input));
  toast(input.checked ? 'Со следующего матча Wi-Fi будет в режиме игры' : 'Wi-Fi работает как обычно');
}

function onWhole(input) {
  set('SetWholeGames', input.checked).then(putBack(input));
  rememberWhole(!input.checked);
  emit('library');
  toast(input.checked ? 'Со следующего включения игры в облаках пойдут через Velmo целиком' : 'Игры в облаках пойдут по адресам серверов, как раньше');
}

function onMatch(manual) {
  setMatchMode(manual);
  if (!manual) {
    autoRegion();
    return;
  }
  show('home');
  setTimeout(() => {
    const p = $('[data-screen="home"] [data-servers]');
    if (p) p.scrollIntoView({ block: 'center' });
  }, 200);
  toast('Выберите сервер матча на главном экране');
}

function docLink(name, text) {
  return h('a', { href: '#', 'data-doc': name, text });
}

let drawn = false;

export const settings = {
  key: 'settings',
  setVersionLine,
  setSwitches,
  draw() {
    const sec = $('[data-screen="settings"]');
    const wrap = sec && $('.wrap', sec);
    if (!wrap || drawn) return;
    drawn = true;
    const old = $('.wrap2', sec); // the frame's placeholders
    if (old) old.remove();
    const st = L.settings;

    const match = segmented('setMatch', ['Авто', 'Вручную'], 0);
    $$('button', match).forEach((b, i) => b.addEventListener('click', () => onMatch(i === 1)));
    const mask = segmented('setMask', ['Авто', 'Всегда', 'Выкл'], 0, 'off');
    $$('button', mask).forEach((b) => { b.disabled = true; });

    const keys = h('span', {}, 'Пинг, выигрыш и потери, не сворачивая игру. Показать или скрыть: ', h('kbd', { text: 'Alt' }), ' + ', h('kbd', { text: 'G' }));
    const diag = h('button', { class: 'btn small', type: 'button', id: 'setDiag', text: 'Проверить' });
    diag.addEventListener('click', () => liveReport(true, diag));
    const rep = h('button', { class: 'btn small', type: 'button', id: 'setReport', text: 'Отправить' });
    rep.addEventListener('click', () => liveReport(false, rep));
    const docs = h('div', { class: 'docs' },
      docLink('oferta', 'Публичная оферта'),
      docLink('privacy', 'Политика обработки персональных данных'),
      docLink('soglasie', 'Согласие на обработку персональных данных'));

    const panel = (title, note, ...rows) => h('section', { class: 'panel spanel' },
      h('div', { class: 'phrow' }, h('h2', { class: 'ph', text: title }), note), ...rows);

    wrap.replaceChildren(
      h('h1', { class: 'sh', text: 'Настройки' }),
      h('div', { class: 'cols2 setgrid' },
        panel('Ускорение', null,
          row('Тише обновления Windows', 'Во время матча Windows качает обновления не быстрее 2 Мбит/с, чтобы они не забивали канал. После матча всё как было.',
            switchEl('setSlow', !(st && st.slow_updates === false), onSlow)),
          row('Wi-Fi: режим игры', 'Во время матча по Wi-Fi Windows не ищет другие сети и не усыпляет адаптер, а пакеты игры идут в быструю очередь роутера, впереди загрузок. После матча всё как было.',
            switchEl('setWifi', !(st && st.wifi_game === false), onWifi)),
          row('Игры в облаках — целиком', 'Rainbow Six Siege, PUBG, Apex, Tarkov и другие игры без своей сети серверов идут через Velmo целиком, с первого пакета, куда бы они ни подключились. Тогда весь трафик компьютера проходит через Velmo (остальное он отдаёт в интернет сам). Выключите, если что-то пошло не так: игры снова пойдут по адресам серверов, как раньше.',
            switchEl('setWhole', !(st && st.no_whole === true), onWhole)),
          row('Сервер матча', 'Авто — адаптивный маршрут: путь готов к каждому серверу игры, игра сама выбирает матч, а переход на другой сервер не прерывает ускорение. Вручную: только сервер, который вы выбрали на главном экране, остальные закрыты, пока идёт ускорение. Игре, которая выбирает город сама (Rainbow Six Siege), город записывается в её собственные настройки, а закрывать ничего не нужно.',
            match)),
        panel('Защита от блокировок', null,
          row('Маскировка трафика', 'Маскировку AmneziaWG включает сервер, чтобы провайдер не узнал трафик. На пинг не влияет.', mask)),
        panel('Во время игры', null,
          row('Мини-окно поверх игры', keys, laterSwitch('setMini', true)),
          row('Карточка после матча', 'Итоги матча картинкой для Telegram и VK.', laterSwitch('setCard', true))),
        panel('Поддержка', h('span', { class: 'mono pnote', id: 'setVer', text: versionText() }),
          row('Диагностика сети', 'Проверим пинг до наших серверов и серверов игр, путь провайдера по шагам, и отправим отчёт нам. Около минуты.', diag),
          row('Отправить отчёт', 'Журнал приложения и последние замеры. Пароли, переписки и история браузера туда не попадают.', rep),
          row('Документы', docs, null)),
        panel('Система', null,
          row('Запуск с Windows', 'Клиент стартует свёрнутым и ждёт запуска игры.', laterSwitch('setAuto', false)),
          row('Уведомления', 'Только об авариях, которые мы не смогли обойти сами.', laterSwitch('setNotify', true)))));
  },
  onShow() {},
};
