import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, closeLeftovers, openPage, MIN, HOUR, DAY } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await closeLeftovers(); await browser.close(); });

test('small formats: time left, avatar letter, day label', async () => {
  const t = await openPage(browser);
  const now = 1_700_000_000_000;
  const timeLeft = [
    [now + 90 * MIN, '1ч'],
    [now + 30 * 1000, '<1м'],
    [now - 1000, 'удаляется'],
    [now, 'удаляется'],
    [0, ''],
    [null, ''],
    [now + 59 * MIN + 59 * 1000, '59м'],
    [now + 23 * HOUR + 59 * MIN, '23ч'],
    [now + DAY, '1д'],
    [now + 8 * DAY + 5 * HOUR, '8д'],
  ];
  const got = await t.page.evaluate(([cases, now]) =>
    cases.map(([at]) => window.zivraFormat.timeLeft(at, now)), [timeLeft, now]);
  assert.deepEqual(got, timeLeft.map(([, want]) => want));

  const letters = await t.page.evaluate(() =>
    ['  ivan ', 'ёжик', '', '   ', undefined, null].map((l) => window.zivraFormat.avatarLetter(l)));
  assert.deepEqual(letters, ['I', 'Ё', '?', '?', '?', '?']);

  // Local time decides the day: 23:59 on the 31st stays in December.
  const days = await t.page.evaluate(() => [
    new Date(2024, 0, 1, 0, 5), new Date(2024, 4, 9, 12), new Date(2024, 11, 31, 23, 59),
  ].map((d) => window.zivraFormat.dayLabel(d.getTime())));
  assert.deepEqual(days, ['1 января', '9 мая', '31 декабря']);
  await t.close();
});
