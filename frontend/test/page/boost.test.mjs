// The boost screen, the mini window and the summary in Chromium against a
// fake program that plays a session over virtual time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, calls, both, shot } from './harness.mjs';
import {
  gamesView, cs2Estimate, networkView, startView, liveView, sample, liveEvent, antiloss, relayView, homeView, lineView,
  summaryView, appRoute, playLive, ticks, screenOf, gateOf, argsOf, toastsOf, textOf, startSession, feedOf, diagramOf,
} from './fixtures/live.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const plan = (over = {}) => okPlan({
  Games: { value: gamesView }, Network: { value: networkView }, Estimate: { value: cs2Estimate },
  Start: { value: startView() }, Live: { value: liveView() }, ...over,
});

async function boosted(p = plan(), opts = {}) {
  const o = await startSession(browser, open, run, p, opts);
  assert.equal(await screenOf(o.page), 'boost');
  return o;
}

const feed = feedOf;
const diagram = diagramOf;

const digits = (page) => page.$$eval('#bNum .dg:not(.blank)', (ds) => ds.map((d) => d.textContent).join(''));
// Pixels of a colour on the chart's canvas.
const inked = (page, [r, g, b]) => page.evaluate(([r, g, b]) => {
  const c = document.getElementById('bChart');
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let n = 0;
  for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - r) < 12 && Math.abs(d[i + 1] - g) < 12 && Math.abs(d[i + 2] - b) < 12 && d[i + 3] > 200) n++;
  return n;
}, [r, g, b]);

test('boost: a session drawn live, then stopped into its summary', async () => {
  const start = startView({ relay: 'Варшава · Host', apps: [appRoute('cs2', 'eu-sto', 'Европа — Стокгольм', 'sto1', 'Стокгольм'), appRoute('steamapp', 'any', 'Steam', 'fra1', 'Франкфурт')] });
  const { ctx, page, errors } = await boosted(plan({ Start: { value: start } }), { along: true });
  // Entered: header, the first event, the apps, the diagram.
  assert.deepEqual(await textOf(page, '#bTitle, #bRegion, #bProto, #bPill'), ['Counter-Strike 2', 'Сервер матча · Стокгольм', 'AmneziaWG', 'Ускорение включено']);
  assert.deepEqual(await feed(page), [['info', 'Амстердам → Стокгольм → Valve · Стокгольм',
    'Вход и выход — наши серверы, дальше сервер игры. Прогноз 44 мс, напрямую до старта было 61 мс.']]);
  assert.equal(await digits(page), '44');
  assert.deepEqual(await textOf(page, '#bApps .bs-an b'), ['Counter-Strike 2', 'Steam · лаунчер']);
  assert.deepEqual(await textOf(page, '#bApps .bs-an small'), ['Амстердам → Стокгольм', 'Амстердам → Франкфурт']);
  assert.deepEqual(await textOf(page, '#bTabs button, #bRouteT'), ['Маршрут', 'ARENA', 'Steam']);
  const d0 = await diagram(page);
  assert.deepEqual(d0.entry, ['Амстердам', 'вход', '']);
  assert.deepEqual(d0.exit, ['Стокгольм', 'выход', '']);
  assert.deepEqual(d0.srv, ['Valve · Стокгольм', 'сервер', 'srv']);
  assert.deepEqual(d0.up, ['нет', 'запасного входа нет', 'off']);
  assert.deepEqual(await textOf(page, '#bDiag .rd-leg, #bDiag .rd-dleg'), ['23 МС', '18 МС', '3 МС', 'НАПРЯМУЮ 61 МС']);

  // 35 seconds of samples: one in seven direct pings lost, copies on with a second entry.
  const al = antiloss({ sent: 5120, saved: 12, relay: relayView('waw1', 'Варшава · Host', { sent: 2400, first: 900, share: 4.25, only: 3 }) });
  const home = homeView({ link: 'wifi', router: true, wifi: '5 ГГц · 866 Мбит/с', gameMode: true });
  const line = lineView({ down: 42, up: 1, busy: true, apps: ['Steam'] });
  await playLive(page, ticks(35, (i) => liveView({
    samples: [sample(0, 43 + (i % 3), i % 7 === 3 ? null : 60 + (i % 5), 2 + (i % 2))],
    events: i === 4 ? [liveEvent(-200, 'good', 'Копии спасли пакеты', 'Потерянные пакеты пришли копией')] : [],
    al, home, line,
  })));
  await run(page, 35200, 250);
  assert.equal(await digits(page), '44');
  assert.equal(await page.textContent('#railPing'), '44');
  assert.equal(await page.textContent('#bSr'), 'Пинг 44 мс');
  assert.deepEqual(await textOf(page, '#bDirect, #bGain'), ['напрямую 62 мс', '−18 мс']);
  assert.equal(await page.getAttribute('#bGain', 'data-tone'), 'good');
  // 5 of 35 direct samples lost: 14,3 %.
  assert.deepEqual(await textOf(page, '#bLossOV, #bLossDV'), ['0%', '14,3%']);
  assert.equal(await page.$$eval('#bLossDB .seg.on', (s) => s.length), 20);
  assert.deepEqual(await textOf(page, '#bSaved, #bSavedL, #bCopies'), ['12', 'пакетов спасли копии', '5 120']);
  assert.deepEqual(await textOf(page, '#bRelayShare, #bRelayName, #bRelayOnly'), ['4,3%', 'Варшава · Host · пришёл первым', '3']);
  assert.deepEqual(await textOf(page, '#bHomeV, #bHomeL, #bLineV, #bLineL'), ['2,5 мс', 'Wi-Fi 5 ГГц · до роутера', 'мешают', 'Steam качает 42 Мбит/с']);
  assert.equal(await page.getAttribute('#bHome', 'title'), 'Wi-Fi в режиме игры');
  assert.deepEqual((await diagram(page)).up, ['Варшава', 'второй вход · Host', 'relay']);
  assert.deepEqual((await feed(page))[0], ['good', 'Копии спасли пакеты', 'Потерянные пакеты пришли копией']);
  assert.equal(await page.textContent('#bTimer'), '00:35');
  // The chart drew both lines and the red crosses of the lost direct pings.
  assert.ok(await inked(page, [39, 225, 250]) > 500, 'the line through the tunnel');
  assert.ok(await inked(page, [255, 149, 72]) > 200, 'the direct line');
  assert.ok(await inked(page, [255, 69, 96]) > 20, 'lost direct samples');
  // The route tab of the app shows its own exit.
  await page.click('#bTabs [data-view="steamapp"]');
  assert.deepEqual((await diagram(page)).exit, ['Франкфурт', 'выход', '']);
  await page.click('#bTabs [data-view="main"]');
  await both(page, 'boost');
  await page.evaluate(() => document.getElementById('bChart').scrollIntoView({ block: 'center' }));
  await run(page, 50);
  await shot(page, 'boost-chart');

  // The mini window: Alt+G, its numbers, Escape.
  await page.keyboard.press('Alt+g');
  await run(page, 100);
  assert.equal(await page.isVisible('#ingame'), true);
  assert.deepEqual(await textOf(page, '#igState, #igPing, #igBadge, #igRoute'), ['ускорено', '44', '−18', 'АМС → СТО']);
  await shot(page, 'boost-mini');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#ingame'), false);

  // Stop: the program's summary (med_o 0 takes avg_o; no home, no background).
  await page.evaluate((v) => { window.__plan.Stop = { value: v }; }, summaryView({ medO: 0, avgO: 44.2, relay: relayView('waw1', 'Варшава · Host', { first: 900, share: 4.25, only: 3 }) }));
  await page.click('#bStop');
  await run(page, 1500, 100);
  assert.equal(await screenOf(page), 'summary');
  assert.equal(await page.evaluate(() => document.body.classList.contains('boosted')), false);
  assert.deepEqual(await textOf(page, '#smStamp, #smTitle, #smPing, #smDirect, #smGain'),
    ['Матч завершён', 'ARENA · 12 мин', '44', 'напрямую было бы 61 мс', '−17 мс']);
  assert.deepEqual(await textOf(page, '#smLoss, #smLossL'), ['0,50%', '4 из 754 замеров через Velmo. Напрямую потерялось 18']);
  assert.deepEqual(await textOf(page, '#smSaved, #smSavedL'), ['31', 'столько пакетов игры пришло только копией: без защиты на их месте были бы лаги']);
  assert.deepEqual(await textOf(page, '#smRelay, #smRelayL'), ['4,3%', 'Варшава · Host: копия через второго провайдера пришла первой для 900 пакетов, 3 доставила только она. Скачки одного провайдера в игре не видны']);
  assert.deepEqual(await textOf(page, '#smJit, #smJitL, #smFail, #smFailL'), ['0,8 мс', 'напрямую 4,6 мс', '1', 'Переключились на запасной вход, матч не прерван.']);
  assert.equal(await page.isVisible('#smHomeC'), false);
  assert.deepEqual(await textOf(page, '#smCPing, #smCLine, #smCRoute'), ['44', 'вместо 61 напрямую', 'маршрут Амстердам → Стокгольм · сервер Valve · Стокгольм']);
  await both(page, 'summary');
  // The share text, without a clipboard, stands in a toast.
  await page.evaluate(() => { Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('no')) } }); });
  await page.click('#smText');
  await run(page, 100);
  assert.equal((await toastsOf(page)).at(-1), 'Counter-Strike 2 через Velmo: 44 мс вместо 61 напрямую, потери 0,50%, матч 12 мин.');
  // 1.5 s after the stop the forecast is asked afresh.
  assert.deepEqual((await argsOf(page, 'Estimate')).at(-1), ['cs2', true]);
  // "Ускорить снова": the Play screen, then the button 400 ms later.
  await page.click('#smAgain');
  await run(page, 500);
  assert.equal(await calls(page, 'Start'), 2);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('boost: late samples, a failing entry and the failover', async () => {
  const { ctx, page, errors } = await boosted();
  await playLive(page, [
    liveView({ samples: [sample(-3000, 44, 61), sample(0, 45, 62)] }),
    liveView({ state: 'failing', samples: [sample(0, null, 60)], events: [liveEvent(0, 'warn', 'Вход Амстердам не отвечает')] }),
    liveView({ state: 'failing', samples: [sample(0, null, 61)] }),
    liveView({ edge: 'waw1', edgeCity: 'Варшава', failovers: 1, samples: [sample(0, 47, 61)], events: [liveEvent(0, 'good', 'Переключились на Варшаву')] }),
    liveView({ edge: 'waw1', edgeCity: 'Варшава', failovers: 1, samples: [sample(0, 46, 60)] }),
  ]);
  await run(page, 1050);
  // The late sample stands 3 s before the fresh one on the page's clock.
  assert.deepEqual(await page.evaluate(async () => {
    const { S } = await import('/js/lib/state.js');
    return S.samples.map((s) => Math.round(s.t - S.samples.at(-1).t));
  }), [-3000, 0]);
  await run(page, 1000);
  assert.deepEqual(await textOf(page, '#bPill'), ['Переключаем узел']);
  assert.equal(await page.getAttribute('#bPill', 'class'), 'bs-pill failing');
  assert.deepEqual((await diagram(page)).entry, ['нет ответа', 'вход', 'fail']);
  assert.equal(await page.textContent('#bGain'), '−17 мс');
  await run(page, 1000);
  // Two samples through the tunnel lost: the large number has no new median yet, the tag says so.
  await shot(page, 'boost-failing');
  await run(page, 1000);
  assert.deepEqual(await textOf(page, '#bPill'), ['Ускорение включено']);
  assert.deepEqual((await diagram(page)).entry, ['Варшава', 'вход', '']);
  assert.deepEqual(await page.evaluate(async () => {
    const { S } = await import('/js/lib/state.js');
    return [S.marks.length, S.marks[0].to != null && S.marks[0].to > S.marks[0].from, S.st.failovers, S.edgeId];
  }), [1, true, 1, 'waw1']);
  assert.deepEqual((await feed(page)).slice(0, 2).map((e) => e[1]), ['Переключились на Варшаву', 'Вход Амстердам не отвечает']);
  // The network map follows the new entry without being opened.
  assert.ok((await page.$$eval('#netMap .nm-link.on', (ls) => ls.map((l) => l.dataset.a + '>' + l.dataset.b))).includes('you>waw1'));
  // A failed poll skips its tick and the session goes on.
  await page.evaluate(() => { window.__plan.Live = { error: 'io|нет ответа' }; });
  await run(page, 2100);
  assert.equal(await screenOf(page), 'boost');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('boost: an adaptive route gains a server and follows the one the game plays on', async () => {
  const start = startView({ region: 'eu-sto', auto: true, locked: false, adaptive: true, servers: 2,
    apps: [appRoute('cs2', 'eu-sto', 'Европа — Стокгольм', 'sto1', 'Стокгольм'), appRoute('cs2', 'eu-waw', 'Европа — Варшава', 'waw1', 'Варшава')] });
  const o = await open(browser, { plan: plan({ Start: { value: start } }) });
  const { ctx, page, errors } = o;
  await run(page, 1600);
  await page.click('[data-nav="play"]');
  await run(page, 300);
  await page.click('#homeBoost');
  await run(page, 1800);
  assert.equal(await page.textContent('#bRegion'), 'Адаптивный маршрут');
  const apps = [appRoute('cs2', 'eu-sto', 'Европа — Стокгольм', 'sto1', 'Стокгольм'), appRoute('cs2', 'eu-waw', 'Европа — Варшава', 'waw1', 'Варшава'),
    appRoute('cs2', 'eu-hel', 'Европа — Хельсинки', 'hel1', 'Хельсинки')];
  await playLive(page, [
    liveView({ adaptive: true, apps, samples: [sample(0, 44, 61)] }),
    liveView({ adaptive: true, apps, server: { region: 'eu-waw', name: 'Европа — Варшава', exit: 'waw1', exitCity: 'Варшава' }, samples: [sample(0, 45, 60)] }),
  ]);
  await run(page, 1050);
  const tileLines = () => page.$$eval('#srvTiles .pl-tile', (ts) => ts.map((t) => [t.dataset.region, t.querySelector('.pl-tl').textContent, t.classList.contains('live'), t.disabled]));
  assert.deepEqual((await tileLines()).map((t) => t[0]), ['auto', 'eu-sto', 'eu-fra', 'eu-waw', 'eu-hel']);
  assert.equal(await page.evaluate(async () => (await import('/js/lib/state.js')).S.adaptive), 4);
  await run(page, 1000);
  assert.equal(await page.textContent('#bRegion'), 'Сервер игры · Варшава');
  assert.deepEqual((await diagram(page)).exit, ['Варшава', 'выход', '']);
  const t = await tileLines();
  assert.deepEqual(t[0], ['auto', 'все серверы готовы', false, true]);
  assert.deepEqual(t[3], ['eu-waw', 'игра здесь сейчас', true, true]);
  assert.equal(await page.textContent('#srvNote'), 'Адаптивный маршрут: путь готов к каждому серверу, игра сама выбирает, где играть');
  assert.equal(await page.textContent('#srvTiles .chosen .pl-badge'), 'работает');
  // During the session the Play screen refuses changes with its toasts.
  await page.evaluate(async () => {
    const { selectGame } = await import('/js/lib/ctl/play.js');
    selectGame('dota2');
  });
  assert.ok((await toastsOf(page)).includes('Сейчас ускоряется Counter-Strike 2. Завершите матч, чтобы сменить игру.'));
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('route diagram: every name keeps inside the picture and clear of the next, however long', async () => {
  const { ctx, page, errors } = await open(browser);
  await run(page, 1500);
  const long = 'Очень-очень длинное название города выхода, которое никак не помещается на схеме маршрута целиком';
  const cases = [
    ['Амстердам', 'Санкт-Петербург', 'Valve · Стокгольм'],
    ['Амстердам', 'Санкт-Петербург', 'Riot Games Europe · Франкфурт-на-Майне'],
    ['Амстердам', 'Санкт-Петербург', 'W'.repeat(60)],
    ['Амстердам', long, 'Valve · ' + long],
    [long, long, 'W'.repeat(60)],
  ];
  const got = await page.evaluate(async (cases) => {
    const { drawDiagram } = await import('/js/screens/boost/draw.js');
    const out = [];
    for (const [entry, exit, pop] of cases) {
      const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      svg.setAttribute('width', '1000');
      svg.setAttribute('height', '300');
      document.body.append(svg);
      drawDiagram(svg, { entry, exit, pop, seg: [20, 10, 5], direct: 60, loss: 0, lossTxt: '0', relay: null, backup: null, failing: false });
      const label = (id) => svg.querySelector(`[data-node="${id}"] .rd-name`);
      const box = (id) => label(id).getBoundingClientRect();
      const title = (id) => svg.querySelector(`[data-node="${id}"] title`)?.textContent ?? '';
      const [en, ex, sr, all] = [box('entry'), box('exit'), box('srv'), svg.getBoundingClientRect()];
      const length = label('srv').getAttribute('textLength');
      out.push({
        clear: [Math.round(ex.left - en.right) >= 16, Math.round(sr.left - ex.right) >= 16, en.left >= all.left, sr.right <= all.right],
        length: length === null || Number(length) >= 0,
        // A cut name keeps its whole wording as the node's title.
        titled: ['entry', 'exit', 'srv'].map((id) => !label(id).textContent.endsWith('…') || title(id) === { entry, exit, srv: pop }[id]),
      });
      svg.remove();
    }
    return out;
  }, cases);
  for (const [i, g] of got.entries()) assert.deepEqual(g, { clear: [true, true, true, true], length: true, titled: [true, true, true] }, cases[i].join(' / '));
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('boost: a long game title keeps to two lines, its full name as the title', async () => {
  const name = 'Очень длинное название игры, которое издатель придумал для самой расширенной версии с дополнениями';
  const games = { ...gamesView, games: gamesView.games.map((g) => (g.id === 'cs2' ? { ...g, name } : g)) };
  for (const width of [1280, 1024]) {
    const { ctx, page, errors } = await boosted(plan({ Games: { value: games } }));
    await page.setViewportSize({ width, height: width === 1280 ? 800 : 680 });
    await run(page, 100);
    const t = await page.$eval('#bTitle', (el) => ({ lines: Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)), title: el.title, text: el.textContent }));
    assert.deepEqual(t, { lines: 2, title: name, text: name }, `at ${width}`);
    if (width === 1024) await shot(page, 'boost-long-title');
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});
