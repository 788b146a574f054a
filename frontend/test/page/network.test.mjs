// The network map in Chromium against a fake program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, both, shot } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// A NetworkView key for key: edges (id, city, country, ms, jitter, loss,
// p95 when measured, ok), best, online, at, nodes, links.
const edge = (id, city, ms, ok = true) => {
  const e = { id, city, country: 'XX', ms, jitter: ok ? 1.5 : 0, loss: 0 };
  if (ok) e.p95 = ms + 4;
  e.ok = ok;
  return e;
};
const node = (id, city, { edge: isEdge = true, exit = false, online = true, provider } = {}) => {
  const n = { id, country: 'XX', city };
  if (provider) n.provider = provider;
  Object.assign(n, { edge: isEdge, exit, online });
  return n;
};
const netView = {
  edges: [edge('ams1', 'Амстердам', 23.4), edge('waw1', 'Варшава', 31.6), edge('fra1', 'Франкфурт', 0, false)],
  best: 'ams1', online: 3, at: Date.UTC(2026, 11, 15, 11, 59),
  nodes: [
    node('waw1', 'Варшава', { provider: '<b>Host</b>' }), node('ams1', 'Амстердам'), node('fra1', 'Франкфурт'),
    node('sto1', 'Стокгольм', { edge: false, exit: true }), node('spb1', 'Санкт-Петербург', { edge: false, online: false }),
  ],
  links: [{ a: 'ams1', b: 'sto1', ms: 18.2, up: true }, { a: 'waw1', b: 'sto1', ms: 14, up: true }, { a: 'fra1', b: 'sto1', ms: 9, up: false }],
};
const estimate = {
  game: 'cs2',
  regions: [{ id: 'eu', name: 'Европа — Стокгольм', via: 44, via_jitter: 1, via_loss: 0, direct: 60, direct_jitter: 2, direct_loss: 0,
    edge: 'ams1', edge_city: 'Амстердам', exit: 'sto1', exit_city: 'Стокгольм', links: [23, 18, 3], ping: 44 }],
  best: 'eu', intercepted: false, at: Date.UTC(2026, 11, 15, 11, 59),
};

const rows = (page) => page.$$eval('#netList .nm-row', (rs) => rs.map((r) => [r.dataset.id, r.className.replace('nm-row', '').trim(), r.querySelector('b').textContent, r.querySelector('.nm-ms').textContent, r.querySelector('small').textContent, r.querySelectorAll('.nm-bar i.f').length]));
const nodes = (page) => page.$$eval('#netMap .nm-node', (ns) => Object.fromEntries(ns.map((n) => [n.dataset.id, { cls: n.getAttribute('class'), at: n.getAttribute('transform'), name: n.querySelector('.nm-name').textContent, sub: n.querySelector('.nm-sub').textContent }])));
// Pairs of map texts whose boxes overlap (a node's own name and sub-line
// excepted), and texts that sit on a node's marker.
const overlaps = (page) => page.evaluate(() => {
  const box = (el) => el.getBoundingClientRect();
  const hit = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  const texts = [...document.querySelectorAll('#netMap .nm-name, #netMap .nm-sub, #netMap .nm-ltext')].filter((t) => t.textContent);
  const marks = [...document.querySelectorAll('#netMap .nm-node > :not(text)')];
  const out = [];
  texts.forEach((a, i) => {
    for (const b of texts.slice(i + 1)) if (hit(box(a), box(b)) && a.parentNode !== b.parentNode) out.push(a.textContent + ' / ' + b.textContent);
    for (const m of marks) if (hit(box(a), box(m))) out.push(a.textContent + ' / marker of ' + m.parentNode.dataset.id);
  });
  return out;
});
const lit = (page) => page.$$eval('#netMap .nm-link.on', (ls) => ls.map((l) => l.dataset.a + '>' + l.dataset.b + (l.classList.contains('rl') ? ':rl' : '')).sort());

test('network: the grid, nodes placed by city, roles, the route and the list', async () => {
  const plan = okPlan({ Network: { value: netView }, Estimate: { value: estimate } });
  const { ctx, page, errors } = await open(browser, { plan });
  await run(page, 1600);
  await page.click('[data-nav="network"]');
  await run(page, 700);

  assert.equal(await page.textContent('[data-screen="network"] .sh'), 'Сеть');
  assert.deepEqual(await page.$$eval('#netMap .nm-grid text', (ts) => ts.map((t) => t.textContent)), ['A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', '1', '2', '3', '4', '5']);
  assert.equal(await page.getAttribute('#netMap', 'aria-label'), 'Схема узлов сети на карте Европы');

  const n = await nodes(page);
  // Amsterdam [4.9, 52.37] → (70.5, 274.2); Stockholm [18.07, 59.33] → (254.4, 128.1).
  assert.equal(n.ams1.at, 'translate(70.5,274.2)');
  assert.equal(n.sto1.at, 'translate(254.4,128.1)');
  assert.deepEqual(Object.keys(n), ['you', 'ams1', 'fra1', 'spb1', 'sto1', 'waw1']);
  assert.equal(n.you.sub, 'до входа 23 мс');
  assert.equal(n.ams1.sub, 'вход · 23 мс');
  assert.match(n.sto1.cls, /exit/);
  assert.equal(n.sto1.sub, 'выход · рядом Valve');
  assert.equal(n.fra1.sub, 'не отвечает');
  assert.match(n.fra1.cls, /down/);
  assert.equal(n.spb1.sub, 'не на связи');
  assert.match(n.waw1.cls, /idle/);
  assert.equal(n.waw1.sub, 'запасной · 32 мс');

  // The route: you → entry → exit (its backbone stretch); nothing else lit.
  assert.deepEqual(await lit(page), ['ams1>sto1', 'you>ams1']);
  assert.deepEqual(await page.$$eval('#netMap .nm-ltext', (ts) => ts.map((t) => t.textContent)), ['23 мс', '18 мс']);
  assert.equal(await page.$$eval('#netMap .nm-link.dead', (ls) => ls.length), 2); // fra1's entry link and its backbone

  assert.deepEqual(await rows(page), [
    ['ams1', '', 'Амстердам · вход', '23 мс', 'лучший вход для вас · связь с узлами 1 из 1', 8],
    ['sto1', '', 'Стокгольм · выход', '—', 'рядом с серверами Valve в Стокгольме · связь с узлами 2 из 3', 5],
    ['waw1', 'standby', 'Варшава · запасной вход', '32 мс', '<b>Host</b> · связь с узлами 1 из 1', 8],
    ['fra1', 'down', 'Франкфурт · запасной вход', '—', 'не отвечает на замер · связь с узлами 0 из 1', 0],
    ['spb1', 'down', 'Санкт-Петербург · выход', '—', 'не на связи', 0],
  ]);
  assert.deepEqual(await overlaps(page), []);
  await both(page, 'network');

  // During a session the entry is the session's, and the relay's link is lit, dotted.
  await page.evaluate(async () => {
    const { S } = await import('/js/lib/state.js');
    const { NET } = await import('/js/screens/network.js');
    Object.assign(S, { boosted: true, edgeId: 'waw1', st: { alOn: true, relay: { node: 'ams1' } } });
    NET.update();
  });
  assert.deepEqual(await lit(page), ['waw1>sto1', 'you>ams1:rl', 'you>waw1']);
  const during = await rows(page);
  assert.deepEqual(during.slice(0, 3).map((r) => [r[0], r[2], r[4]]), [
    ['waw1', 'Варшава · вход', 'в работе · <b>Host</b> · связь с узлами 1 из 1'],
    ['ams1', 'Амстердам · второй вход', 'копии пакетов идут и через него · связь с узлами 1 из 1'],
    ['sto1', 'Стокгольм · выход', 'рядом с серверами Valve в Стокгольме · связь с узлами 2 из 3'],
  ]);
  assert.deepEqual(await overlaps(page), []);
  await both(page, 'network-session');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('network: without nodes the edges stand in; without an edge list only "you"', async () => {
  const { ctx, page, errors } = await open(browser);
  await run(page, 1600);
  await page.click('[data-nav="network"]');
  await run(page, 300);
  await page.evaluate(async () => {
    const { L } = await import('/js/lib/state.js');
    const { NET } = await import('/js/screens/network.js');
    L.net = null;
    NET.update();
  });
  assert.deepEqual(Object.keys(await nodes(page)), ['you']);
  assert.equal((await nodes(page)).you.sub, 'ваш компьютер');
  assert.equal(await page.textContent('#netList'), 'Меряем узлы…');

  await page.evaluate(async (v) => {
    const { L } = await import('/js/lib/state.js');
    const { NET } = await import('/js/screens/network.js');
    L.net = v;
    NET.update();
  }, { edges: [{ id: 'waw1', city: 'Варшава', country: 'PL', ms: 30, jitter: 1, loss: 0, p95: 33, ok: true }, { id: 'ams1', city: 'Амстердам', country: 'NL', ms: 20, jitter: 1, loss: 0, p95: 22, ok: true }], best: 'ams1', online: 2, at: 0, nodes: [], links: [] });
  const n = await nodes(page);
  assert.deepEqual(Object.keys(n), ['you', 'ams1', 'waw1', 'pop:Стокгольм']);
  assert.equal(n['pop:Стокгольм'].name, 'Valve · Стокгольм');
  assert.deepEqual((await rows(page)).map((r) => r[2]), ['Амстердам · вход', 'Варшава · запасной вход']);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('network: the exit is the Play screen\'s current region, and the session\'s while it runs', async () => {
  const games = okPlan().Games.value;
  const two = { ...games, games: [{ ...games.games[0], regions: [{ id: 'eu', name: 'Европа — Стокгольм' }, { id: 'pl', name: 'Европа — Варшава' }] }] };
  const reg = (id, name, exit, city, via) => ({ id, name, via, via_jitter: 1, via_loss: 0, direct: 60, direct_jitter: 2, direct_loss: 0,
    edge: 'ams1', edge_city: 'Амстердам', exit, exit_city: city, links: [20, 10, 3], ping: via });
  // "auto" and no best named: the smaller ping wins, which is the second region.
  const est = { game: 'cs2', regions: [reg('eu', 'Европа — Стокгольм', 'sto1', 'Стокгольм', 44), reg('pl', 'Европа — Варшава', 'waw1', 'Варшава', 30)], best: '', intercepted: false, at: 0 };
  const { ctx, page, errors } = await open(browser, { plan: okPlan({ Network: { value: netView }, Estimate: { value: est }, Games: { value: two } }) });
  await run(page, 1600);
  await page.click('[data-nav="network"]');
  await run(page, 300);
  const exitRow = async () => (await rows(page)).filter((r) => /выход$/.test(r[2]) && r[1] === '').map((r) => r[0]);
  assert.deepEqual(await exitRow(), ['waw1']);
  assert.match(await page.textContent('#homeRoute'), /Варшав/, 'the Play screen routes the same way');
  await page.evaluate(async () => {
    const { S } = await import('/js/lib/state.js');
    const { NET } = await import('/js/screens/network.js');
    Object.assign(S, { boosted: true, liveRegion: 'eu', edgeId: 'ams1', st: {} });
    NET.update();
  });
  assert.deepEqual(await exitRow(), ['sto1']);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('network: long names are cut to the map and to each other, the full name kept as a title', async () => {
  const far = 'Город-на-краю-карты с очень длинным названием, которое не помещается ни в одну подпись узла сети, даже если сдвинуть её к самому краю карты';
  const view = {
    ...netView,
    edges: [edge('ams1', 'Амстердам', 23.4), edge('waw1', 'Варшава', 999)],
    nodes: [node('ams1', 'Амстердам', { provider: 'Провайдер '.repeat(10) }), node('waw1', 'Варшава'), node('far1', far, { edge: false, exit: true })],
    links: [{ a: 'ams1', b: 'far1', ms: 999, up: true }, { a: 'waw1', b: 'far1', ms: 14, up: true }],
  };
  const est = { ...estimate, regions: [{ ...estimate.regions[0], name: 'Азия — ' + far, exit: 'far1', exit_city: far, links: [999, 999, 3], ping: 999 }] };
  const { ctx, page, errors } = await open(browser, { plan: okPlan({ Network: { value: view }, Estimate: { value: est } }) });
  await run(page, 1600);
  await page.click('[data-nav="network"]');
  await run(page, 700);
  assert.deepEqual(await overlaps(page), []);
  const out = await page.evaluate(() => {
    const map = document.querySelector('#netMap').getBoundingClientRect();
    return [...document.querySelectorAll('#netMap .nm-node text')]
      .filter((t) => { const b = t.getBoundingClientRect(); return b.left < map.left - 0.5 || b.right > map.right + 0.5; })
      .map((t) => t.textContent);
  });
  assert.deepEqual(out, [], 'texts past the map\'s edge');
  const exit = await page.$eval('#netMap .nm-node[data-id="far1"]', (n) => [n.querySelector('.nm-name').textContent, n.querySelector('title')?.textContent]);
  assert.ok(exit[0].endsWith('…') && far.startsWith(exit[0].slice(0, -1)), JSON.stringify(exit));
  assert.equal(exit[1], far);
  await both(page, 'network-long');
  assert.deepEqual(errors, []);
  await ctx.close();
});

// Texts of the map's nodes that reach past the map's sides.
const pastEdge = (page) => page.evaluate(() => {
  const map = document.querySelector('#netMap').getBoundingClientRect();
  return [...document.querySelectorAll('#netMap .nm-node text')]
    .filter((t) => { const b = t.getBoundingClientRect(); return t.textContent && (b.left < map.left - 0.5 || b.right > map.right + 0.5); })
    .map((t) => t.textContent);
});

// Cities the map's table does not know share one point: their nodes fan out
// from it, the first keeps its name and the later ones are placed apart or
// cut, never all left without a name.
test('network: nodes of cities outside the map\'s table keep their names', async () => {
  const cases = [
    ['two', [['mil1', 'Милан'], ['ist1', 'Стамбул']]],
    ['english', [['ams1', 'Amsterdam'], ['fra1', 'Frankfurt'], ['waw1', 'Warsaw']]],
    ['forty', Array.from({ length: 40 }, (_, i) => ['n' + i, 'Город ' + i])],
  ];
  const { ctx, page, errors } = await open(browser, { plan: okPlan({ Network: { value: netView }, Estimate: { value: estimate } }) });
  await run(page, 1600);
  await page.click('[data-nav="network"]');
  await run(page, 700);
  for (const [name, list] of cases) {
    const view = {
      edges: list.map(([id, city], i) => edge(id, city, 20 + i)), best: list[0][0], online: list.length, at: netView.at,
      nodes: list.map(([id, city]) => node(id, city)), links: [],
    };
    await page.evaluate(async (v) => {
      const { L } = await import('/js/lib/state.js');
      const { NET } = await import('/js/screens/network.js');
      L.net = v;
      NET.render();
    }, view);
    const n = await nodes(page);
    const ours = list.map(([id]) => n[id]);
    assert.equal(ours.filter(Boolean).length, list.length, name + ': every node drawn');
    // The first node of the point keeps its name whole.
    assert.ok(ours[0].name.length > 0 && !ours[0].name.endsWith('…'), name + ': the first keeps its name: ' + ours[0].name);
    const named = ours.filter((x) => x.name).length;
    if (list.length <= 3) assert.equal(named, list.length, name + ': each one named, ' + JSON.stringify(ours.map((x) => x.name)));
    else assert.ok(named >= 6, name + ': ' + named + ' named');
    if (list.length <= 3) assert.equal(new Set(ours.map((x) => x.at)).size, list.length, name + ': placed apart');
    assert.deepEqual(await overlaps(page), [], name);
    assert.deepEqual(await pastEdge(page), [], name);
    await both(page, 'network-unknown-' + name);
  }
  assert.deepEqual(errors, []);
  await ctx.close();
});

// Every two-column layout is one column at 1080 px and less: at the
// window's smallest size the map fits its panel, "Вы" and its line whole.
test('network: one column at 1080 px and less, the map whole at 1024×680', async () => {
  for (const [w, h, cols] of [[1280, 800, 2], [1081, 800, 2], [1080, 800, 1], [1024, 680, 1]]) {
    const { ctx, page, errors } = await open(browser, { plan: okPlan({ Network: { value: netView }, Estimate: { value: estimate } }), viewport: { width: w, height: h } });
    await run(page, 1600);
    await page.click('[data-nav="network"]');
    await run(page, 700);
    const got = await page.evaluate(() => {
      const sc = document.querySelector('.nm-scroll');
      const panel = document.querySelector('.nm-mapp').getBoundingClientRect();
      const you = [...document.querySelectorAll('#netMap .nm-node[data-id="you"] text')].map((t) => { const b = t.getBoundingClientRect(); return [t.textContent, b.left >= panel.left && b.right <= panel.right]; });
      return { cols: getComputedStyle(document.querySelector('.nm-panels')).gridTemplateColumns.split(' ').length, scrolls: sc.scrollWidth > sc.clientWidth + 1, you };
    });
    assert.equal(got.cols, cols, w + 'px');
    if (cols === 1 || w === 1280) assert.equal(got.scrolls, false, w + 'px: the map scrolls in its panel');
    if (cols === 1 || w === 1280) assert.deepEqual(got.you, [['Вы', true], ['до входа 23 мс', true]], w + 'px');
    if (w !== 1081) await shot(page, 'network-' + w + 'x' + h);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});
