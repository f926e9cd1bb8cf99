// How the chat page words small values: the letter and colour of an avatar,
// the time a message or chat has left, the label of a day in the history, how
// long a toast stays. Pure functions
// of their arguments (and of the local time zone for days): no page state, no
// calls to the program, so the page and the Node tests import the same module.

const MONTHS = ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля',
  'августа', 'сентября', 'октября', 'ноября', 'декабря'];

export function avatarLetter(login) {
  const first = Array.from(String(login == null ? '' : login).trim())[0];
  return first ? first.toUpperCase() : '?';
}

// A hue of its own for each login, so two contacts are told apart at a
// glance; the same login always gets the same colour, on every computer.
export function avatarHue(login) {
  let h = 0;
  for (const ch of String(login == null ? '' : login).trim().toLowerCase()) {
    h = (h * 31 + ch.codePointAt(0)) % 360;
  }
  return h;
}

// Minute steps are enough until the last minute, which counts seconds: that
// is when the user wonders whether a message is about to go.
export function timeLeft(expiresAt, now = Date.now()) {
  const at = Number(expiresAt);
  if (!expiresAt || !Number.isFinite(at)) return '';
  const left = at - now;
  if (left <= 0) return 'удаляется';
  const minutes = Math.floor(left / 60000);
  if (minutes === 0) return Math.ceil(left / 1000) + ' с';
  if (minutes < 60) return minutes + ' мин';
  if (minutes < 24 * 60) return Math.floor(minutes / 60) + ' ч';
  return Math.floor(minutes / (24 * 60)) + ' д';
}

export function dayLabel(ms) {
  const d = new Date(Number(ms));
  if (Number.isNaN(d.getTime())) return '';
  return d.getDate() + ' ' + MONTHS[d.getMonth()];
}

// A short toast is read in under three seconds; a long one (a server's error
// text) gets time in proportion, within reason.
export function toastMs(text) {
  const extra = Math.max(0, Array.from(String(text)).length - 40) * 60;
  return Math.min(2800 + extra, 10000);
}
