// The Play screen and the session start in Chromium against a fake program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, calls, both, shot, gapBetween } from './harness.mjs';
import {
  gamesView, cs2Estimate, networkView, estimateView, regionEstimate, startView, liveView,
  screenOf, gateOf, argsOf, toastsOf, textOf,
} from './fixtures/live.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const plan = (over = {}) => okPlan({
  Games: { value: gamesView }, Network: { value: networkView }, Estimate: { value: cs2Estimate }, Live: { value: liveView() }, ...over,
});

const tiles = (page) => page.$$eval('#srvTiles .pl-tile', (ts) => ts.map((t) => [
  t.dataset.region || '', t.querySelector('.pl-tc b').textContent, t.querySelector('.pl-tp').textContent,
  (t.querySelector('.pl-tp').className.split(' ')[1] || ''), t.querySelectorAll('.pl-tbar i.on').length,
  t.querySelector('.pl-tl').textContent, t.querySelector('.pl-badge')?.textContent || '', t.tagName === 'BUTTON' && !t.disabled,
]));

async function home(p = plan(), opts = {}) {
  const o = await open(browser, { plan: p, ...opts });
  await run(o.page, 1600);
  await o.page.click('[data-nav="play"]');
  await run(o.page, 700);
  return o;
}

test('play: the chosen game, its forecast, the server tiles and the edge tags', async () => {
  const { ctx, page, errors } = await home();
  assert.equal(await screenOf(page), 'home');
  assert.equal(await page.textContent('#homeTitle'), 'Counter-Strike 2');
  assert.equal(await page.textContent('#homeRun'), 'Ждём запуска · cs2.exe');
  assert.equal(await page.textContent('#homeRoute'), 'Маршрут: вход Амстердам → выход Стокгольм → серверы Valve в Стокгольме.');
  assert.deepEqual(await textOf(page, '#cmpDv, #cmpDn, #cmpOv, #cmpOn'),
    ['61 мс', 'потери 0.4%, скачки до 4 мс', '44 мс', 'до входа Амстердам 23 мс · дальше до сервера 21 мс']);
  // 61 / 110 and 44 / 110 of the 22 segments, filled after 500 ms.
  assert.deepEqual(await page.$$eval('#cmpD .seg.on, #cmpO .seg.on', (s) => s.length), 12 + 9);
  assert.deepEqual(await textOf(page, '#homeSrvBtn, #homeBoostLbl, #homeBoostSub, #homeNote'),
    ['Сервер: авто · Стокгольм', 'Ускорить Counter-Strike 2', '−17 мс к пингу', 'Ускоряем только игру. Браузер и загрузки идут как обычно.']);
  assert.deepEqual(await textOf(page, '#homeOnline, #homeBestEdge'), ['Входы онлайн: 2', 'Амстердам 23 мс']);
  assert.deepEqual(await tiles(page), [
    ['auto', 'Авто', '44мс', 'good', 4, 'все серверы · лучший: Стокгольм', 'выбран', true],
    ['eu-sto', 'Стокгольм', '44мс', 'good', 4, 'через Velmo · напрямую 61', '', true],
    ['eu-fra', 'Франкфурт', 'нет маршрута', 'none', 0, 'сейчас нет маршрута', '', true],
    ['eu-waw', 'Варшава', '95мс', 'bad', 2, 'по сети Valve через Стокгольм · напрямую 130', '', true],
  ]);
  assert.deepEqual(await textOf(page, '#srvTiles .pl-tc small'), ['STO', 'FRA', 'WAW']);
  assert.equal(await page.textContent('#srvNote'), 'Авто: путь готов к каждому серверу Valve, игра сама выберет матч. Перенесёт на другой сервер — ускорение не прервётся');
  // The launcher has a catalogue app: a chip that takes it along.
  assert.deepEqual(await textOf(page, '#homeWith .pl-chip'), ['+ Steamлаунчер', '+ Приложение']);
  assert.deepEqual(await textOf(page, '#homeOthers .pl-orow small'), ['установлена', 'выберите, чтобы измерить', 'выберите, чтобы измерить']);
  assert.equal(await page.textContent('#homeLearned'), 'Изучено игроками: 0');
  await both(page, 'play');

  // Choosing Warsaw: stored, told, and its note tells the relays.
  await page.click('#srvTiles [data-region="eu-waw"]');
  assert.deepEqual(await argsOf(page, 'SetRegion'), [['cs2', 'eu-waw']]);
  assert.equal((await toastsOf(page)).at(-1), 'Сервер матча: Варшава, 95 мс. Другие серверы Valve закроем на время матча');
  assert.equal(await page.textContent('#srvNote'), 'Игра найдёт матч только в Варшаве. Когда матч начнётся, откроем ретрансляторы в Стокгольме: по сети Valve до сервера 95 мс вместо 120. После матча снова закроем');
  assert.equal(await page.textContent('#homeSrvBtn'), 'Сервер: Варшава');
  assert.equal((await tiles(page))[3][6], 'выбран');
  assert.equal(await page.getAttribute('#setMatch', 'data-pos'), '1'); // the settings' control reads «Вручную»
  await page.click('#srvTiles [data-region="auto"]');
  assert.equal((await toastsOf(page)).at(-1), 'Авто: путь готов к каждому серверу, игра выберет сама. Лучший сейчас Стокгольм, 44 мс');

  // Taking the launcher along: estimated on its own, named under the button.
  await page.click('#homeWith [data-app="steamapp"]');
  assert.deepEqual((await argsOf(page, 'Estimate')).at(-1), ['steamapp', false]);
  assert.equal((await toastsOf(page)).at(-1), 'Steam будет ускоряться вместе с игрой, через свой выход');
  assert.equal(await page.textContent('#homeBoostSub'), '−17 мс к пингу · + Steam');
  assert.equal(await page.getAttribute('#homeWith [data-app="steamapp"]', 'aria-pressed'), 'true');
  await page.click('#homeWith [data-app="steamapp"]');
  assert.equal((await toastsOf(page)).at(-1), 'Steam больше не ускоряется');

  // "Обновить пинг" asks afresh and tells when done.
  await page.click('#srvRefresh');
  await run(page, 100);
  assert.deepEqual((await argsOf(page, 'Estimate')).at(-1), ['cs2', true]);
  assert.equal((await toastsOf(page)).at(-1), 'Пинг обновлён');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('play: the server panel note by game and choice', async () => {
  const dota = estimateView('dota2', [regionEstimate('eu-sto', 'Европа — Стокгольм', { via: 40, direct: 45, edge: 'ams1', edgeCity: 'Амстердам', exit: 'sto1', exitCity: 'Стокгольм', links: [20, 17, 3] })], { best: 'eu-sto' });
  const { ctx, page, errors } = await home(plan({ Estimate: { value: cs2Estimate } }));
  await page.evaluate((v) => { window.__plan.Estimate = (id) => ({ value: id === 'dota2' ? v : null }); }, dota);
  await page.click('#homeOthers [data-game="dota2"]');
  await run(page, 700);
  assert.deepEqual(await argsOf(page, 'SetLastGame'), [['dota2']]);
  assert.equal(await page.textContent('#homeTitle'), 'Dota 2');
  assert.equal(await page.textContent('#srvNote'), 'У этой игры один регион серверов: выбирать не нужно');
  // One region: "Авто" still offered, no city code; 45 vs 40 wins by exactly the 5 ms felt.
  assert.deepEqual((await tiles(page)).map((t) => t[1]), ['Авто', 'Стокгольм']);
  assert.deepEqual(await textOf(page, '#srvTiles .pl-tc small'), []);
  assert.equal(await page.textContent('#homeBoostSub'), '−5 мс к пингу');

  // A game that writes its own city setting.
  const notes = await page.evaluate(async () => {
    const { S } = await import('/js/lib/state.js');
    const { screens } = await import('/js/screens/index.js');
    S.game = 'r6';
    const out = [];
    for (const [region, boosted] of [['weu', false], ['neu', false], ['weu', true], ['auto', false]]) {
      S.region = region;
      S.boosted = boosted;
      screens.home.renderServers();
      out.push(document.getElementById('srvNote').textContent);
    }
    S.boosted = false;
    return out;
  });
  assert.deepEqual(notes, [
    'Запишем город в настройки Rainbow Six Siege: игра будет искать матч только там. Ничего не закрываем: матч в другом городе (в отряде город выбирает лидер) тоже пойдёт через Velmo',
    'Rainbow Six Siege не даёт выбрать этот город в своих настройках: матч найдётся там, где решит игра, и пойдёт через Velmo',
    'Город записан в настройки игры. Сервер меняется между матчами',
    'Авто: путь готов к каждому серверу Ubisoft, игра сама выберет матч. Перенесёт на другой сервер — ускорение не прервётся',
  ]);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('play: servers named in the game\'s own log replace the regions and cannot be chosen', async () => {
  const at = new Date(2026, 11, 15, 11, 55).getTime();
  const list = { list: [{ id: 'fra', city: 'Франкфурт', ping: 31, at }, { id: 'par', city: 'Париж', ping: 48, at }], at };
  const { ctx, page, errors } = await home(plan({ GameServers: { value: list } }));
  await page.click('[data-nav="games"]');
  await page.evaluate(async () => { (await import('/js/lib/ctl/play.js')).selectGame('val'); });
  await run(page, 300);
  assert.deepEqual((await tiles(page)).map((t) => [t[1], t[2], t[5], t[6], t[7]]), [
    ['Riot Direct', '—мс', 'меряем…', '', false],
    ['Франкфурт', '31мс', 'пинг из игры', 'лучший', false],
    ['Париж', '48мс', 'пинг из игры', '', false],
  ]);
  assert.equal(await page.textContent('#srvNote'), 'VALORANT сам выбирает сервер по пингу: все города стоят за одними адресами Riot Direct, закрыть лишние нельзя. Пинг до серверов игра измерила 5 мин назад');
  // Riot has no catalogue app: its chip offers to learn it.
  assert.deepEqual(await textOf(page, '#homeWith .pl-chip'), ['+ Riot Clientлаунчер · изучим', '+ Приложение']);
  await shot(page, 'play-pods');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('play: the start band, the route found, and one start for two presses', async () => {
  const { ctx, page, errors } = await home(plan({ Start: { value: startView({ auto: true, locked: false }) } }));
  await page.evaluate(() => { window.__plan.Start = { hang: true }; });
  await page.click('#homeBoost');
  await page.click('#launch', { force: true }); // the band cannot be skipped
  await page.keyboard.press('Space');
  await run(page, 300);
  assert.equal(await page.isVisible('#launch'), true);
  assert.deepEqual(await textOf(page, '#launch .lb-title, #launch .lb-sub, #lbMs'), ['Ищем маршрут', 'ARENA · авто', '61']);
  assert.deepEqual(await textOf(page, '#launch .lb-log li span'), ['узлы: Амстердам 23 мс · Варшава 32 мс', 'маршрут: считаем', 'туннель: поднимаем']);
  assert.equal(await page.$$eval('#launch .lb-log li.on, #launch .lb-segs i.on', (l) => l.length), 2);
  await shot(page, 'play-band');
  assert.equal(await calls(page, 'Start'), 1);
  assert.deepEqual((await argsOf(page, 'Start'))[0], ['cs2', 'auto', []]);
  await ctx.close();

  const o = await home(plan({ Start: { value: startView({ auto: true, locked: false }) } }));
  await o.page.click('#homeBoost');
  await run(o.page, 100);
  assert.deepEqual(await textOf(o.page, '#launch .lb-log li span'), ['узлы: Амстердам 23 мс · Варшава 32 мс', 'маршрут: вход Амстердам → выход Стокгольм · 44 мс', 'туннель: поднимаем']);
  await run(o.page, 400);
  assert.equal((await textOf(o.page, '#launch .lb-log li span'))[2], 'туннель: AmneziaWG');
  await run(o.page, 450);
  assert.equal(await o.page.textContent('#launch .lb-title'), 'Маршрут найден');
  assert.equal(await o.page.getAttribute('#launch', 'class'), 'ov found');
  await shot(o.page, 'play-band-found');
  await run(o.page, 800);
  assert.equal(await o.page.isVisible('#launch'), false);
  assert.equal(await screenOf(o.page), 'boost');
  assert.deepEqual(o.errors, []);
  assert.deepEqual(errors, []);
  await o.ctx.close();
});

test('play: start failures close the band; "unauthorized" opens the sign-in gate', async () => {
  for (const [err, want] of [
    ['unauthorized|Войдите снова', null],
    ['no_edges|Нет связи с серверами Velmo', 'Нет связи с серверами Velmo'],
    ['limit|Ускорение уже идёт на <b>другом</b> компьютере', 'Ускорение уже идёт на <b>другом</b> компьютере'],
    ['oops', 'oops'],
  ]) {
    const { ctx, page, errors } = await home(plan({ Start: { error: err } }));
    await page.click('#homeBoost');
    await run(page, 200);
    assert.equal(await page.isVisible('#launch'), false, err);
    assert.equal(await screenOf(page), 'home', err);
    if (want === null) assert.equal(await gateOf(page), 'auth', err);
    else assert.equal((await toastsOf(page)).at(-1), want, err);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    // The start is no longer under way: another press calls again.
    if (want !== null) {
      await page.click('#homeBoost');
      await run(page, 200);
      assert.equal(await calls(page, 'Start'), 2, err);
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

test('play: estimates — another VPN told once, failures in place of the route line', async () => {
  const vpn = { ...cs2Estimate, intercepted: true };
  const { ctx, page, errors } = await home(plan({ Estimate: { value: vpn } }));
  assert.equal(await page.textContent('#cmpDn'), 'не измерить: другой VPN на компьютере отвечает вместо серверов игры');
  const warned = async () => (await toastsOf(page)).filter((t) => t.startsWith('Другой VPN или ускоритель')).length;
  assert.equal(await warned(), 1);
  await page.evaluate(async () => { (await import('/js/lib/ctl/play.js')).selectGame('dota2'); });
  await run(page, 300);
  await page.click('#srvRefresh');
  await run(page, 300);
  assert.equal(await warned(), 1);

  await page.evaluate(() => { window.__plan.Estimate = { error: 'offline|Сервис не отвечает' }; });
  await page.click('#srvRefresh');
  await run(page, 300);
  assert.equal(await page.textContent('#homeRoute'), 'Не удалось измерить пинг: Сервис не отвечает');
  assert.equal(await page.textContent('#homeTitle'), 'Dota 2');
  await page.evaluate(() => { window.__plan.Estimate = { error: 'unauthorized|Войдите' }; });
  await page.click('#srvRefresh');
  await run(page, 300);
  assert.equal(await gateOf(page), 'auth');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('play: games that start on the computer', async () => {
  const { ctx, page, errors } = await home();
  // A ruled game starting while another is chosen: the screen switches to it.
  await page.evaluate(() => { window.__plan.Running = { value: ['dota2'] }; });
  await run(page, 5100, 100);
  assert.equal(await page.textContent('#homeTitle'), 'Dota 2');
  assert.equal(await page.textContent('#homeRun'), 'Запущена · dota2.exe');
  assert.ok((await toastsOf(page)).includes('Нашли запущенную игру: Dota 2'));
  // It stops and starts again while chosen: nothing switches, nothing is told.
  await page.evaluate(() => { window.__plan.Running = [{ value: [] }, { value: ['dota2'] }]; });
  await run(page, 12000, 100);
  assert.equal(await page.textContent('#homeTitle'), 'Dota 2');
  assert.equal((await toastsOf(page)).filter((t) => t.startsWith('Нашли')).length, 0);
  // A catalogue game without rules: offered to learn, its name as text.
  await page.evaluate(() => { window.__plan.Running = { value: ['dota2', 'newgame'] }; });
  await run(page, 5100, 100);
  assert.ok((await toastsOf(page)).includes('Запущена Новая <i>игра</i> Ускорить'));
  assert.equal(await page.$$eval('.toast i', (x) => x.length), 0);
  // Discord running: offered along with the game.
  await page.evaluate(() => { window.__plan.Running = { value: ['dota2', 'newgame', 'discord'] }; });
  await run(page, 5100, 100);
  assert.deepEqual(await textOf(page, '#homeWith .pl-chip'), ['+ Steamлаунчер', '+ Discordголос и чат', '+ Приложение']);
  // A failing watch changes nothing.
  await page.evaluate(() => { window.__plan.Running = { error: 'io|нет' }; });
  await run(page, 5100, 100);
  assert.equal(await page.textContent('#homeTitle'), 'Dota 2');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('play: a long unbreakable name and owner stay in the hero; the path labels keep one line', async () => {
  const long = 'W'.repeat(90);
  const games = { ...gamesView, games: gamesView.games.map((g) => (g.id === 'cs2' ? { ...g, name: long, owner: 'Owner' + 'X'.repeat(80) } : g)) };
  const { ctx, page, errors } = await home(plan({ Games: { value: games } }));
  const inside = () => page.evaluate(() => {
    const main = document.getElementById('homeTitle').parentElement.getBoundingClientRect();
    return ['homeTitle', 'homeRoute'].map((id) => document.getElementById(id).getBoundingClientRect().right <= main.right + 1);
  });
  assert.deepEqual(await inside(), [true, true]);
  await page.setViewportSize({ width: 720, height: 800 });
  await run(page, 50);
  assert.deepEqual(await inside(), [true, true]);
  // "Через Velmo", "Напрямую" and the other labels each on one line.
  const lines = await page.$$eval('.pl-cl', (ls) => ls.map((l) => [l.textContent, (() => { const r = document.createRange(); r.selectNodeContents(l); return r.getClientRects().length; })()]));
  assert.ok(lines.some(([t]) => t === 'Через Velmo'));
  assert.deepEqual(lines, lines.map(([t]) => [t, 1]));
  await shot(page, 'play-long-narrow');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('play: without games the screen says where to find one; a lone game has no empty card', async () => {
  const none = await home(plan({ Games: { value: { ...gamesView, games: [] } } }));
  assert.equal(await none.page.isVisible('#homeHero'), false);
  assert.equal(await none.page.isVisible('#homeSrv'), false);
  assert.equal(await none.page.isVisible('#homeEmpty'), true);
  assert.deepEqual(await textOf(none.page, '#homeEmpty b, #homeEmpty p'), ['Игр пока нет',
    'Найдите свою игру на экране «Игры» или запустите её и нажмите «Добавить игру» ниже: клиент узнает её серверы по трафику.']);
  await both(none.page, 'play-no-games');
  assert.deepEqual(none.errors, []);
  await none.ctx.close();

  const lone = await home(plan({ Games: { value: { ...gamesView, games: gamesView.games.filter((g) => g.id === 'cs2' || g.kind === 'app') } } }));
  assert.equal(await lone.page.isVisible('#homeEmpty'), false);
  assert.equal(await lone.page.textContent('#homeTitle'), 'Counter-Strike 2');
  assert.equal(await lone.page.textContent('#homeOthers'), 'Других игр пока нет: их можно найти на экране «Игры».');
  assert.deepEqual(lone.errors, []);
  await lone.ctx.close();
});

test('play: the session is named by the game it was started for; the choice holds while the start runs', async () => {
  const { ctx, page, errors } = await home(plan({ Start: { value: startView() } }));
  await page.evaluate(() => {
    window.__plan.Start = () => ({ value: new Promise((r) => { window.__answerStart = r; }) });
  });
  await page.click('#homeBoost');
  await run(page, 300);
  assert.equal(await calls(page, 'Start'), 1);
  // While the start runs another game starts on the computer and a row of
  // "Другие игры" is chosen: neither moves the choice.
  await page.evaluate(() => { window.__plan.Running = { value: ['dota2'] }; });
  await run(page, 5100, 100);
  await page.evaluate(async () => { (await import('/js/lib/ctl/play.js')).selectGame('val'); });
  await run(page, 100);
  assert.ok((await toastsOf(page)).includes('Запускаем ускорение Counter-Strike 2. Сменить игру можно после матча.'));
  assert.equal((await toastsOf(page)).filter((t) => t.startsWith('Нашли')).length, 0);
  await page.evaluate((v) => window.__answerStart(v), startView());
  await run(page, 2000);
  assert.equal(await screenOf(page), 'boost');
  assert.equal(await page.textContent('#bTitle'), 'Counter-Strike 2');
  assert.deepEqual((await argsOf(page, 'SetLastGame')).filter((a) => a[0] !== 'cs2'), []);
  await page.click('#bStop');
  await run(page, 500);
  assert.equal(await screenOf(page), 'summary');
  assert.match(await page.textContent('#smTitle'), /^ARENA · /);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('play: a right-to-left city keeps its ping and unit in order in the edge tag, the route line and the start band', async () => {
  const city = 'תל אביב';
  const net = { ...networkView, edges: networkView.edges.map((e) => (e.id === 'ams1' ? { ...e, city } : e)) };
  const est = { ...cs2Estimate, regions: cs2Estimate.regions.map((r) => (r.edge === 'ams1' ? { ...r, edge_city: city } : r)) };
  const { ctx, page, errors } = await home(plan({ Network: { value: net }, Estimate: { value: est }, Start: { hang: true } }));
  assert.equal(await page.textContent('#cmpOn'), 'до входа ' + city + ' 23 мс · дальше до сервера 21 мс');
  await page.click('#homeBoost');
  await run(page, 300);
  for (const sel of ['#homeBestEdge', '#cmpOn', '#launch .lb-log li span']) {
    const gap = await gapBetween(page, sel, '23', 'мс');
    assert.ok(gap >= 0 && gap < 12, sel + ': "23" and "мс" are apart by ' + gap + ' px');
  }
  assert.deepEqual(errors, []);
  await ctx.close();
});
