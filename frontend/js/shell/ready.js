// The ready page: the notices, the first drawing and the steady polls.
import { call, shown } from '../api.js';
import { toast } from './toast.js';
import { show } from './nav.js';
import { openGate, gateKind } from './gate.js';
import { S, L, ACC, GAMES, emit } from '../lib/store.js';
import { esc } from '../lib/format.js';
import { single } from '../lib/poll.js';
import { lastExitHTML, updatedNotice } from '../lib/bootsteps.js';
import { VERSION_KEY } from '../config.js';
import { liveReport } from './report.js';
import { showUpdateStrip } from './update.js';
import { liveRunning, liveEstimate } from '../lib/ctl/play.js';
import { refresh as refreshMain } from '../lib/ctl/main.js';

let screens = {}; // the screens by key, handed in by wireReady

export function wireReady(registry) {
  screens = registry;
}

function versionNotice() {
  let stored;
  try {
    stored = localStorage.getItem(VERSION_KEY);
    localStorage.setItem(VERSION_KEY, ACC.ver);
  } catch {
    return; // no storage: no notice
  }
  if (updatedNotice(stored, ACC.ver)) toast('Velmo обновлён до версии <b>' + esc(ACC.ver) + '</b>', 6000);
}

async function liveLastExit() {
  if (L.exitAsked) return;
  L.exitAsked = true;
  let v = null;
  try {
    v = await call('LastExit');
  } catch {
    v = null;
  }
  if (!v) return;
  const g = v.game && GAMES[v.game];
  const html = lastExitHTML(v, Date.now(), g ? g.name : '', esc);
  const el = toast(html + ' <button class="link" data-act="report">Отправить отчёт</button>', 20000);
  const b = el.querySelector('[data-act="report"]');
  b.addEventListener('click', () => liveReport(false, b));
}

// The steady polls: plain intervals outside TIMERS, so a gate does not stop
// them; each is single-flight, so a hanging answer never stacks calls.
const polls = {
  main: single(() => refreshMain()),
  running: single(() => liveRunning()),
  edges: single(async () => {
    try {
      L.net = await call('Network', true);
    } catch {
      return; // a failed edge poll shows nothing
    }
    emit('net');
  }),
  forecast: single(() => liveEstimate(S.game, true)),
  update: single(async () => {
    let v;
    try {
      v = await call('CheckUpdate');
    } catch {
      return;
    }
    if (!v || !v.available) return;
    L.update = v;
    ACC.update = !v.required;
    if (v.required) {
      if (gateKind() !== 'force') openGate('force');
    } else showUpdateStrip();
  }),
};

function startPolls() {
  for (const t of L.timers) clearInterval(t);
  L.timers = [
    setInterval(() => polls.main(), 1000),
    setInterval(() => { if (!S.boosted) polls.running(); }, 5000),
    setInterval(() => polls.edges(), 60000),
    setInterval(() => { if (!S.boosted && S.screen === 'home') polls.forecast(); }, 120000),
    setInterval(() => { if (!S.boosted) polls.update(); }, 30 * 60000),
  ];
}

// liveReady runs at the end of a boot while signed in and after a sign-in.
export async function liveReady() {
  versionNotice();
  for (const s of Object.values(screens)) if (s.draw) s.draw();
  polls.main().then(() => screens.main.draw());
  if (ACC.update) showUpdateStrip();
  liveLastExit();
  if (S.screen !== 'main' && S.screen !== 'boost') show('main');
  shown('ready');
  liveEstimate(S.game, false);
  startPolls();
}
