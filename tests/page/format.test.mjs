// The page's small formats, imported from the very module the page loads.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { avatarHue, avatarLetter, dayLabel, timeLeft, toastMs } from '../../page/format.mjs';
import { MIN, HOUR, DAY } from './harness.mjs';

test('small formats: time left, avatar letter and hue, day label, toast time', () => {
  const now = 1_700_000_000_000;
  const timeLeftCases = [
    [now + 90 * MIN, '1 ч'],
    [now + 30 * 1000, '30 с'],
    [now + 500, '1 с'],
    [now + 59 * 1000 + 1, '60 с'],
    [now + 60 * 1000, '1 мин'],
    [now - 1000, 'удаляется'],
    [now, 'удаляется'],
    [0, ''],
    [null, ''],
    [now + 59 * MIN + 59 * 1000, '59 мин'],
    [now + 23 * HOUR + 59 * MIN, '23 ч'],
    [now + DAY, '1 д'],
    [now + 8 * DAY + 5 * HOUR, '8 д'],
  ];
  assert.deepEqual(timeLeftCases.map(([at]) => timeLeft(at, now)), timeLeftCases.map(([, want]) => want));

  const letters = ['  ivan ', 'ёжик', '', '   ', undefined, null].map((l) => avatarLetter(l));
  assert.deepEqual(letters, ['I', 'Ё', '?', '?', '?', '?']);
  const hues = ['anna', 'boris', 'vera', 'gleb'].map(avatarHue);
  assert.equal(new Set(hues).size, 4, hues.join(' '));
  assert.equal(avatarHue(' Anna '), avatarHue('anna'), 'case and spaces do not change a colour');
  assert.ok(hues.every((h) => h >= 0 && h < 360));

  // Short texts stay 2.8 s; a long one longer, up to ten seconds.
  assert.deepEqual([toastMs('Текст скопирован'), toastMs('ж'.repeat(100)), toastMs('ж'.repeat(1000))],
    [2800, 2800 + 60 * 60, 10000]);

  // Local time decides the day: 23:59 on the 31st stays in December.
  const days = [
    new Date(2024, 0, 1, 0, 5), new Date(2024, 4, 9, 12), new Date(2024, 11, 31, 23, 59),
  ].map((d) => dayLabel(d.getTime()));
  assert.deepEqual(days, ['1 января', '9 мая', '31 декабря']);
});
