import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fmt, mmss, dur, dmy, dm, hm, esc, plural, fitText } from '../../js/lib/format.js';
import { liveErr } from '../../js/lib/uierror.js';

test('plural picks the Russian form', () => {
  const f = (n) => plural(n, 'день', 'дня', 'дней');
  for (const [n, want] of [[1, 'день'], [21, 'день'], [101, 'день'], [2, 'дня'], [3, 'дня'], [22, 'дня'], [104, 'дня'],
    [0, 'дней'], [5, 'дней'], [11, 'дней'], [12, 'дней'], [14, 'дней'], [111, 'дней'], [112, 'дней'], [25, 'дней']]) {
    assert.equal(f(n), want, `n=${n}`);
  }
});

test('durations and clock texts', () => {
  for (const [ms, want] of [[0, '1 с'], [400, '1 с'], [59000, '59 с'], [60000, '1 мин'], [61000, '1 мин 1 с'],
    [(9 * 60 + 5) * 1000, '9 мин 5 с'], [(10 * 60 + 5) * 1000, '10 мин'], [(9 * 60 + 59.6) * 1000, '10 мин']]) {
    assert.equal(dur(ms), want, `dur(${ms})`);
  }
  assert.equal(mmss((62 * 60 + 5) * 1000), '62:05');
  assert.equal(mmss(5999), '00:05');
  assert.equal(mmss(0), '00:00');
  const t = new Date(2026, 2, 5, 7, 4).getTime();
  assert.equal(dmy(t), '05.03.2026');
  assert.equal(dm(t), '05.03');
  assert.equal(hm(t), '07:04');
});

test('numbers in the ru-RU style with exact decimals', () => {
  assert.equal(fmt(1234567.891, 2), '1 234 567,89');
  assert.equal(fmt(12.5, 0), '13');
  assert.equal(fmt(3, 1), '3,0');
  assert.equal(fmt(-1500, 0), '-1 500');
  assert.equal(fmt(undefined, 1), '0,0');
});

test('esc leaves no markup', () => {
  assert.equal(esc(`<img src=x onerror="a('b')">&`), '&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;');
  assert.equal(esc(null), '');
  assert.equal(esc(42), '42');
});

test('uiError texts split at the first bar', () => {
  for (const [input, code, msg] of [
    ['offline|Нет связи с сервером', 'offline', 'Нет связи с сервером'],
    ['update_failed|a|b', 'update_failed', 'a|b'],
    ['|начинается с черты', 'error', '|начинается с черты'],
    ['просто текст', 'error', 'просто текст'],
    ['unauthorized|', 'unauthorized', ''],
    [new Error('code_invalid|Неверный код'), 'code_invalid', 'Неверный код'],
    [undefined, 'error', ''],
  ]) {
    assert.deepEqual(liveErr(input), { code, msg }, String(input));
  }
});

test('fitText keeps the longest beginning that fits, ended with an ellipsis', () => {
  const upTo = (n) => (s) => Array.from(s).length <= n;
  for (const [text, n, want] of [
    ['Стокгольм', 9, 'Стокгольм'], ['Стокгольм', 8, 'Стокгол…'], ['Стокгольм', 2, 'С…'], ['Стокгольм', 1, '…'],
    ['Нижний Новгород', 8, 'Нижний…'], ['🎮🎮🎮🎮', 3, '🎮🎮…'], ['', 0, ''],
  ]) assert.equal(fitText(text, upTo(n)), want, `${text} in ${n}`);
});
