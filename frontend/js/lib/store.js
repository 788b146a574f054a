// The page's state (state.js) and the signals that tell the views what
// changed. Controllers change the state and emit; screens and the shell
// listen. Every signal is named here, so a misspelt name fails at once.
export * from './state.js';

const SIGNALS = new Set([
  // to the shell
  'toast', // (html, ms?) a notice; outside text in html went through esc
  'unauthorized', // the sign-in was lost: the sign-in gate opens
  'show', // (key) a screen is shown
  'start', // a session start with the start band is asked for
  // the Play screen and what draws the chosen game
  'home', // the Play screen is drawn again
  'game', // another game was chosen
  'region', // the chosen match server changed
  'with', // the set of apps taken along changed
  'servers', // the chosen game's server list changed
  'estimate', // (id) a game's forecast arrived
  'app', // (id) an app's own route arrived
  'unruled', // (entry) a catalogue game without rules started
  'learned', // (n) the count of learned entries
  'net', // the edge list was read again
  'press', // the Play screen's boost button is pressed
  // the games screen and the learn dialog
  'games', // (tab) the games screen is shown on a tab
  'library', // what the games screen draws changed
  'learn', // ({kind, game, launcher}) the learn dialog opens
  // a session
  'session', // the session the start answered is followed
  'live', // (changes) a live answer was taken in
  'stopping', // (busy) the stop is under way or done
  'summary', // (figures) a finished session's summary
  'ended', // the session left the page
  // the main screen, the account, the reports
  'main', // ({drawn, fresh, last}) a main-screen answer was taken in
  'account', // the account changed
  'report', // a report was sent
]);

const subs = new Map();

function known(name) {
  if (!SIGNALS.has(name)) throw new Error('no such signal: ' + name);
}

// on calls fn on every emit of name; it gives the function that stops it.
export function on(name, fn) {
  known(name);
  if (!subs.has(name)) subs.set(name, new Set());
  subs.get(name).add(fn);
  return () => subs.get(name).delete(fn);
}

// emit calls the listeners of name in the order they came.
export function emit(name, ...args) {
  known(name);
  for (const fn of [...(subs.get(name) || [])]) fn(...args);
}
