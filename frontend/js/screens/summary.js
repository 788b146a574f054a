// Summary of a finished session: the match's figures and its share card.
import { $, h, setText, setIsolated } from '../shell/dom.js';
import { S, GAMES, on, emit } from '../lib/store.js';
import { fmt, dur } from '../lib/format.js';
import { verdict, lossTxt, shareTxt, homeSummary, summaryFromView, summaryFromStats, shareText } from '../lib/play.js';
import { artHTML, setPic } from '../shell/pics.js';
import { countUp } from '../shell/anim.js';
import { toast } from '../shell/toast.js';
import { show } from '../shell/nav.js';
import { esc } from '../lib/format.js';

let shareLine = '';
let filled = false;

function cell(id, title, ...kids) {
  return h('div', { class: 'panel sm-cell', id }, h('span', { class: 'bs-ct' }, title), ...kids);
}

function frame(root) {
  root.replaceChildren(
    h('div', { class: 'sm-head' },
      h('div', {}, h('span', { class: 'tag on sm-stamp', id: 'smStamp' }, 'Пример матча'), h('h1', { class: 'sh', id: 'smTitle' })),
      h('div', { class: 'sm-btns' },
        h('button', { class: 'btn ghost', id: 'smBack', type: 'button' }, 'На главную'),
        h('button', { class: 'btn', id: 'smAgain', type: 'button' }, 'Ускорить снова'))),
    h('div', { class: 'sm-body' },
      h('div', { class: 'sm-grid' },
        cell('smPingC', 'Пинг за матч', h('div', { class: 'sm-big' }, h('b', { class: 'mono', id: 'smPing' }, '0'), h('span', {}, ' МС')),
          h('small', { id: 'smDirect' }), h('span', { class: 'tag', id: 'smGain' })),
        cell('smLossC', 'Потери', h('b', { class: 'mono sm-v', id: 'smLoss' }), h('small', { id: 'smLossL' })),
        cell('smSavedC', 'Защита от потерь', h('b', { class: 'mono sm-v', id: 'smSaved' }), h('small', { id: 'smSavedL' })),
        cell('smRelayC', 'Второй вход', h('b', { class: 'mono sm-v', id: 'smRelay' }), h('small', { id: 'smRelayL' })),
        cell('smJitC', 'Скачки пинга', h('b', { class: 'mono sm-v', id: 'smJit' }), h('small', { id: 'smJitL' })),
        cell('smHomeC', 'Домашняя сеть', h('b', { class: 'sm-v', id: 'smHome' }), h('small', { id: 'smHomeL' })),
        cell('smFailC', 'Аварии узлов', h('b', { class: 'mono sm-v', id: 'smFail' }), h('small', { id: 'smFailL' }))),
      h('div', { class: 'sm-share' },
        h('div', { class: 'sm-card', id: 'smCard' },
          h('div', { class: 'sm-ctop' }, h('b', { class: 'sm-word' }, 'Velmo'), h('span', {}, 'итоги матча')),
          h('div', { class: 'sm-cgame' }, h('div', { id: 'smArt' }), h('b', { class: 'clamp2', id: 'smName' })),
          h('div', { class: 'sm-cping' }, h('b', { class: 'mono', id: 'smCPing' }, '0'), h('span', {}, 'МС')),
          h('p', { class: 'sm-cline', id: 'smCLine' }),
          h('div', { class: 'sm-ctags', id: 'smCTags' }),
          h('small', { class: 'sm-croute', id: 'smCRoute' })),
        h('small', { class: 'sm-note' }, 'Картинка 1080×1080 собирается прямо в клиенте.'),
        h('div', { class: 'sm-sbtns' },
          h('button', { class: 'btn small ghost', id: 'smTg', type: 'button' }, 'Telegram'),
          h('button', { class: 'btn small ghost', id: 'smVk', type: 'button' }, 'VK'),
          h('button', { class: 'btn small ghost', id: 'smText', type: 'button' }, 'Текст')))),
  );
  $('#smBack').addEventListener('click', () => show('home'));
  $('#smAgain').addEventListener('click', () => {
    show('home');
    setTimeout(() => emit('press'), 400);
  });
  $('#smTg').addEventListener('click', () => toast('В приложении откроется Telegram с готовой картинкой'));
  $('#smVk').addEventListener('click', () => toast('В приложении откроется VK с готовой картинкой'));
  $('#smText').addEventListener('click', copyText);
}

async function copyText() {
  try {
    await navigator.clipboard.writeText(shareLine);
    toast('Текст итогов скопирован');
  } catch {
    toast(esc(shareLine), 8000);
  }
}

function ensure() {
  const root = $('[data-screen="summary"] .wrap');
  if (root && !$('#smCard', root)) frame(root);
  return root;
}

// A match whose direct path was never answered has no comparison: its direct
// figures read "—" rather than a 0 that would pass for a measurement.
const gainText = (v) => (v.kind === 'win' ? '−' + v.ms + ' мс' : v.kind === 'worse' ? '+' + v.ms + ' мс'
  : v.kind === 'unknown' ? 'прямой путь не измерить' : 'как напрямую');
const directMs = (d) => (d > 0 ? String(Math.round(d)) : '—');
const int = (v) => fmt(Math.round(Number(v) || 0));

// render draws the figures s (see summaryFromView) of game g.
function render(s, g, pop, route, stamp) {
  ensure();
  const name = g ? g.name : '—';
  const short = g ? g.short : '—';
  const d = dur(s.duration);
  const v = verdict(s.o, s.d);
  const loss = lossTxt(s.lossO);
  setText('#smStamp', stamp);
  setIsolated('#smTitle', short + ' · ' + d, [short]);
  countUp($('#smPing'), Math.round(s.o), 0, 1200);
  setText('#smDirect', 'напрямую было бы ' + directMs(s.d) + ' мс');
  const gain = $('#smGain');
  gain.textContent = gainText(v);
  gain.dataset.tone = v.kind;

  setText('#smLoss', loss);
  const ll = $('#smLossL');
  ll.replaceChildren(int(s.lostO) + ' из ' + int(s.samples) + ' замеров через Velmo. Напрямую потерялось ', h('em', {}, int(s.lostD)));

  if (s.saved == null) {
    setText('#smSaved', '—');
    setText('#smSavedL', 'в этом матче защита от потерь не работала');
  } else if (s.saved > 0) {
    setText('#smSaved', int(s.saved));
    setText('#smSavedL', 'столько пакетов игры пришло только копией: без защиты на их месте были бы лаги');
  } else {
    setText('#smSaved', '0');
    setText('#smSavedL', 'все пакеты дошли с первого раза, копии не понадобились');
  }

  const rl = s.relay;
  $('#smRelayC').hidden = !rl;
  if (rl) {
    setText('#smRelay', shareTxt(Number(rl.share) || 0) + '%');
    const only = Math.round(Number(rl.only) || 0);
    setIsolated('#smRelayL', rl.name + ': копия через второго провайдера пришла первой для ' + int(rl.first) + ' пакетов'
      + (only > 0 ? ', ' + int(only) + ' доставила только она' : '') + '. Скачки одного провайдера в игре не видны', [rl.name]);
  }

  setText('#smJit', fmt(s.jitO, 1) + ' мс');
  setText('#smJitL', 'напрямую ' + (s.d > 0 ? fmt(s.jitD, 1) : '—') + ' мс');

  const hs = homeSummary(s.home, s.background);
  $('#smHomeC').hidden = !hs;
  if (hs) {
    setText('#smHome', hs.link);
    const line = $('#smHomeL');
    line.replaceChildren();
    hs.parts.forEach((p, i) => {
      if (i) line.append(' · ');
      if (typeof p === 'string') line.append(p);
      else line.append(p.pre, h('em', {}, p.em), p.post);
    });
  }

  setText('#smFail', int(s.failovers));
  setText('#smFailL', s.failovers > 0 ? 'Переключились на запасной вход, матч не прерван.' : 'Узлы работали без сбоев.');

  // The share card.
  const art = $('#smArt');
  if (g) {
    art.innerHTML = artHTML(g);
    setPic(art.firstElementChild, g);
  } else art.replaceChildren();
  setIsolated('#smName', name, [name]);
  $('#smName').title = name;
  countUp($('#smCPing'), Math.round(s.o), 0, 1400);
  const cl = $('#smCLine');
  if (v.kind === 'win') cl.replaceChildren('вместо ', h('s', {}, String(Math.round(s.d))), ' напрямую');
  else cl.replaceChildren('напрямую ' + directMs(s.d) + ' мс' + (s.saved ? ' · защита спасла ' + int(s.saved) + ' пакетов' : ''));
  $('#smCTags').replaceChildren(h('span', { class: 'tag on' }, gainText(v)), h('span', { class: 'tag' }, 'потери ' + loss), h('span', { class: 'tag' }, d));
  setIsolated('#smCRoute', 'маршрут ' + route + ' · сервер ' + pop, [...String(route).split(' → '), pop]);
  shareLine = shareText(name, s, d);
}

// fillSummary fills the screen after a stop: from the program's summary
// when there is one, else from the page's own statistics.
function fillSummary({ sum, copiesOn, st, duration, game, region, route }) {
  const s = sum ? summaryFromView(sum, copiesOn) : summaryFromStats(st, duration, region);
  filled = true;
  render(s, game, region ? region.pop : '—', route || '—', 'Матч завершён');
}

on('summary', fillSummary);

// A sample match stands on the screen until the first stop.
function sample() {
  const g = (S.game && GAMES[S.game]) || Object.values(GAMES).find((x) => !x.app) || { id: 'sample', name: 'Counter-Strike 2', short: 'CS2' };
  render({
    duration: 34 * 60000, o: 38, d: 61, jitO: 1.2, jitD: 6.8, samples: 2040, lossO: 0.1, lostO: 2, lostD: 51,
    failovers: 0, saved: 47, relay: null, home: null, background: null,
  }, g, 'Valve · Стокгольм', 'Амстердам → Стокгольм', 'Пример матча');
}

export const summary = {
  key: 'summary',
  draw() {
    ensure();
    if (!filled) sample();
  },
  onShow() {},
};
