// How a session ends on the page: by the program, by a failed stop, by a
// sign-out; and what the boost screen tells once, against a fake program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, calls } from './harness.mjs';
import {
  gamesView, cs2Estimate, networkView, startView, liveView, sample, liveEvent, summaryView, playLive, ticks, screenOf, gateOf, toastsOf, textOf, startSession, feedOf,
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

test('boost: a session the program ended, by reason', async () => {
  for (const [ended, toastText, startsAgain, gate] of [
    ['readdressed', 'Сервер Velmo перезапустился: включаем ускорение заново', true, ''],
    ['account_blocked', 'Аккаунт заблокирован. Напишите в поддержку', false, ''],
    ['unauthorized', 'Вход устарел: войдите снова, ускорение остановлено', false, 'auth'],
    ['', 'Ускорение остановлено', false, ''],
  ]) {
    const { ctx, page, errors } = await boosted();
    await playLive(page, [liveView({ samples: [sample(0, 44, 61)] }), liveView({ running: false, ended })]);
    await run(page, 2050);
    assert.ok((await toastsOf(page)).includes(toastText), ended);
    assert.equal(await page.evaluate(() => document.body.classList.contains('boosted')), false, ended);
    assert.equal(await gateOf(page), gate, ended);
    // The page's own statistics make the summary.
    assert.equal(await page.textContent('#smStamp'), 'Матч завершён', ended);
    assert.equal(await page.textContent('#smLossL'), '0 из 1 замеров через Velmo. Напрямую потерялось 0', ended);
    await run(page, 400);
    assert.equal(await calls(page, 'Start'), startsAgain ? 2 : 1, ended);
    assert.equal(await calls(page, 'Stop'), 0, ended);
    assert.deepEqual(errors, [], ended);
    await ctx.close();
  }
});

test('boost: a reason that comes one answer after the end still tells why', async () => {
  const { ctx, page, errors } = await boosted();
  await playLive(page, [liveView({ samples: [sample(0, 44, 61)] }), liveView({ running: false, ended: '' }),
    liveView({ running: false, ended: 'unauthorized' })]);
  await run(page, 2050);
  assert.ok((await toastsOf(page)).includes('Вход устарел: войдите снова, ускорение остановлено'));
  assert.ok(!(await toastsOf(page)).includes('Ускорение остановлено'));
  assert.equal(await gateOf(page), 'auth');
  assert.equal(await page.evaluate(() => document.body.classList.contains('boosted')), false);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('boost: "as direct" told once, at the 30th sample', async () => {
  const { ctx, page, errors } = await boosted();
  await playLive(page, ticks(40, (i) => liveView({ samples: [sample(0, 40, 42)], events: [liveEvent(0, 'info', 'Событие ' + i)] })));
  const told = async () => (await feed(page)).filter((e) => e[1] === 'Пинг как напрямую').length;
  await run(page, 29100, 100);
  assert.equal(await told(), 0);
  await run(page, 1000, 100);
  assert.equal(await told(), 1);
  assert.equal(await page.textContent('#bGain'), 'как напрямую');
  await run(page, 10000, 100);
  assert.equal(await told(), 1);
  const all = await feed(page);
  assert.equal(all.length, 30);
  assert.equal(all[0][1], 'Событие 39');
  assert.equal(await page.evaluate(async () => (await import('/js/lib/state.js')).S.st.evenTold), true);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('boost: polls never overlap; a failed stop still ends with the page\'s own summary', async () => {
  const { ctx, page, errors } = await boosted(plan({ Stop: { error: 'timeout|Сервис не ответил вовремя' } }));
  await playLive(page, ticks(3, (i) => liveView({ samples: [sample(0, 50 + i, i === 1 ? null : 70)] })));
  await run(page, 3100);
  await page.evaluate(() => { window.__plan.Live = { hang: true }; });
  await run(page, 5000);
  assert.equal(await page.evaluate(() => window.__inflight.max_Live), 1);
  await page.click('#bStop');
  await run(page, 100);
  assert.ok((await toastsOf(page)).includes('Сервис не ответил вовремя'));
  assert.equal(await screenOf(page), 'summary');
  // Means of the answered samples: (50+51+52)/3 and (70+70)/2; one direct lost of three.
  assert.deepEqual(await textOf(page, '#smPing, #smDirect, #smLossL'), ['51', 'напрямую было бы 70 мс', '0 из 3 замеров через Velmo. Напрямую потерялось 1']);
  assert.equal(await page.isVisible('#smHomeC'), false);
  const before = await calls(page, 'Live');
  await run(page, 3000);
  assert.equal(await calls(page, 'Live'), before, 'no poll after the session');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('boost: signing out during a session stops it first', async () => {
  const { ctx, page, errors } = await boosted(plan({ Stop: { value: summaryView() }, Logout: { value: null } }));
  await page.click('[data-nav="account"]');
  await run(page, 300);
  await page.click('#accLogout');
  await page.click('#accLogout');
  await run(page, 500);
  const names = await page.evaluate(() => window.__calls.map((c) => c.name).filter((n) => n === 'Stop' || n === 'Logout'));
  assert.deepEqual(names, ['Stop', 'Logout']);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('summary: a match with a home network and no direct answer', async () => {
  // The program's summary of a match whose direct path never answered (an
  // outside VPN in the way): no 0 ms passed off as a direct ping, and the
  // home network's row fills its own cell, not the screen's buttons.
  const sum = summaryView({ avgD: 0, medD: 0, jitD: 0, lossD: 100, home: { link: 'ethernet', router: false, silent: false, spiky: false, median_ms: 0.4, p95_ms: 0.9 } });
  const { ctx, page, errors } = await boosted(plan({ Stop: { value: sum } }));
  await playLive(page, ticks(3, (i) => liveView({ samples: [sample(0, 5 + i, null)] })));
  await run(page, 3100);
  await page.click('#bStop');
  await run(page, 1500);
  assert.equal(await screenOf(page), 'summary');
  assert.deepEqual(await textOf(page, '#smDirect, #smGain, #smJitL, #smCLine'),
    ['напрямую было бы — мс', 'прямой путь не измерить', 'напрямую — мс', 'напрямую — мс']);
  assert.equal(await page.textContent('#smBack'), 'На главную');
  assert.equal(await page.isVisible('#smHomeC'), true);
  assert.equal(await page.textContent('#smHomeC b'), 'Кабель');
  assert.match(await page.textContent('#smHomeL'), /^До шлюза провайдера 0,4 мс, ровно/);
  await page.click('#smBack');
  await run(page, 300);
  assert.equal(await screenOf(page), 'home');
  assert.deepEqual(errors, []);
  await ctx.close();
});
