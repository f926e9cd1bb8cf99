// How the chat page words small values: the letter in an avatar, the time a
// message or chat has left, the label of a day in the history. Pure functions
// of their arguments (and of the local time zone for days): no page state, no
// calls to the program, so the page and the Node tests import the same module.

const MONTHS = ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля',
  'августа', 'сентября', 'октября', 'ноября', 'декабря'];

export function avatarLetter(login) {
  const first = Array.from(String(login == null ? '' : login).trim())[0];
  return first ? first.toUpperCase() : '?';
}

export function timeLeft(expiresAt, now = Date.now()) {
  const at = Number(expiresAt);
  if (!expiresAt || !Number.isFinite(at)) return '';
  const left = at - now;
  if (left <= 0) return 'удаляется';
  const minutes = Math.floor(left / 60000);
  if (minutes === 0) return '<1м';
  if (minutes < 60) return minutes + 'м';
  if (minutes < 24 * 60) return Math.floor(minutes / 60) + 'ч';
  return Math.floor(minutes / (24 * 60)) + 'д';
}

export function dayLabel(ms) {
  const d = new Date(Number(ms));
  if (Number.isNaN(d.getTime())) return '';
  return d.getDate() + ' ' + MONTHS[d.getMonth()];
}
