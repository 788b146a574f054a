// The page's entry: wires the frame, hands it the screens and starts the
// program's boot.
import { call } from './api.js';
import { $ } from './shell/dom.js';
import { wireTitleBar } from './shell/titlebar.js';
import { wireNav, registerScreen, show } from './shell/nav.js';
import { wireKeyboard } from './shell/keyboard.js';
import { wireModal } from './shell/modal.js';
import { wireBoot, liveBoot } from './shell/boot.js';
import { wireReady } from './shell/ready.js';
import { openGate, gateKind, authLost } from './shell/gate.js';
import { toast } from './shell/toast.js';
import { loadFonts } from './shell/fonts.js';
import { L, ACC, on } from './lib/store.js';
import { screens } from './screens/index.js';

// What the controllers ask of the frame.
on('toast', (html, ms) => { toast(html, ms); });
on('show', (key) => show(key));
// A lost sign-in opens the sign-in gate. While a gate is open already (a
// sign-in step under way is not started over; the install and the required
// update come first) or the boot runs (its account check finds the sign-in
// gone and ends in the gate) the page is only marked signed out.
on('unauthorized', () => {
  if (gateKind() !== '' || L.booting) {
    ACC.signedIn = false;
    return;
  }
  authLost();
});

function setVersion(v) {
  ACC.ver = v;
  screens.settings.setVersionLine(v);
  $('#wVer').textContent = v;
  $('#bootVer').textContent = 'версия ' + v;
}

async function liveInit() {
  wireTitleBar();
  $('#miniBtn').hidden = true;
  for (const [k, m] of Object.entries(screens)) registerScreen(k, m);
  wireNav();
  wireKeyboard(screens);
  wireModal();
  wireReady(screens);
  wireBoot();
  loadFonts();
  // The three are asked together: the boot overlay waits for the last.
  const [version, settings, modeAsked] = await Promise.allSettled([call('Version'), call('Settings'), call('Mode')]);
  if (version.status === 'fulfilled') setVersion(String(version.value)); // else the texts stay as they are
  if (settings.status === 'fulfilled') {
    L.settings = settings.value;
    screens.settings.setSwitches(L.settings);
  } else screens.settings.setSwitches(null);
  const mode = (modeAsked.status === 'fulfilled' && modeAsked.value) || 'app';
  L.mode = mode;
  if (mode === 'install') {
    $('#boot').hidden = true; // shown by the markup, for the first frame of a start
    openGate('install');
    return;
  }
  liveBoot();
}

liveInit();
