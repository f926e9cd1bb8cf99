// Two people, two running copies of the program in browser mode, two pages in
// a real Chromium, one local messaging server: the whole road from the page's
// buttons through the program's encryption and sync to the other page.
//
// The tests below are one story and run in order; each starts where the
// previous one left both pages.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  startDevServer, ProgramCopy, endLeftovers, launchChromium, openCopyPage, assertCleanConsoles,
  assertNotReloaded, screenshot, visibleScreens, chatRows, bubbles, settle, textOf,
} from './e2e-support.mjs';

const PASSWORD = 'korova-moloko-42';
// Received messages carry the server's expiry (24 hours by default); one sent
// with a one-hour time-to-live has just under an hour left.
const DAY_CHIP = '⏱ 23ч';
const HOUR_CHIP = /^⏱ (59м|1ч)$/;

let browser;
let anna; // { page, context, errors, copy }
let boris;

before(async () => {
  await startDevServer();
  const copies = await Promise.all([ProgramCopy.start('anna'), ProgramCopy.start('boris')]);
  browser = await launchChromium();
  anna = await openCopyPage(browser, copies[0]);
  boris = await openCopyPage(browser, copies[1]);
});

after(async () => {
  for (const view of [anna, boris]) {
    if (view) await view.context.close().catch(() => {});
  }
  if (browser) await browser.close();
  await endLeftovers();
});

// The tests are one story: after a failed one, the rest would start from the
// wrong place, so they are skipped. A failure carries what each program said
// and logged, the first thing to read.
let broken = false;

function step(fn) {
  return async (t) => {
    if (broken) {
      t.skip('an earlier step failed');
      return;
    }
    try {
      await fn();
    } catch (err) {
      broken = true;
      const notes = [anna, boris].filter(Boolean).map((view) => view.copy.report()).join('');
      if (err && typeof err === 'object') err.stack = `${err.stack}${notes}`;
      throw err;
    }
  };
}

const screens = (view) => visibleScreens(view.page);

async function register(view, login) {
  const { page } = view;
  await page.click('#auth-swap');
  assert.equal(await textOf(page, '#auth-title'), 'Новый аккаунт');
  assert.equal(await textOf(page, '#auth-go'), 'Создать аккаунт');
  await page.fill('#auth-login', login);
  await page.fill('#auth-pass', PASSWORD);
  await page.click('#auth-go');
  await settle(() => screens(view), ['screen-chats'], `${login}'s chat list`);
  await settle(() => textOf(page, '#me-login'), login, `${login}'s own login in the header`);
  assert.equal(await textOf(page, '#me-ava'), login[0].toUpperCase());
  assert.equal(await textOf(page, '#auth-err'), '');
  assert.equal(await page.inputValue('#auth-pass'), '', 'the password field is cleared');
}

async function sendText(view, text, { button = false } = {}) {
  await view.page.fill('#msg-text', text);
  if (button) await view.page.click('#btn-send');
  else await view.page.press('#msg-text', 'Enter');
}

async function chooseInSheet(page, label) {
  await page.locator('#sheet .sheet-item', { hasText: label }).click();
}

test('each copy starts its browser with the eight application-mode arguments', step(async () => {
  for (const view of [anna, boris]) {
    const { copy } = view;
    // The launch page, not the keyed address: a command line is public.
    const launchPage = path.join(copy.config, 'Zivra', path.sep);
    assert.ok(copy.address.startsWith(`file://${launchPage}open-`), `${copy.name}'s launch page: ${copy.address}`);
    assert.equal(fs.statSync(copy.address.slice('file://'.length)).mode & 0o777, 0o600);
    assert.ok(!copy.browserArgs.some((a) => a.includes('key=')), 'no key on the command line');
    // Each vault other than the default one has a browser profile of its own.
    const profiles = fs.readdirSync(path.join(copy.config, 'Zivra')).filter((n) => n.startsWith('browser'));
    assert.equal(profiles.length, 1);
    assert.match(profiles[0], /^browser-[0-9a-f]{16}$/);
    const profile = path.join(copy.config, 'Zivra', profiles[0]);
    assert.deepEqual(copy.browserArgs, [
      `--app=${copy.address}`,
      '--window-size=430,900',
      '--window-position=120,40',
      `--user-data-dir=${profile}`,
      '--no-first-run',
      '--no-default-browser-check',
      '--disable-features=Translate,MediaRouter',
      '--disable-background-networking',
    ]);
    assert.ok(fs.statSync(profile).isDirectory(), 'the profile folder is made before the browser starts');
  }
  // Browser mode takes no single-instance guard: both copies run side by side.
  assert.notEqual(anna.copy.address, boris.copy.address);
}));

test('two people register through the sign-in screen', step(async () => {
  for (const view of [anna, boris]) {
    await settle(() => textOf(view.page, '#auth-state'), 'Хранилище на этом компьютере: готово',
      `${view.copy.name}'s state line`);
    assert.deepEqual(await screens(view), ['screen-auth']);
  }
  await screenshot(anna.page, 'e2e-signin.png');

  await register(anna, 'anna');
  await register(boris, 'boris');
  for (const view of [anna, boris]) {
    await settle(() => textOf(view.page, '#chat-list'),
      'Пока нет переписки. Нажмите ＋ и введите логин собеседника.', `${view.copy.name}'s empty list`);
  }
  assertCleanConsoles(anna, boris);
}));

test('texts go both ways and arrive without a reload, with preview and unread count', step(async () => {
  // Anna opens the chat by login from the "＋" sheet.
  await anna.page.click('#new-chat');
  assert.equal(await textOf(anna.page, '#sheet-title'), 'Новый чат');
  await anna.page.fill('#sheet .sheet-input', 'boris');
  await anna.page.click('#sheet .sheet-btn');
  await settle(() => screens(anna), ['screen-chat'], "anna's conversation");
  assert.equal(await textOf(anna.page, '#chat-peer'), 'boris');
  assert.equal(await textOf(anna.page, '#chat-ava'), 'B');

  await sendText(anna, 'Привет, Борис!');
  await settle(() => bubbles(anna.page), [{ mine: true, chip: null, body: 'Привет, Борис!' }],
    "anna's first message in her conversation");
  assert.match(await textOf(anna.page, '#msgs .bubble .foot'), /^\d\d:\d\d ✓✓$/);

  // Boris is on his chat list: the sync event redraws it with the new chat.
  await settle(() => chatRows(boris.page),
    [{ name: 'anna', last: 'Привет, Борис!', badge: '1', chip: DAY_CHIP }], "boris's list with one unread");
  await sendText(anna, 'Как дела?\nЯ на месте.', { button: true });
  await settle(() => chatRows(boris.page),
    [{ name: 'anna', last: 'Как дела?\nЯ на месте.', badge: '2', chip: DAY_CHIP }], "boris's list with two unread");
  await screenshot(boris.page, 'e2e-chats.png');

  // Opening the conversation shows both and marks them read.
  await boris.page.click('#chat-list .row');
  await settle(() => screens(boris), ['screen-chat'], "boris's conversation");
  const fromAnna = [
    { mine: false, chip: DAY_CHIP, body: 'Привет, Борис!' },
    { mine: false, chip: DAY_CHIP, body: 'Как дела?\nЯ на месте.' },
  ];
  await settle(() => bubbles(boris.page), fromAnna, "anna's texts at boris");
  await boris.page.click('#back');
  await settle(() => chatRows(boris.page),
    [{ name: 'anna', last: 'Как дела?\nЯ на месте.', badge: null, chip: DAY_CHIP }], 'the badge gone once read');
  await boris.page.click('#chat-list .row');
  await settle(() => bubbles(boris.page), fromAnna, "boris's conversation again");

  // Boris answers; Anna's open conversation takes it in through the sync event.
  await sendText(boris, 'Привет, Анна! Всё хорошо.');
  await settle(() => bubbles(anna.page), [
    { mine: true, chip: null, body: 'Привет, Борис!' },
    { mine: true, chip: null, body: 'Как дела?\nЯ на месте.' },
    { mine: false, chip: DAY_CHIP, body: 'Привет, Анна! Всё хорошо.' },
  ], "boris's answer at anna");
  await screenshot(anna.page, 'e2e-conversation.png');

  await assertNotReloaded(anna);
  await assertNotReloaded(boris);
  assertCleanConsoles(anna, boris);
}));

test('a time-to-live chosen in the sheet travels with the next message', step(async () => {
  assert.equal(await textOf(anna.page, '#ttl-label'), '24ч');
  await anna.page.click('#hdr-ttl');
  assert.equal(await textOf(anna.page, '#sheet-title'), 'Срок хранения сообщений');
  await chooseInSheet(anna.page, 'Хранить 1ч');
  await settle(() => textOf(anna.page, '#ttl-label'), '1ч', 'the composer showing the new time-to-live');

  await sendText(anna, 'Это исчезнет через час');
  const want = (mine) => ({ mine, chip: HOUR_CHIP, body: 'Это исчезнет через час' });
  await settle(async () => (await bubbles(anna.page)).at(-1), want(true), "anna's message with an expiry chip");
  await settle(async () => (await bubbles(boris.page)).at(-1), want(false), "boris's copy with an expiry chip");

  await anna.page.click('#hdr-ttl');
  await settle(() => anna.page.locator('#sheet .sheet-item').allTextContents(),
    ['✓ Хранить 1ч', 'Хранить 24ч', 'Хранить 7д', 'Хранить ∞', 'Хранить 24ч'], 'the check mark on 1ч');
  await anna.page.click('#sheet-back', { position: { x: 10, y: 10 } });
  assertCleanConsoles(anna, boris);
}));

test('clearing the conversation empties it on both sides', step(async () => {
  assert.equal((await bubbles(boris.page)).length, 4, 'boris has the conversation open');
  await anna.page.click('#chat-more');
  assert.equal(await textOf(anna.page, '#sheet-title'), 'Чат');
  await chooseInSheet(anna.page, 'Очистить переписку');
  await settle(() => bubbles(anna.page), [], "anna's cleared conversation");
  await settle(() => bubbles(boris.page), [], "boris's conversation cleared through sync");

  await anna.page.click('#back');
  await settle(() => chatRows(anna.page), [{ name: 'boris', last: '—', badge: null, chip: null }],
    "anna's list after clearing");
  await assertNotReloaded(boris);
  assertCleanConsoles(anna, boris);
}));

test('logout returns to sign-in; the reset link forgets the local sign-in', step(async () => {
  const { page, copy } = anna;
  await page.click('#list-more');
  await chooseInSheet(page, 'Выйти из аккаунта');
  await settle(() => screens(anna), ['screen-auth'], 'the sign-in screen after logout');

  let asked = '';
  page.once('dialog', (dialog) => { asked = dialog.message(); dialog.accept(); });
  await page.click('#auth-forgot');
  await settle(() => textOf(page, '#auth-err'),
    'Локальный вход сброшен. Создайте аккаунт по коду приглашения.', 'the reset message');
  assert.match(asked, /^Сбросить вход на этом компьютере\?\n\n/);
  assert.equal(await textOf(page, '#auth-title'), 'Новый аккаунт');
  assert.equal(await textOf(page, '#auth-go'), 'Создать аккаунт');
  assert.equal(await page.inputValue('#auth-login'), '');
  assert.equal(await page.inputValue('#auth-pass'), '');
  for (const file of [copy.state, `${copy.state}.key`, `${copy.state}.ver`]) {
    assert.equal(fs.existsSync(file), false, `${file} is removed`);
  }
  assertCleanConsoles(anna, boris);
}));

test('closing the browser ends the program', step(async () => {
  // The pages go first, so their long polls do not fail against a stopped program.
  for (const view of [anna, boris]) await view.context.close();
  for (const view of [anna, boris]) {
    assert.deepEqual(await view.copy.closeWindow(), { code: 0, signal: null }, `${view.copy.name}'s exit`);
    assert.equal(fs.existsSync(view.copy.address.slice('file://'.length)), false, 'the launch page is removed');
  }
}));
