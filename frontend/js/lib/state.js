// The page's state. Plain objects, shared by the shell and the screens; no
// DOM here, so the model can be tested outside a browser.

// Screen state.
export const S = {
  game: '', region: 'auto', screen: '', boosted: false, failing: false,
  t0: 0, samples: [], marks: [], st: null, with: new Set(), view: '',
  liveRegion: '', edgeId: '', edgeCity: '', adaptive: false, liveServer: '',
  liveServerKey: '', home: null, line: null,
  gtab: '', gq: '', ggenre: '',
};

// Caches of what the program answered.
export const L = {
  net: null, games: null, update: null, est: {}, names: {}, runPoll: null,
  starting: false, timers: [], settings: null, start: null,
  bootUpdTried: false, exitAsked: false, vpnWarned: false,
  booting: false, mode: 'app', reportId: '',
};

// The account as shown; os is the system this computer runs, as the program
// names it.
export const ACC = {
  signedIn: false, mail: '', via: '', who: '', staff: '', devices: [], os: '',
  ver: '', update: false,
};

// Sign-in code tries left.
export const AUTH = { left: 5 };

// The catalogue model, rebuilt by liveCatalog.
export const GAMES = {};
export const APPS = {};
export const UNRULED = {};
export const LAUNCHERS = [
  { id: 'steam', name: 'Steam', present: false },
  { id: 'epic', name: 'Epic Games', present: false },
  { id: 'riot', name: 'Riot', present: false },
  { id: 'battlenet', name: 'Battle.net', present: false },
  { id: 'ea', name: 'EA app', present: false },
  { id: 'gog', name: 'GOG', present: false },
  { id: 'ubisoft', name: 'Ubisoft Connect', present: false },
];

export function clear(obj) {
  for (const k of Object.keys(obj)) delete obj[k];
}
