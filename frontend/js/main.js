// The page's entry: wires the frame and starts the program's boot.
import { call } from './api.js';
import { $ } from './shell/dom.js';
import { wireTitleBar } from './shell/titlebar.js';
import { wireNav, registerScreen } from './shell/nav.js';
import { wireKeyboard } from './shell/keyboard.js';
import { wireBoot, liveBoot } from './shell/boot.js';
import { openGate } from './shell/gate.js';
import { loadFonts } from './shell/fonts.js';
import { onFrame } from './shell/anim.js';
import { L, ACC } from './lib/state.js';
import { screens } from './screens/index.js';
import { setVersionLine, setSwitches } from './screens/settings.js';

function setVersion(v) {
  ACC.ver = v;
  setVersionLine(v);
  $('#wVer').textContent = v;
  $('#bootVer').textContent = 'версия ' + v;
}

async function liveInit() {
  wireTitleBar();
  $('#miniBtn').hidden = true;
  for (const [k, m] of Object.entries(screens)) registerScreen(k, m);
  wireNav();
  wireKeyboard();
  wireBoot();
  loadFonts();
  onFrame(() => {}); // the page's one frame loop; screens add their steps
  try {
    setVersion(String(await call('Version')));
  } catch {
    // the texts stay as they are
  }
  try {
    L.settings = await call('Settings');
    setSwitches(L.settings);
  } catch {
    setSwitches(null);
  }
  let mode = 'app';
  try {
    mode = (await call('Mode')) || 'app';
  } catch {
    mode = 'app';
  }
  L.mode = mode;
  if (mode === 'install') {
    openGate('install');
    return;
  }
  liveBoot();
}

liveInit();
