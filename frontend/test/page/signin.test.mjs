// The sign-in gate in Chromium against a fake program: the address, the
// code with its tries, the resend countdown, the delivery watch and the
// closing step.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run, calls, both, accountView, deviceView, codeStatus } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const gate = (page) => page.evaluate(() => { const g = document.getElementById('gate'); return g.hidden ? '' : g.dataset.kind; });
const cells = (page) => page.$$eval('.acell', (cs) => cs.map((c) => c.value).join(''));
const focused = (page) => page.evaluate(() => [...document.querySelectorAll('.acell')].indexOf(document.activeElement));
const tries = (page) => page.$$eval('#authTries i', (is) => is.map((i) => (i.classList.contains('spent') ? 'x' : 'o')).join(''));
const args = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n).map((c) => c.args), name);
const toasts = (page) => page.$$eval('.toast', (ts) => ts.map((t) => t.textContent));

async function paste(page, text) {
  await page.evaluate((t) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', t);
    document.querySelector('.acell').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, text);
}

const me = accountView([deviceView('d1', 'GAMER-PC', { me: true })]);

test('sign-in: address checks, wrong and expired code, resend, delivery watch, success', async () => {
  const plan = okPlan({
    Account: { value: null },
    RequestCode: [{ error: 'bad_email|Проверьте адрес почты' }, { value: null }],
    CodeStatus: [{ error: 'offline|Нет связи' }, { value: codeStatus('refused', 'Ящик <b>переполнен</b>', true) }, { value: codeStatus('refused', 'Другое') }],
    Login: [{ error: 'code_invalid|Неверный код' }, { error: 'code_expired|Код устарел, запросите новый' }, { value: me }],
  });
  const { ctx, page, errors } = await open(browser, { plan });
  await run(page, 1600);
  assert.equal(await gate(page), 'auth');
  assert.equal(await page.textContent('#gateCard .gt'), 'Вход');
  assert.equal(await page.textContent('.asub'), 'Пришлём код на почту, пароль не нужен. Аккаунт создастся сам.');
  assert.equal(await page.getAttribute('#authMail', 'type'), 'email');
  assert.equal(await page.getAttribute('#authMail', 'autocomplete'), 'email');
  await both(page, 'signin-mail');

  // The address checks, each with its own line; typing clears the error.
  for (const [typed, line] of [
    ['', 'Введите почту: на неё придёт код.'],
    ['gamer@mail', 'Проверьте адрес: после «@» нужен домен, например mail.ru.'],
    ['gamer.mail.ru', 'Проверьте адрес: в нём нет «@».'],
    ['a b@mail.ru', 'Проверьте адрес: после «@» нужен домен, например mail.ru.'],
  ]) {
    await page.fill('#authMail', typed);
    await page.click('#authSend');
    assert.equal(await page.textContent('#authErr'), line, typed);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'authMail');
    assert.equal(await page.evaluate(() => document.getElementById('authMail').classList.contains('bad')), true);
  }
  await page.type('#authMail', 'x');
  assert.equal(await page.textContent('#authErr'), '');
  assert.equal(await calls(page, 'RequestCode'), 0);

  // The program refuses the first request: its message under the field.
  await page.fill('#authMail', '  gamer@example.ru  ');
  await page.click('#authSend');
  await run(page, 50);
  assert.equal(await page.textContent('#authErr'), 'Проверьте адрес почты');
  assert.equal(await page.textContent('#authSend .bl'), 'Получить код');
  assert.equal(await page.isDisabled('#authSend'), false);
  await page.click('#authSend');
  await run(page, 150);
  assert.deepEqual(await args(page, 'RequestCode'), [['gamer@example.ru'], ['gamer@example.ru']]);

  // The code step.
  assert.equal(await page.textContent('#gateCard .gt'), 'Код из письма');
  assert.equal(await page.innerHTML('.asub'), 'Отправили на <b>gamer@example.ru</b>. Письмо от code@velmo.app, загляните и в «Спам».');
  assert.equal(await page.getAttribute('#authCells', 'aria-label'), 'Код из 6 цифр');
  assert.equal(await page.getAttribute('.acell >> nth=5', 'aria-label'), 'Цифра 6');
  assert.equal(await page.getAttribute('.acell >> nth=0', 'autocomplete'), 'one-time-code');
  assert.equal(await focused(page), 0);
  assert.equal(await page.textContent('#authResend'), 'Новый код через 00:45');
  assert.equal(await tries(page), 'ooooo');
  assert.equal(await page.locator('#authBar .seg.on').count(), 20);

  // A wrong code: a try spent, the count in the error line, then the cells
  // are emptied and the first one focused.
  await page.keyboard.type('12a3');
  assert.equal(await cells(page), '123');
  assert.equal(await focused(page), 3);
  await page.keyboard.press('Backspace'); // empty fourth cell: the third goes
  assert.equal(await cells(page), '12');
  assert.equal(await focused(page), 2);
  await page.keyboard.type('3456');
  await run(page, 50);
  assert.deepEqual((await args(page, 'Login'))[0], ['gamer@example.ru', '123456']);
  assert.equal(await page.textContent('#authErr'), 'Неверный код. Осталось 4 попытки, потом придётся запросить новый код.');
  assert.equal(await tries(page), 'xoooo');
  assert.equal(await page.isDisabled('.acell >> nth=0'), true);
  await both(page, 'signin-code-wrong');
  await run(page, 700);
  assert.equal(await cells(page), '');
  assert.equal(await page.isDisabled('.acell >> nth=0'), false);
  assert.equal(await focused(page), 0);

  // The delivery watch: 6 s failed (skipped), 15 s refused shows the box.
  await run(page, 6000, 500);
  assert.equal(await calls(page, 'CodeStatus'), 1);
  assert.equal(await page.isVisible('#authDeliv'), false);
  await run(page, 9000, 500);
  assert.equal(await calls(page, 'CodeStatus'), 2);
  assert.equal(await page.isVisible('#authDeliv'), true);
  assert.equal(await page.textContent('#authDeliv b'), 'Письмо не дойдёт');
  assert.equal(await page.textContent('#authDeliv p'), 'Ящик <b>переполнен</b>');
  assert.equal(await page.textContent('#authDeliv button'), 'Исправить адрес');
  await both(page, 'signin-delivery');

  // An expired code pasted with blanks: one submission, the program's message.
  await paste(page, '6 5 4 3 2 1');
  await run(page, 50);
  assert.equal(await calls(page, 'Login'), 2);
  assert.deepEqual((await args(page, 'Login'))[1], ['gamer@example.ru', '654321']);
  assert.equal(await page.textContent('#authErr'), 'Код устарел, запросите новый');
  assert.equal(await tries(page), 'xoooo', 'only a wrong code spends a try');
  await run(page, 700);

  // 30 s: refused again, the box is not drawn a second time.
  await run(page, 15000, 500);
  assert.equal(await calls(page, 'CodeStatus'), 3);
  assert.equal(await page.textContent('#authDeliv p'), 'Ящик <b>переполнен</b>');

  // The countdown ends at 45 s; the resend gives a toast and 60 s more.
  assert.equal(await page.textContent('#authResend'), 'Новый код через 00:14');
  assert.equal(await page.locator('#authBar .seg.on').count(), 7);
  await run(page, 15000, 500);
  assert.equal(await page.textContent('#authResend'), 'Отправить код ещё раз');
  assert.equal(await page.locator('#authBar .seg.on').count(), 0);
  await page.click('#authResend button');
  await run(page, 50);
  assert.equal(await calls(page, 'RequestCode'), 3);
  assert.ok((await toasts(page)).includes('Новый код отправлен на gamer@example.ru'));
  assert.equal(await page.textContent('#authResend'), 'Новый код через 01:00');

  // Success: green cells, then the closing step 520 ms later.
  await page.click('.acell >> nth=0');
  await page.keyboard.type('777777');
  await run(page, 50);
  assert.equal(await page.evaluate(() => document.querySelector('.acell').classList.contains('good')), true);
  await run(page, 600);
  assert.equal(await page.textContent('#gateCard .gt'), 'Готово');
  assert.equal(await page.textContent('.adone b'), 'gamer@example.ru');
  assert.equal(await page.textContent('.adone small'), 'GAMER-PC · Windows');
  await both(page, 'signin-done');
  // No check of the code step fires into the closing step.
  const n = await calls(page, 'CodeStatus');
  await run(page, 70000, 1000);
  assert.equal(await calls(page, 'CodeStatus'), n);
  assert.equal(await page.textContent('#gateCard .gt'), 'Готово');

  await page.click('#authGo');
  await run(page, 100);
  assert.equal(await gate(page), '');
  assert.ok((await toasts(page)).includes('Вы вошли как gamer@example.ru'));
  assert.ok(await calls(page, 'MainState') >= 1, 'the page is ready');
  assert.equal(await page.textContent('#accMail'), 'gamer@example.ru');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('sign-in: tries run out, the way back stops the delivery checks', async () => {
  const plan = okPlan({
    Account: { value: null },
    RequestCode: { value: null },
    CodeStatus: { value: codeStatus('refused', 'Адреса нет') },
    Login: { error: 'code_invalid|Код не подходит, запросите новый' },
  });
  const { ctx, page } = await open(browser, { plan, storage: { 'velmo.mail': 'old@example.ru' } });
  await run(page, 1600);
  assert.equal(await page.inputValue('#authMail'), '', 'the page keeps no address of its own in storage');
  // The legal links open the documents in the system's browser.
  for (const d of ['oferta', 'soglasie', 'privacy']) await page.click(`.alegal [data-doc="${d}"]`);
  await run(page, 50);
  assert.deepEqual(await page.evaluate(() => window.__calls.filter((c) => c.name === 'OpenDocument').map((c) => c.args[0])), ['oferta', 'soglasie', 'privacy']);
  assert.equal(page.url(), 'https://velmo.test/index.html');
  await page.fill('#authMail', 'old@example.ru');
  await page.click('#authSend');
  await run(page, 150);
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k !== 'velmo.mail')), [], 'nothing stored');
  const expected = [
    'Неверный код. Осталось 4 попытки, потом придётся запросить новый код.',
    'Неверный код. Осталось 3 попытки, потом придётся запросить новый код.',
    'Неверный код. Осталось 2 попытки, потом придётся запросить новый код.',
    'Неверный код. Осталась 1 попытка, потом придётся запросить новый код.',
    'Код не подходит, запросите новый',
    'Код не подходит, запросите новый',
  ];
  for (const line of expected) {
    await paste(page, '111111');
    await run(page, 50);
    assert.equal(await page.textContent('#authErr'), line);
    await run(page, 700);
  }
  assert.equal(await tries(page), 'xxxxx');
  // 6 s: the box, without a mailbox the other address button.
  await run(page, 2000, 500);
  assert.equal(await page.textContent('#authDeliv button'), 'Указать другую почту');
  await page.click('#authDeliv button');
  await run(page, 100);
  assert.equal(await page.textContent('#gateCard .gt'), 'Вход');
  assert.equal(await page.inputValue('#authMail'), 'old@example.ru', 'the address just used');
  const n = await calls(page, 'CodeStatus');
  await run(page, 60000, 1000);
  assert.equal(await calls(page, 'CodeStatus'), n, 'back at the address: no more checks');

  // Escape and "Назад" also go back.
  await page.click('#authSend');
  await run(page, 150);
  await page.keyboard.press('Escape');
  assert.equal(await page.textContent('#gateCard .gt'), 'Вход');
  await page.click('#authSend');
  await run(page, 150);
  await page.click('.atop [data-back]');
  assert.equal(await page.textContent('#gateCard .gt'), 'Вход');

  // A refused resend: its message in a toast, the link stays.
  await page.click('#authSend');
  await run(page, 45200, 500);
  await page.evaluate(() => { window.__plan.RequestCode = { error: 'rate_limited|Слишком часто, подождите минуту' }; });
  await page.click('#authResend button');
  await run(page, 50);
  assert.ok((await page.$$eval('.toast', (ts) => ts.map((t) => t.textContent))).includes('Слишком часто, подождите минуту'));
  assert.equal(await page.isDisabled('#authResend button'), false);
  await ctx.close();
});
