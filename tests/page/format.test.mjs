// The page's small formats, imported from the very module the page loads.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { avatarLetter, dayLabel, timeLeft } from '../../ui-phone/format.mjs';
import { MIN, HOUR, DAY } from './harness.mjs';

test('small formats: time left, avatar letter, day label', () => {
  const now = 1_700_000_000_000;
  const timeLeftCases = [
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
  assert.deepEqual(timeLeftCases.map(([at]) => timeLeft(at, now)), timeLeftCases.map(([, want]) => want));

  const letters = ['  ivan ', 'ёжик', '', '   ', undefined, null].map((l) => avatarLetter(l));
  assert.deepEqual(letters, ['I', 'Ё', '?', '?', '?', '?']);

  // Local time decides the day: 23:59 on the 31st stays in December.
  const days = [
    new Date(2024, 0, 1, 0, 5), new Date(2024, 4, 9, 12), new Date(2024, 11, 31, 23, 59),
  ].map((d) => dayLabel(d.getTime()));
  assert.deepEqual(days, ['1 января', '9 мая', '31 декабря']);
});
