import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, closeLeftovers, openSignedIn, FakeCore, chatView, msgView, syncEvent, okText, errText, pausedText, until,
  text, screenshot, MIN,
} from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await closeLeftovers(); await browser.close(); });

const CONV = 'c1';
const HINT = 'Сравните цифры с собеседником при встрече или по телефону. Если они совпадают, переписку никто не читает.';
const NEW_DEVICE = 'К аккаунту подключено новое устройство';
const waitingPoll = (server) => until(() => server.waiting.length === 1, 'a waiting poll');

async function inChat(core, chat = {}) {
  core.chats = [chatView({ conv: CONV, login: 'boris', last: 'x', ...chat })];
  core.histories[CONV] ||= [];
  const t = await openSignedIn(browser, core);
  await t.page.click('#chat-list .row');
  await until(() => core.callsOf('phoneHistory').length, 'the history');
  return t;
}

const subtitle = (page) => page.$eval('#chat-line', (n) => [n.textContent, n.classList.contains('changed')]);
const headerMark = (page) => page.locator('#chat-mark').isVisible();

// The sheet as the user reads it: the groups with the row each sits on, the notes, the button.
const sheet = (page) => page.evaluate(() => {
  const groups = Array.from(document.querySelectorAll('#sheet .safety-digits span'));
  return {
    title: document.getElementById('sheet-title').textContent,
    groups: groups.map((g) => g.textContent),
    rows: new Set(groups.map((g) => Math.round(g.getBoundingClientRect().top))).size,
    notes: Array.from(document.querySelectorAll('#sheet .sheet-note'), (n) => n.textContent),
    button: document.querySelector('#sheet .sheet-btn')?.textContent ?? null,
  };
});

async function openSafety(page) {
  await page.click('#chat-more');
  await page.click('#sheet .sheet-item >> text=Код безопасности');
}

test('safety number sheet: waits, shows 12 groups in three rows, and marking flips the button and the marks', async () => {
  const core = new FakeCore();
  const t = await inChat(core);
  const { page } = t;
  assert.equal(await headerMark(page), false);

  let answer;
  core.on('safetyNumber', (args) => new Promise((resolve) => {
    answer = () => { delete core.handlers.safetyNumber; resolve(core.answer('safetyNumber', args)); };
  }));
  await openSafety(page);
  await until(() => answer, 'the safetyNumber call');
  assert.deepEqual((await sheet(page)).notes, ['Получаю код безопасности…']);
  answer();
  await until(async () => (await sheet(page)).groups.length, 'the digits');

  const groups = core.digits.match(/.{5}/g);
  assert.deepEqual(await sheet(page), {
    title: 'Код безопасности', groups, rows: 3, notes: [HINT], button: 'Отметить как проверенный',
  });
  assert.match(await page.$eval('#sheet .safety-digits', (n) => getComputedStyle(n).fontFamily), /monospace/);
  await screenshot(page, 'safety-sheet.png');

  await page.click('#sheet .sheet-btn');
  await until(async () => (await sheet(page)).button === 'Снять отметку', 'the button flipped');
  assert.ok(await headerMark(page), 'the mark beside the name');
  await page.keyboard.press('Escape');
  await page.click('#back');
  await until(async () => (await page.locator('#chat-list .row .verified-mark').count()) === 1, 'the mark in the list');
  assert.equal(await text(page, '#chat-list .row-name'), 'boris');
  await screenshot(page, 'chats-verified.png');

  // A device this account gained is told in every sheet.
  core.ownDeviceAt = Date.now() - MIN;
  await page.click('#chat-list .row');
  await until(() => headerMark(page), 'the mark from the list');
  await openSafety(page);
  await until(async () => (await sheet(page)).button === 'Снять отметку', 'the sheet of a verified chat');
  assert.deepEqual((await sheet(page)).notes, [HINT, NEW_DEVICE]);
  await page.click('#sheet .sheet-btn');
  await until(async () => (await sheet(page)).button === 'Отметить как проверенный', 'the mark removed');
  assert.equal(await headerMark(page), false);
  assert.deepEqual(core.callsOf('setVerified').map((c) => c.args), [[CONV, 'true'], [CONV, 'false']]);

  // A refused mark keeps the button as it was.
  core.on('setVerified', () => errText('чат не найден'));
  await page.click('#sheet .sheet-btn');
  await until(async () => (await text(page, '#toast')) === 'чат не найден', 'the failure toast');
  assert.equal((await sheet(page)).button, 'Отметить как проверенный');
  assert.equal(await headerMark(page), false);
  await t.close();
});

test('a failed safety number read closes the sheet with its error; a late answer draws into no other menu', async () => {
  const core = new FakeCore();
  const t = await inChat(core);
  const { page } = t;
  core.on('safetyNumber', () => errText('нет связи с сервером: сервер не отвечает'));
  await openSafety(page);
  await until(async () => (await text(page, '#toast')) === 'нет связи с сервером: сервер не отвечает', 'the toast');
  assert.equal(await page.locator('#sheet-back').isVisible(), false);

  let answer;
  core.on('safetyNumber', () => new Promise((resolve) => { answer = () => resolve(okText({ digits: core.digits, verified: false })); }));
  await openSafety(page);
  await until(() => answer, 'the held call');
  await page.keyboard.press('Escape');
  await page.click('#hdr-ttl');
  answer();
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(await text(page, '#sheet-title'), 'Срок хранения сообщений');
  assert.equal(await page.locator('#sheet .safety-digits').count(), 0);
  await t.close();
});

test('a key change: the notice row, the subtitle until the number is seen, and a paused send refused with the text kept', async () => {
  const core = new FakeCore();
  const at = Date.now();
  core.histories[CONV] = [msgView({ seq: 1, body: 'привет', at })];
  const t = await inChat(core, { verified: true });
  const { page, server } = t;
  assert.deepEqual(await subtitle(page), ['шифрование включено', false]);
  assert.ok(await headerMark(page));

  // The program files the notice and names the chat in "sync", its list item marked.
  core.histories[CONV].push(msgView({ seq: 1, kind: 'security', body: 'Код безопасности с boris изменился', at }));
  Object.assign(core.chats[0], { key_changed: true, send_paused: true });
  delete core.chats[0].verified;
  await waitingPoll(server);
  server.push('sync', syncEvent(core.chats, [CONV]));
  await until(async () => (await page.locator('#msgs .notice').count()) === 1, 'the notice row');
  assert.deepEqual(await subtitle(page), ['код безопасности изменился', true]);
  assert.equal(await headerMark(page), false);
  const notice = await page.$eval('#msgs .notice', (n) => [n.textContent, getComputedStyle(n).alignSelf, n.matches('.bubble')]);
  assert.deepEqual(notice, ['Код безопасности с boris изменился', 'center', false]);
  await page.click('#msgs .notice', { button: 'right' });
  assert.equal(await page.locator('#sheet-back').isVisible(), false, 'the notice has no menu');

  await page.fill('#msg-text', 'ты здесь?');
  await page.press('#msg-text', 'Enter');
  await until(async () => (await text(page, '#toast')) !== '', 'the refusal');
  assert.equal(await text(page, '#toast'), 'Не отправлено: ' + pausedText('boris'));
  await until(async () => (await page.inputValue('#msg-text')) === 'ты здесь?', 'the text kept in the composer');
  assert.equal(await page.locator('#msgs .bubble').count(), 1, 'no bubble for the refused text');
  await screenshot(page, 'key-changed.png');

  // The subtitle leads to the number; while sends stay refused the warning
  // stays too, and marking the number again ends both.
  await page.click('#chat-line');
  await until(async () => (await sheet(page)).groups.length === 12, 'the sheet from the subtitle');
  assert.deepEqual(await subtitle(page), ['код безопасности изменился', true]);
  await page.click('#sheet .sheet-btn');
  await until(() => headerMark(page), 'marked again');
  assert.deepEqual(await subtitle(page), ['шифрование включено', false]);
  await page.keyboard.press('Escape');
  await page.press('#msg-text', 'Enter');
  await until(async () => (await page.locator('#msgs .bubble').count()) === 2, 'the text sent');
  assert.deepEqual(core.callsOf('send').map((c) => c.args[1]), ['ты здесь?', 'ты здесь?']);

  // Offline still says so first.
  await waitingPoll(server);
  server.push('offline', {});
  await until(async () => (await subtitle(page))[0] === 'нет связи — отправим позже', 'the offline line');
  await t.close();
});

test('"newDevice": a banner above the screens until closed, again at the next event', async () => {
  const core = new FakeCore();
  core.chats = [chatView({ conv: CONV, login: 'boris' })];
  const t = await openSignedIn(browser, core);
  const { page, server } = t;
  const banner = page.locator('#device-banner');
  const headerTop = () => page.locator('#screen-chats .bar').boundingBox().then((b) => Math.round(b.y));
  assert.equal(await banner.isVisible(), false);
  await waitingPoll(server);
  server.push('newDevice', { at: Date.now() });
  await until(() => banner.isVisible(), 'the banner');
  assert.equal(await text(page, '#device-banner-text'), NEW_DEVICE);
  const box = await banner.boundingBox();
  await until(async () => (await headerTop()) >= Math.round(box.y + box.height), 'the header below the banner');

  // With the save banner too, both keep their own room.
  await waitingPoll(server);
  server.push('saveState', { ok: false, error: 'нет места на диске' });
  await until(() => page.locator('#save-banner').isVisible(), 'the save banner');
  const both = await page.locator('#banners').boundingBox();
  await until(async () => (await headerTop()) >= Math.round(both.y + both.height), 'the header below both');
  await screenshot(page, 'new-device.png');
  await waitingPoll(server);
  server.push('saveState', { ok: true });

  await page.click('#device-banner-close');
  assert.equal(await banner.isVisible(), false);
  await until(async () => (await headerTop()) === 0, 'the room given back');
  await waitingPoll(server);
  server.push('newDevice', { at: Date.now() });
  await until(() => banner.isVisible(), 'the banner for the next device');
  await t.close();
});
