import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  verdict, vsDirect, quality, tileBars, cityIn, cityCode, nodeAbbr, routeLine, routeParts, bestRegion, podsAge,
  lossTxt, shareTxt, median, p95, jitter, recentMed, addSample, newStats, gainTag, homeCell, lineCell, copiesCell,
  homeSummary, summaryFromView, shareText, relayLabel, tagsApart,
} from '../../js/lib/play.js';

test('verdict: the felt difference is 5 ms or 7 % of the direct ping', () => {
  for (const [via, direct, kind, ms] of [[40, 45, 'win', 5], [41, 45, 'even', 4], [50, 45, 'worse', 5],
    [186, 200, 'win', 14], [187, 200, 'even', 13], [214, 200, 'worse', 14], [0, 45, 'unknown', 0], [40, null, 'unknown', 0]]) {
    assert.deepEqual(verdict(via, direct), { kind, ms }, `${via}/${direct}`);
  }
  assert.equal(vsDirect(40, 45), 'вместо 45');
  assert.equal(vsDirect(44, 45), '· напрямую 45');
  assert.equal(vsDirect(44, 0), 'вместо —');
});

test('tiles: colour, lit segments, city codes and forms', () => {
  for (const [ms, q, k] of [[0, '', 0], [42, 'good', 5], [43, 'good', 4], [60, 'good', 4], [61, 'warn', 4], [67, 'warn', 4],
    [68, 'warn', 3], [90, 'warn', 3], [91, 'bad', 3], [92, 'bad', 3], [93, 'bad', 2], [117, 'bad', 2], [118, 'bad', 1], [400, 'bad', 1]]) {
    assert.equal(quality(ms), q, `Q(${ms})`);
    assert.equal(tileBars(ms), k, `bars(${ms})`);
  }
  assert.deepEqual(['Стокгольм', 'Эр-Рияд', 'Сингапур', ''].map(cityCode), ['STO', 'RUH', 'СИН', '']);
  assert.deepEqual(['Москва-2', 'Хельсинки', 'Рига'].map(cityIn), ['Москве', 'Хельсинки', 'Рига']);
  assert.deepEqual(['Москва-1', 'Амстердам', 'Варшава'].map(nodeAbbr), ['МСК-1', 'АМС', 'ВАР']);
});

test('route line and route parts', () => {
  const r = { name: 'Стокгольм', ours: 44, edgeName: 'Амстердам', exit: 'Стокгольм', seg: [23, 18, 3] };
  assert.equal(routeLine('Valve', r), 'Маршрут: вход Амстердам → выход Стокгольм → серверы Valve в Стокгольме.');
  assert.equal(routeLine('', { ...r, name: 'Рига' }), 'Маршрут: вход Амстердам → выход Стокгольм → серверы игры.');
  assert.equal(routeLine('Valve', { ...r, edgeName: 'Москва-1', exit: 'Москва-2', name: 'Москва' }),
    'Маршрут: наш сервер в Москве → серверы Valve в Москве.');
  assert.equal(routeLine('Valve', r, 'Варшава'), 'Маршрут: вход Варшава → выход Стокгольм → серверы Valve в Стокгольме.');
  assert.equal(routeLine('Valve', { ...r, ours: 0 }), 'Меряем пинг напрямую и через наши серверы…');
  assert.equal(routeParts(r), 'до входа Амстердам 23 мс · дальше до сервера 21 мс');
  assert.equal(routeParts({ ...r, transit: { city: 'Франкфурт' } }), 'до входа Амстердам 23 мс · дальше до сервера 21 мс (через Франкфурт по сети Valve)');
  assert.equal(routeParts({ ...r, seg: [0, 0, 0] }), '');
});

test('best region: the named one, else the smallest ping, zero counting as none', () => {
  const regs = [{ id: 'a', ping: 0, ours: 0 }, { id: 'b', ping: 50 }, { id: 'c', ping: 0, ours: 40 }, { id: 'd', ping: 40 }];
  assert.equal(bestRegion(regs, 'b').id, 'b');
  assert.equal(bestRegion(regs, 'gone').id, 'c');
  assert.equal(bestRegion([{ id: 'x' }, { id: 'y' }], '').id, 'x');
  assert.equal(bestRegion([], ''), null);
  const now = 10 * 3600e3;
  assert.deepEqual([now - 20e3, now - 5 * 60e3, now - 61 * 60e3, now + 5e3].map((at) => podsAge(at, now)),
    ['только что', '5 мин назад', 'при прошлом запуске', 'только что']);
});

test('loss, share and tag spacing texts', () => {
  assert.deepEqual([0, 0.5, 0.123, 1.25, 12].map(lossTxt), ['0%', '0,50%', '0,12%', '1,3%', '12,0%']);
  assert.deepEqual([0, 4.25, 10, 37.4].map(shareTxt), ['0', '4,3', '10', '37']);
  assert.deepEqual(tagsApart(100, 110), [93, 117]);
  assert.deepEqual(tagsApart(110, 100), [117, 93]);
  assert.deepEqual(tagsApart(50, 90), [50, 90]);
});

test('statistics ignore missing values', () => {
  const s = [{ o: 30 }, { o: null }, { o: 40 }, { o: null }, { o: null }];
  assert.equal(recentMed(s, 'o', 5), 35);
  assert.equal(median([3, 1, 2]), 2);
  assert.equal(p95([5, 1, 4, 2, 3]), 5);
  assert.equal(p95(Array.from({ length: 20 }, (_, i) => i + 1)), 19);
  assert.equal(jitter([10, 14, 12]), 3);
  assert.equal(jitter([10]), null);
  assert.equal(median([]), null);
});

test('addSample counts losses and steps and keeps 66 s', () => {
  const list = [];
  const st = newStats();
  addSample(list, st, 0, 30, 40, 2, 1);
  addSample(list, st, 1000, null, 44, null, 2);
  addSample(list, st, 2000, 34, null, 2, 3);
  addSample(list, st, 3000, 36, 50, 2, 4);
  assert.equal(st.pk, 4);
  assert.equal(st.lostO, 1);
  assert.equal(st.lostDWould, 1);
  assert.equal(st.sO, 100);
  // Steps only between two answered neighbours: o 34→36; d 40→44.
  assert.deepEqual([st.jO, st.jOn, st.jD, st.jDn], [2, 1, 4, 1]);
  addSample(list, st, 69000, 30, 40, 2, 5); // exactly 66 s after the fourth: kept
  assert.deepEqual(list.map((x) => x.n), [4, 5]);
});

test('the boost screen cells', () => {
  assert.deepEqual(gainTag(null, 0, 0, null, null, 0), { text: 'переключаем узел', tone: 'warn' });
  assert.equal(gainTag(40, 40, 60, null, null, 9).text, '−20 мс');
  assert.equal(gainTag(40, 60, 40, null, null, 9).text, '+20 мс к прямому пути');
  assert.equal(gainTag(40, 40, 41, 1, 4, 9).text, 'как напрямую, но ровнее');
  assert.equal(gainTag(40, 40, 41, 1, 1.5, 9).text, 'как напрямую');
  assert.equal(gainTag(40, 40, null, null, null, 6).text, 'прямой путь не измерить');
  assert.equal(gainTag(40, 40, null, null, null, 5).text, 'меряем…');

  assert.deepEqual(homeCell(null), { label: 'домашняя сеть не определена', value: '—', tone: '', title: '' });
  assert.equal(homeCell({ link: 'ethernet', silent: true }).label, 'кабель · роутер не отвечает на пинг');
  const wifi = { link: 'wifi', router: true, wifi: '5 ГГц · 866 Мбит/с · сигнал 70%', game_mode: true };
  assert.deepEqual(homeCell(wifi, 3.24, 5), { label: 'Wi-Fi 5 ГГц, сигнал 70% · до роутера', value: '3,2 мс', tone: 'good', title: 'Wi-Fi в режиме игры' });
  assert.deepEqual(homeCell({ link: 'mobile', router: false, priority: true }, 12, 30),
    { label: 'мобильный интернет · до шлюза провайдера, скачет', value: 'до 30 мс', tone: 'warn', title: 'Wi-Fi в режиме игры: пакеты игры в быстрой очереди роутера' });

  assert.equal(lineCell(null).value, '—');
  assert.equal(lineCell({ busy: true, down_mbps: 40, up_mbps: 1, apps: ['Steam'] }).label, 'Steam качает 40 Мбит/с');
  assert.equal(lineCell({ busy: true, down_mbps: 10, up_mbps: 6, apps: ['qBittorrent', 'OneDrive'] }).label, 'qBittorrent и OneDrive отдают 6 Мбит/с');
  assert.equal(lineCell({ busy: true, down_mbps: 10, up_mbps: 0 }).label, 'другие программы качают 10 Мбит/с');
  assert.deepEqual(lineCell({ busy: false, slowed: true }), { label: 'фоновые загрузки · обновления Windows тише', value: 'нет', tone: 'good' });
  assert.equal(lineCell({ busy: false }, { priority: true }).label, 'фоновые загрузки · игра впереди них');

  assert.deepEqual(copiesCell({ alOn: false }), { label: 'защита выключена', saved: '—', sent: '—' });
  assert.deepEqual(copiesCell({ alOn: true, alProt: false, copies: 201, saved: 0 }), { label: 'узел пока без копий', saved: '—', sent: '201' });
  assert.deepEqual(copiesCell({ alOn: true, alProt: false, copies: 200, saved: 3 }), { label: 'пакетов спасли копии', saved: '3', sent: '200' });
  assert.deepEqual(relayLabel({ name: 'Варшава · Host' }), { name: 'Варшава', sub: 'второй вход · Host', on: true });
  assert.deepEqual(relayLabel(null, 'Франкфурт'), { name: 'Франкфурт', sub: 'запасной вход', on: false });
  assert.deepEqual(relayLabel(null, ''), { name: 'нет', sub: 'запасного входа нет', on: false });
});

test('the summary: taking the program\'s figures, the home row and the share text', () => {
  const v = { duration_ms: 600000, med_o: 0, avg_o: 41.5, med_d: 60, avg_d: 61, jit_o: 1, jit_d: 3, samples: 600, loss_o: 0.5, loss_d: 2, failovers: 1, saved: 12 };
  const s = summaryFromView(v, true);
  assert.equal(s.o, 41.5);
  assert.equal(s.d, 60);
  assert.equal(s.lostO, 3);
  assert.equal(s.lostD, 12);
  assert.equal(summaryFromView(v, false).saved, null);
  assert.equal(shareText('CS2', s, '10 мин'), 'CS2 через Velmo: 42 мс вместо 60 напрямую, потери 0,50%, матч 10 мин.');
  assert.equal(shareText('CS2', { ...s, d: 44 }, '10 мин'), 'CS2 через Velmo: 42 мс, потери 0,50%, защита спасла 12 пакетов, матч 10 мин.');

  assert.equal(homeSummary(null, null), null);
  assert.deepEqual(homeSummary(null, { down_mbps: 1, up_mbps: 1, throttled: true }), { link: '—', parts: ['Обновления Windows притормаживали'] });
  const spiky = homeSummary({ link: 'wifi', router: true, spiky: true, median_ms: 4, p95_ms: 31.6, wifi: '2,4 ГГц · 144 Мбит/с', priority: true },
    { down_mbps: 12.4, up_mbps: 1, apps: ['Steam', 'Chrome'] });
  assert.equal(spiky.link, 'Wi-Fi');
  assert.deepEqual(spiky.parts, ['2,4 ГГц, игра шла в быстрой очереди роутера',
    { pre: 'до роутера — ', em: 'скачки до 32 мс', post: ': они были ещё дома, кабель к роутеру их уберёт' },
    'фоновые загрузки (Steam, Chrome) до 12 Мбит/с']);
  assert.deepEqual(homeSummary({ link: 'ethernet', router: false, median_ms: 12.3 }).parts, ['До шлюза провайдера 12 мс, ровно']);
  assert.deepEqual(homeSummary({ link: 'ethernet', silent: true }).parts, ['Роутер не отвечает на пинг, домашнюю сеть не измерить']);
});
