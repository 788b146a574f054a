// The fixed texts and elements each screen must show in each state it
// draws: one table per screen, so a lost heading, note, row or button fails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, okPlan, run } from './harness.mjs';
import { installMain, lastView } from './fixtures/main.mjs';
import { gamesView, cs2Estimate, networkView, startView, liveView, summaryView, startSession } from './fixtures/live.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const livePlan = (over = {}) => okPlan({
  Games: { value: gamesView }, Network: { value: networkView }, Estimate: { value: cs2Estimate },
  Start: { value: startView() }, Live: { value: liveView() }, ...over,
});

// missing gives the texts of a list that the element's visible text lacks,
// and the selectors of a list that match no visible element.
async function missing(page, root, texts, els = []) {
  const seen = await page.$eval(root, (r) => r.innerText.replace(/\s+/g, ' '));
  const gone = texts.filter((t) => !seen.toLowerCase().includes(t.toLowerCase()));
  for (const sel of els) if (!(await page.isVisible(`${root} ${sel}`))) gone.push(sel);
  return gone;
}

async function check(page, states) {
  for (const [state, enter, root, texts, els] of states) {
    await enter(page);
    assert.deepEqual(await missing(page, root, texts, els), [], state);
  }
}

const nav = (key, ms = 300) => async (page) => { await page.click(`[data-nav="${key}"]`); await run(page, ms); };
const scr = (key) => `[data-screen="${key}"]`;

test('main screen: an empty first run, then cards and a last session', async () => {
  const { ctx, page } = await open(browser);
  await installMain(page, { entries: [] });
  await run(page, 1600);
  const withCards = async (p) => {
    await p.evaluate((last) => {
      window.__main.entries = [{ id: 'discord', on: true }, { id: 'steam', on: false }];
      window.__main.last = last;
    }, lastView({ at: Date.UTC(2026, 11, 15, 8, 0), via_series: [30, 32, 31], dir_series: [50, 49, 51] }));
    await run(p, 1200);
  };
  await check(page, [
    ['empty', nav('main'), scr('main'), ['Главная', 'Программы через Velmo', 'голос и чаты, браузеры, лаунчеры, любая программа',
      'Какие программы вести через Velmo?', 'Игры — на экране «Играть»', 'Последний сеанс',
      'Здесь будет ваш первый сеанс: пинг через Velmo и напрямую, потери и сколько длилась игра.', 'Для вас',
      'Игры в облаках — целиком', 'К играм'], ['#pwrSw']],
    ['cards', withCards, scr('main'), ['Программы через Velmo', 'Discord', 'Steam', 'Последний сеанс', 'средний пинг', 'потери', 'через Velmo', 'напрямую', 'Для вас'],
      ['#cxGrid .cx label.sw', '.ls-legend']],
  ]);
  await ctx.close();
});

test('play screen: the chosen game with its forecast, the servers, other games and adding one', async () => {
  const { ctx, page } = await open(browser, { plan: livePlan() });
  await run(page, 1600);
  await check(page, [
    ['forecast', nav('play', 700), scr('home'), ['Готов к матчу', 'Изучено игроками', 'Counter-Strike 2', 'Маршрут:', 'Напрямую', 'Через Velmo',
      'Вместе с игрой', 'УСКОРИТЬ', 'Пробел', 'Сервер матча', 'Обновить пинг', 'Другие игры', 'Нет вашей игры?', 'Добавить игру'],
    ['#homeBoost', '#srvTiles .pl-tile']],
  ]);
  await ctx.close();
});

test('boost and summary screens: a session, then its summary', async () => {
  const { ctx, page } = await startSession(browser, open, run, livePlan(), {});
  const stop = async (p) => {
    await p.evaluate((v) => { window.__plan.Stop = { value: v }; }, summaryView({}));
    await p.click('#bStop');
    await run(p, 1500, 100);
  };
  await check(page, [
    ['session', async () => {}, scr('boost'), ['Ускорение включено', 'Завершить', 'Потери за матч', 'Скачки пинга', 'Защита от потерь',
      'через Velmo', 'напрямую', 'Маршрут', 'потерянный пакет', 'Ускоряем', 'у каждого приложения свой выход, туннель один'], ['#bChart', '#bNum']],
    ['summary', stop, scr('summary'), ['Матч завершён', 'Пинг за матч', 'Потери', 'Защита от потерь', 'Скачки пинга', 'Аварии узлов',
      'итоги матча', 'Картинка 1080×1080 собирается прямо в клиенте.', 'Ускорить снова', 'Текст']],
  ]);
  await ctx.close();
});

test('games and network screens', async () => {
  const { ctx, page } = await open(browser, { plan: livePlan() });
  await run(page, 1600);
  await check(page, [
    ['games', nav('games', 500), scr('games'), ['Игры', 'Counter-Strike 2', 'Любая другая игра', 'Добавить игру'], ['#gq']],
    ['network', nav('network', 500), scr('network'), ['Сеть', 'ваш маршрут', 'запасные входы', 'связи наших узлов', 'Карта узлов', 'замер раз в минуту',
      'Наши узлы', 'пинг от вас · связи между узлами',
      'Вход — узел рядом с вами, выход — рядом с серверами игры. Если вход перестаёт отвечать, клиент за пару секунд переходит на запасной, а сервер игры продолжает видеть тот же адрес.'],
    ['#netMap', '#netList .nm-row']],
  ]);
  await ctx.close();
});

test('settings and account screens', async () => {
  const me = { email: 'gamer@example.ru', via: 'mail', devices: [{ id: 'd1', name: 'GAMER-PC', created: '2026-12-01T10:00:00Z', connected: false, me: true }, { id: 'd2', name: 'LAPTOP', created: '2026-12-02T10:00:00Z', connected: false, me: false }] };
  const { ctx, page } = await open(browser, { plan: okPlan({ Account: { value: me } }) });
  await run(page, 1600);
  await check(page, [
    ['settings', nav('settings'), scr('settings'), ['Настройки', 'Сервер матча', 'Тише обновления Windows', 'Wi-Fi: режим игры', 'Игры в облаках — целиком',
      'Маскировка трафика', 'Мини-окно поверх игры', 'Карточка после матча', 'Запуск с Windows', 'Уведомления', 'Отправить отчёт', 'Диагностика сети',
      'Документы', 'Публичная оферта', 'Согласие на обработку персональных данных', 'Политика обработки персональных данных']],
    ['account', nav('account'), scr('account'), ['Аккаунт', 'gamer@example.ru', 'Устройства', 'GAMER-PC', 'Вы здесь', 'LAPTOP', 'Выйти на нём',
      'Вход по коду из письма, пароль не нужен.', 'Скопировать', 'Выйти из аккаунта']],
  ]);
  await ctx.close();
});

test('sign-in gate: the address, the code and the closing step', async () => {
  const me = { email: 'gamer@example.ru', via: 'mail', devices: [{ id: 'd1', name: 'GAMER-PC', created: '2026-12-01T10:00:00Z', connected: false, me: true }] };
  const { ctx, page } = await open(browser, { plan: okPlan({ Account: { value: null }, RequestCode: { value: null }, CodeStatus: { value: { status: 'sent' } }, Login: { value: me } }) });
  await run(page, 1600);
  const code = async (p) => { await p.fill('#authMail', 'gamer@example.ru'); await p.click('#authSend'); await run(p, 200); };
  const done = async (p) => {
    await p.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData('text/plain', '123456');
      document.querySelector('.acell').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await run(p, 800);
  };
  await check(page, [
    ['mail', async () => {}, '#gateCard', ['Вход', 'Пришлём код на почту, пароль не нужен. Аккаунт создастся сам.', 'Почта', 'Получить код',
      'придёт на почту за полминуты', 'Нажимая «Получить код», вы принимаете оферту и даёте согласие на обработку персональных данных по политике.'], ['#authMail']],
    ['code', code, '#gateCard', ['Код из письма', 'Отправили на gamer@example.ru', 'загляните и в «Спам».', 'Назад — изменить почту', 'Код действует 10 минут.'], ['.acell']],
    ['done', done, '#gateCard', ['Готово', 'Компьютер добавлен в аккаунт.', 'gamer@example.ru', 'GAMER-PC · Windows', 'Поехали', 'откроем главный экран']],
  ]);
  await ctx.close();
});
