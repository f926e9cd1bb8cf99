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
  startDevServer, stopDevServer, ProgramCopy, endLeftovers, launchChromium, openCopyPage, assertCleanConsoles,
  assertNotReloaded, screenshot, visibleScreens, chatRows, bubbles, settle, textOf, storySteps,
} from './e2e-support.mjs';

const PASSWORD = 'korova-moloko-42';
// Received messages carry the server's expiry (24 hours by default); one sent
// with a one-hour time-to-live has just under an hour left.
const DAY_CHIP = '⏱ 23 ч';
const HOUR_CHIP = /^⏱ (59 мин|1 ч)$/;

let browser;
let devServer;
let anna; // { page, context, errors, copy }
let boris;

before(async () => {
  devServer = await startDevServer();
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

// The tests are one story (see storySteps).
const step = storySteps(() => [anna, boris]);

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

test('each copy starts its browser with the application-mode arguments and a prepared profile', step(async () => {
  for (const view of [anna, boris]) {
    const { copy } = view;
    // The launch page, not the keyed address: a command line is public.
    const launchPage = path.join(copy.config, 'Zivra', path.sep);
    assert.ok(copy.address.startsWith(`file://${launchPage}open-`), `${copy.name}'s launch page: ${copy.address}`);
    assert.equal(copy.launchPageMode, 0o600);
    // Its key is spent once the page has started, and the file goes with it.
    assert.equal(fs.existsSync(copy.address.slice('file://'.length)), false, 'the launch page is removed');
    assert.ok(!copy.browserArgs.some((a) => a.includes('#k=') || a.includes('key=')), 'no key on the command line');
    // Each vault other than the default one has a browser profile of its own.
    const profiles = fs.readdirSync(path.join(copy.config, 'Zivra')).filter((n) => n.startsWith('browser'));
    assert.equal(profiles.length, 1);
    assert.match(profiles[0], /^browser-[0-9a-f]{16}$/);
    const profile = path.join(copy.config, 'Zivra', profiles[0]);
    assert.deepEqual(copy.browserArgs, [
      `--app=${copy.address}`,
      '--window-size=960,680',
      '--window-position=120,40',
      `--user-data-dir=${profile}`,
      '--no-first-run',
      '--no-default-browser-check',
      '--disable-features=Translate,MediaRouter',
      '--disable-background-networking',
      '--class=zivra',
    ]);
    assert.ok(fs.statSync(profile).isDirectory(), 'the profile folder is made before the browser starts');
    // The browser starts with its own password and translation offers off.
    const prefs = JSON.parse(fs.readFileSync(path.join(profile, 'Default', 'Preferences'), 'utf8'));
    assert.equal(prefs.credentials_enable_service, false);
    assert.equal(prefs.profile.password_manager_enabled, false);
    assert.equal(prefs.translate.enabled, false);
  }
  // Browser mode takes no single-instance guard: both copies run side by side.
  assert.notEqual(anna.copy.address, boris.copy.address);
}));

test('two people register through the sign-in screen', step(async () => {
  for (const view of [anna, boris]) {
    // A first start: no vault file yet, and the line says so.
    await settle(() => textOf(view.page, '#auth-state'), 'Хранилище создастся при первом входе',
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
  // Her own copy expires when his does: the server's day, counted from the post.
  await settle(() => bubbles(anna.page), [{ mine: true, chip: DAY_CHIP, body: 'Привет, Борис!' }],
    "anna's first message in her conversation");
  // One mark once the server took it (the bubble shows "отправляется…" until
  // then). There are no read receipts to earn a second.
  await settle(() => textOf(anna.page, '#msgs .bubble .foot'), /^\d\d:\d\d ✓$/, "anna's message accepted");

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
    { mine: true, chip: DAY_CHIP, body: 'Привет, Борис!' },
    { mine: true, chip: DAY_CHIP, body: 'Как дела?\nЯ на месте.' },
    { mine: false, chip: DAY_CHIP, body: 'Привет, Анна! Всё хорошо.' },
  ], "boris's answer at anna");
  await screenshot(anna.page, 'e2e-conversation.png');

  await assertNotReloaded(anna);
  await assertNotReloaded(boris);
  assertCleanConsoles(anna, boris);
}));

// The sheet's groups once the program answered.
async function safetyGroups(view) {
  await view.page.click('#chat-more');
  await chooseInSheet(view.page, 'Код безопасности');
  await settle(async () => (await view.page.locator('#sheet .safety-digits span').count()), 12, `${view.copy.name}'s safety number`);
  return view.page.locator('#sheet .safety-digits span').allTextContents();
}

test('both sides read the same safety number, and the mark it earns comes and goes', step(async () => {
  const [atAnna, atBoris] = [await safetyGroups(anna), await safetyGroups(boris)];
  assert.ok(atAnna.every((g) => /^\d{5}$/.test(g)), atAnna.join(' '));
  assert.deepEqual(atBoris, atAnna);
  await screenshot(anna.page, 'e2e-safety-number.png');
  await boris.page.keyboard.press('Escape');

  const mark = (label) => settle(() => textOf(anna.page, '#sheet .sheet-btn'), label, `the button "${label}"`);
  await mark('Отметить как проверенный');
  await anna.page.click('#sheet .sheet-btn');
  await mark('Снять отметку');
  assert.equal(await anna.page.locator('#chat-mark').isVisible(), true, 'the mark beside the name');
  await anna.page.click('#sheet .sheet-btn');
  await mark('Отметить как проверенный');
  assert.equal(await anna.page.locator('#chat-mark').isVisible(), false);
  await anna.page.keyboard.press('Escape');
  assertCleanConsoles(anna, boris);
}));

test('a time-to-live chosen in the sheet travels with the next message', step(async () => {
  assert.equal(await textOf(anna.page, '#ttl-label'), '1 д');
  await anna.page.click('#hdr-ttl');
  assert.equal(await textOf(anna.page, '#sheet-title'), 'Срок хранения сообщений');
  await chooseInSheet(anna.page, '1 ч');
  await settle(() => textOf(anna.page, '#ttl-label'), '1 ч', 'the composer showing the new time-to-live');

  await sendText(anna, 'Это исчезнет через час');
  const want = (mine) => ({ mine, chip: HOUR_CHIP, body: 'Это исчезнет через час' });
  await settle(async () => (await bubbles(anna.page)).at(-1), want(true), "anna's message with an expiry chip");
  await settle(async () => (await bubbles(boris.page)).at(-1), want(false), "boris's copy with an expiry chip");

  await anna.page.click('#hdr-ttl');
  await settle(() => anna.page.locator('#sheet .sheet-item').allTextContents(),
    ['30 с', '5 мин', '✓ 1 ч', '1 д', '1 нед', 'выкл.'], 'the check mark on 1 ч');
  await anna.page.click('#sheet-back', { position: { x: 10, y: 10 } });
  assertCleanConsoles(anna, boris);
}));

const lastBody = async (view) => (await bubbles(view.page)).at(-1)?.body ?? null;

test("deleting an own message reaches the peer", step(async () => {
  await sendText(anna, 'Это я удалю');
  await settle(() => lastBody(boris), 'Это я удалю', "the message at boris");
  await settle(() => lastBody(anna), 'Это я удалю', 'the message sent');
  // Only a message the server took (marked ✓) can be deleted for both.
  await settle(() => anna.page.locator('#msgs .bubble .foot').last().innerText(), /✓$/, 'the message accepted');
  await anna.page.locator('#msgs .bubble').last().click({ button: 'right' });
  await settle(() => anna.page.locator('#sheet .sheet-item').allTextContents(),
    ['Ответить', 'Изменить', 'Копировать текст', 'Удалить у всех'], 'the message menu');
  await screenshot(anna.page, 'e2e-message-menu.png');
  await chooseInSheet(anna.page, 'Удалить у всех');
  await chooseInSheet(anna.page, 'Удалить у всех');
  await settle(() => lastBody(anna), 'Сообщение удалено', "anna's deleted message");
  await settle(() => lastBody(boris), 'Сообщение удалено', "the deletion at boris");
  assertCleanConsoles(anna, boris);
}));

test('a message with a 3-second time-to-live vanishes from both pages', step(async () => {
  // The sheet offers no such short period; the phone does, through the same call.
  const set = await anna.page.evaluate(async (key) => {
    const call = async (method, args) => (await fetch('/rpc', {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Zivra-Key': key },
      body: JSON.stringify({ method, args }),
    })).json();
    const chats = await call('phoneChats', []);
    return call('phoneSetTTL', [chats.data[0].conv, '3']);
  }, anna.key);
  assert.equal(set.ok, true, JSON.stringify(set));
  const text = 'Через три секунды меня не будет';
  let seenAtBoris = false;
  await sendText(anna, text);
  await settle(async () => (await bubbles(anna.page)).some((b) => b.body === text), true, 'the short-lived message');
  await screenshot(anna.page, 'e2e-ttl-3s.png');
  const gone = async (view) => {
    const here = (await bubbles(view.page)).some((b) => b.body === text);
    if (here && view === boris) seenAtBoris = true;
    return !here;
  };
  await settle(() => gone(anna), true, "gone at anna");
  await settle(() => gone(boris), true, "gone at boris");
  if (!seenAtBoris) console.log('# the 3-second message expired before it reached boris');
  // Back to an hour, so the steps below keep their messages.
  await anna.page.click('#hdr-ttl');
  await chooseInSheet(anna.page, '1 ч');
  await settle(() => textOf(anna.page, '#ttl-label'), '1 ч', 'the time-to-live restored');
  assertCleanConsoles(anna, boris);
}));

test('reading scrolled up keeps its place and offers the new messages', step(async () => {
  await boris.page.setViewportSize({ width: 430, height: 320 });
  for (const n of [1, 2, 3]) await sendText(anna, `Длинная история, часть ${n}\nи ещё строка\nи ещё одна`);
  await settle(() => lastBody(boris), 'Длинная история, часть 3\nи ещё строка\nи ещё одна', 'the story at boris');
  const view = () => boris.page.$eval('#msgs', (n) => ({ top: Math.round(n.scrollTop), gap: Math.round(n.scrollHeight - n.scrollTop - n.clientHeight) }));
  await settle(async () => (await view()).gap, 0, "boris's view at the bottom");
  await boris.page.$eval('#msgs', (n) => { n.scrollTop = 0; });
  await settle(async () => (await view()).top, 0, 'scrolled to the top');
  await sendText(anna, 'Ты тут?');
  await settle(() => lastBody(boris), 'Ты тут?', 'the new message at boris');
  assert.equal((await view()).top, 0, 'the place is kept');
  await settle(() => boris.page.locator('#new-pill').isVisible(), true, 'the pill');
  await screenshot(boris.page, 'e2e-new-messages-pill.png');
  await boris.page.click('#new-pill');
  await settle(async () => (await view()).gap, 0, 'the bottom after the pill');
  await boris.page.setViewportSize({ width: 430, height: 900 });
  await settle(async () => (await view()).gap, 0, 'the bottom kept on resize');
  assertCleanConsoles(anna, boris);
}));

test('without the server: both headers say so, a send waits in the outbox and goes out by itself after', step(async () => {
  const line = (view) => textOf(view.page, '#screen-chat .bar-line');
  await stopDevServer(devServer);
  for (const view of [anna, boris]) {
    await settle(() => line(view), 'нет связи — отправим позже', `${view.copy.name}'s offline line`);
  }
  await screenshot(boris.page, 'e2e-offline.png');
  const text = 'Сервера нет, но текст не пропадёт';
  await sendText(anna, text);
  await settle(async () => (await bubbles(anna.page)).at(-1), { mine: true, chip: null, body: text }, 'the waiting bubble');
  await settle(() => anna.page.locator('#msgs .bubble .foot').last().innerText(), 'ожидает отправки', 'its foot');
  assert.equal(await anna.page.inputValue('#msg-text'), '');
  await screenshot(anna.page, 'e2e-send-waiting-offline.png');

  devServer = await startDevServer();
  for (const view of [anna, boris]) {
    await settle(() => line(view), 'шифрование включено', `${view.copy.name}'s line restored`);
  }
  await settle(() => lastBody(boris), text, 'the waiting text at boris, sent by itself');
  await settle(() => anna.page.locator('#msgs .bubble .foot').last().innerText(), /✓$/, 'accepted at anna');
  assert.equal((await bubbles(boris.page)).filter((b) => b.body === text).length, 1, 'once');
  // The page's errors while the server was away are the failed send's.
  anna.errors.splice(0);
  assertCleanConsoles(anna, boris);
}));

test('clearing asks first, then empties the conversation on both sides', step(async () => {
  const before = await bubbles(boris.page);
  assert.ok(before.length > 0, 'boris has the conversation open');
  await anna.page.click('#chat-more');
  assert.equal(await textOf(anna.page, '#sheet-title'), 'Чат');
  await chooseInSheet(anna.page, 'Очистить переписку');
  await chooseInSheet(anna.page, 'Отмена');
  await settle(() => anna.page.locator('#sheet-back').isVisible(), false, 'the question closed');
  assert.deepEqual(await bubbles(boris.page), before, 'cancelling keeps the chat');
  await anna.page.click('#chat-more');
  await chooseInSheet(anna.page, 'Очистить переписку');
  await chooseInSheet(anna.page, 'Очистить у обоих');
  await settle(() => bubbles(anna.page), [], "anna's cleared conversation");
  await settle(() => bubbles(boris.page), [], "boris's conversation cleared through sync");

  await anna.page.click('#back');
  await settle(() => chatRows(anna.page), [{ name: 'boris', last: '—', badge: null, chip: null }],
    "anna's list after clearing");
  await assertNotReloaded(boris);
  assertCleanConsoles(anna, boris);
}));

test('signing out keeps the device: what arrives meanwhile is read at the next sign-in', step(async () => {
  const { page, copy } = anna;
  await page.click('#list-more');
  await chooseInSheet(page, 'Выйти из аккаунта');
  await chooseInSheet(page, 'Выйти');
  await settle(() => screens(anna), ['screen-auth'], 'the sign-in screen after signing out');
  assert.equal(fs.existsSync(`${copy.state}.key`), false, 'the key file is gone');
  assert.equal(fs.existsSync(copy.state), true, 'the vault stays');

  await sendText(boris, 'Пока тебя не было');
  await settle(() => lastBody(boris), 'Пока тебя не было', 'the message sent while anna was away');
  await page.fill('#auth-login', 'anna');
  await page.fill('#auth-pass', PASSWORD);
  await page.click('#auth-go');
  await settle(() => screens(anna), ['screen-chats'], "anna's chat list again");
  await settle(async () => (await chatRows(page)).map((r) => [r.name, r.last]),
    [['boris', 'Пока тебя не было']], 'the message that came meanwhile');
  assert.equal(fs.existsSync(`${copy.state}.key`), true, 'the key file is back');
  assertCleanConsoles(anna, boris);
}));

test('logout returns to sign-in; the reset link forgets the local sign-in', step(async () => {
  const { page, copy } = anna;
  await page.click('#list-more');
  await chooseInSheet(page, 'Выйти из аккаунта');
  await chooseInSheet(page, 'Выйти');
  await settle(() => screens(anna), ['screen-auth'], 'the sign-in screen after logout');
  assert.equal(await textOf(page, '#auth-go'), 'Войти', 'sign-in mode after logout');
  assert.equal(await page.inputValue('#auth-login'), '');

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
  for (const file of [copy.state, `${copy.state}.key`, `${copy.state}.ver`, `${copy.state}.pwkey`]) {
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
