// Built-in samples for the page opened without the program behind it (in a
// plain browser): a small catalogue, a network, forecasts and the programs
// the main screen knows. Nothing here reaches the program; the records have
// the same keys as the program's, so the screens draw them unchanged.

// The page's sample day: every sample time is taken from here.
export const SAMPLE_NOW = Date.UTC(2026, 10, 14, 17, 40);

const game = (id, name, short, hue, owner, procs, regions, store, extra = {}) => ({
  id, name, short, hue, owner, kind: 'game', aliases: null, procs, regions, store, launcher: store,
  installed: true, running: false, learned: true, catalog: false, genres: ['shooter'], ...extra,
});

const launcher = (id, name, procs, games = 0, app = '') => ({ id, name, games, procs, running: false, ...(app ? { app } : {}) });

// Three ruled games, one app, the seven launchers and three games without
// rules.
export const GAMES_VIEW = {
  games: [
    game('cs2', 'Counter-Strike 2', 'CS2', '#F5A623', 'Valve', ['cs2.exe'],
      [{ id: 'eu-sto', name: 'Европа — Стокгольм' }, { id: 'eu-fra', name: 'Европа — Франкфурт, Германия' }, { id: 'eu-waw', name: 'Европа — Варшава' }], 'steam'),
    game('dota2', 'Dota 2', 'DOTA', '#C23C2A', 'Valve', ['dota2.exe'],
      [{ id: 'eu-sto', name: 'Европа — Стокгольм' }, { id: 'ru-msk', name: 'Россия — Москва' }], 'steam', { genres: ['moba'] }),
    game('val', 'VALORANT', 'VAL', '#FF4655', 'Riot', ['VALORANT-Win64-Shipping.exe'],
      [{ id: 'eu-fra', name: 'Европа — Франкфурт, Германия' }, { id: 'eu-sto', name: 'Европа — Стокгольм' }], 'riot', { installed: false }),
    { id: 'discord', name: 'Discord', short: 'DC', hue: '#5865F2', owner: 'Discord', kind: 'app', aliases: null, procs: ['Discord.exe'],
      regions: [{ id: 'any', name: 'Все' }], installed: true, running: true, learned: true, catalog: false, genres: [] },
  ],
  unruled: [
    { name: 'Apex Legends', store: 'ea', exe: 'r5apex.exe' },
    { name: 'PUBG: Battlegrounds', store: 'steam', exe: 'TslGame.exe' },
    { name: 'Escape from Tarkov', store: 'bsg', exe: 'EscapeFromTarkov.exe' },
  ],
  launchers: [
    launcher('steam', 'Steam', ['steam.exe'], 2), launcher('riot', 'Riot Client', ['RiotClientServices.exe'], 1),
    launcher('epic', 'Epic Games', ['EpicGamesLauncher.exe']), launcher('battlenet', 'Battle.net', ['Battle.net.exe']),
    launcher('ubisoft', 'Ubisoft Connect', ['UbisoftConnect.exe']), launcher('ea', 'EA app', ['EADesktop.exe']),
    launcher('gog', 'GOG Galaxy', ['GalaxyClient.exe']),
  ],
  last_game: 'cs2',
};

const edge = (id, city, country, ms, ok = true) => ({ id, city, country, ms, jitter: ok ? 1.4 : 0, loss: 0, ...(ok ? { p95: ms + 4 } : {}), ok });

export const NETWORK_VIEW = {
  edges: [edge('ams1', 'Амстердам', 'NL', 23.4), edge('msk1', 'Москва', 'RU', 6.2), edge('waw1', 'Варшава', 'PL', 31.6), edge('fra1', 'Франкфурт', 'DE', 0, false)],
  best: 'msk1', online: 3, at: SAMPLE_NOW, nodes: [], links: [],
};

// Sample pings of each region: through the service and directly.
export const PINGS = {
  cs2: { 'eu-sto': [41, 63], 'eu-fra': [38, 52], 'eu-waw': [44, 47] },
  dota2: { 'eu-sto': [43, 66], 'ru-msk': [9, 12] },
  val: { 'eu-fra': [36, 55], 'eu-sto': [42, 61] },
  discord: { any: [24, 31] },
};

const EXIT = { 'eu-sto': ['sto1', 'Стокгольм'], 'eu-fra': ['fra1', 'Франкфурт'], 'eu-waw': ['waw1', 'Варшава'], 'ru-msk': ['msk1', 'Москва'], any: ['ams1', 'Амстердам'] };

// estimate gives the EstimateView of a sample game.
export function estimate(id) {
  const g = GAMES_VIEW.games.find((x) => x.id === id);
  if (!g) return null;
  let best = '';
  let bestMs = Infinity;
  const regions = g.regions.map((r) => {
    const [via, direct] = (PINGS[id] || {})[r.id] || [50, 70];
    const [exit, exitCity] = EXIT[r.id] || EXIT.any;
    if (via < bestMs) { bestMs = via; best = r.id; }
    return {
      id: r.id, name: r.name, via, via_jitter: 0.9, via_loss: 0, direct, direct_jitter: 4.2, direct_loss: 0.6,
      edge: 'msk1', edge_city: 'Москва', exit, exit_city: exitCity, links: [6, Math.max(1, via - 9), 3], ping: via,
    };
  });
  return { game: id, regions, best, intercepted: false, at: SAMPLE_NOW };
}

export const regionOf = (gameId, regionId) => {
  const g = GAMES_VIEW.games.find((x) => x.id === gameId);
  return g && g.regions.find((r) => r.id === regionId);
};
export const exitOf = (regionId) => EXIT[regionId] || EXIT.any;

// The programs the main screen knows.
export const KNOWN = {
  discord: { kind: 'chat', name: 'Discord', short: 'DS', hue: '#5865F2', what: 'голос и чат', exe: 'Discord.exe', far: true, whole: false },
  telegram: { kind: 'chat', name: 'Telegram', short: 'TG', hue: '#2AABEE', what: 'сообщения, звонки и файлы', exe: 'Telegram.exe', far: true, whole: false },
  teamspeak: { kind: 'chat', name: 'TeamSpeak', short: 'TS', hue: '#2580C3', what: 'голосовой чат', exe: 'ts3client_win64.exe', far: false, whole: true },
  chrome: { kind: 'web', name: 'Google Chrome', short: 'GC', hue: '#F4B400', what: 'браузер целиком', exe: 'chrome.exe', far: true, whole: true },
  firefox: { kind: 'web', name: 'Firefox', short: 'FF', hue: '#FF7139', what: 'браузер целиком', exe: 'firefox.exe', far: true, whole: true },
  steam: { kind: 'launcher', name: 'Steam', short: 'ST', hue: '#66C0F4', what: 'вход, друзья, магазин', exe: 'steam.exe', far: false, whole: true },
  epic: { kind: 'launcher', name: 'Epic Games', short: 'EG', hue: '#A0A0A0', what: 'вход и загрузки', exe: 'EpicGamesLauncher.exe', far: false, whole: true },
};

// Programs that run on the sample computer, and those it has installed.
export const RUNNING = new Set(['discord.exe', 'steam.exe', 'chrome.exe']);
export const INSTALLED = new Set(['discord.exe', 'telegram.exe', 'steam.exe', 'chrome.exe', 'epic.exe']);

// Other programs the add window offers on its "Другая" tab.
export const OTHER = [
  { exe: 'obs64.exe', name: 'OBS Studio', sub: 'запись и трансляции' },
  { exe: 'Spotify.exe', name: 'Spotify', sub: 'музыка' },
];

// The last session the main screen's card shows.
export const LAST = {
  game: 'cs2', name: 'Counter-Strike 2', short: 'CS2', hue: '#F5A623', at: SAMPLE_NOW - 3 * 3600 * 1000, duration_ms: 38 * 60000,
  via: 41.2, direct: 63.5, loss: 0.1,
  via_series: [42, 41, 40, 43, 41, 39, 41, 42, 40, 41, 44, 41, 40, 41, 42, 41],
  dir_series: [61, 66, 63, 70, 62, 64, 59, 68, 63, 61, 72, 64, 62, 60, 65, 63],
};
