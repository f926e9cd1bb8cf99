import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, closeLeftovers, openSignedIn, FakeCore, chatView, errText, until, visibleScreen, text, screenshot, MIN,
} from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await closeLeftovers(); await browser.close(); });

const rows = (page) => page.$$eval('#chat-list .row', (list) => list.map((r) => ({
  ava: r.querySelector('.ava').textContent,
  name: r.querySelector('.row-name').textContent,
  last: r.querySelector('.row-last').textContent,
  badge: r.querySelector('.badge')?.textContent ?? null,
  chip: r.querySelector('.chip')?.textContent ?? null,
})));

test('an empty chat list shows only the hint', async () => {
  const t = await openSignedIn(browser, new FakeCore());
  await until(async () => (await text(t.page, '#chat-list')) !== '', 'the list');
  assert.deepEqual(await t.page.$$eval('#chat-list > *', (l) => l.map((n) => n.textContent)),
    ['Пока нет переписки. Нажмите ＋ и введите логин собеседника.']);
  await t.close();
});

test('chat rows: letters, fallbacks, badges and expiry chips, in the order received', async () => {
  const core = new FakeCore();
  const now = Date.now();
  core.chats = [
    chatView({ conv: 'c1', login: 'boris', last: 'Привет! Как дела? Давно не виделись, есть новости', unread: 3, expires_at: now + 90 * MIN }),
    chatView({ conv: 'c2', login: '', last: '', unread: 0 }),
    chatView({ conv: 'c3', login: 'vera', last: 'Фотография', unread: 0, expires_at: now - MIN }),
    chatView({ conv: 'c4', login: 'gleb', last: 'ок', unread: 12, expires_at: now + 30 * MIN + 30 * 1000 }),
  ];
  const t = await openSignedIn(browser, core);
  await until(async () => (await rows(t.page)).length === 4, 'four rows');
  assert.deepEqual(await rows(t.page), [
    { ava: 'B', name: 'boris', last: 'Привет! Как дела? Давно не виделись, есть новости', badge: '3', chip: '⏱ 1 ч' },
    { ava: '?', name: 'Собеседник', last: '—', badge: null, chip: null },
    { ava: 'V', name: 'vera', last: 'Фотография', badge: null, chip: '⏱ удаляется' },
    { ava: 'G', name: 'gleb', last: 'ок', badge: '12', chip: '⏱ 30 мин' },
  ]);
  assert.equal(await text(t.page, '#me-login'), 'anna');
  // Each contact has a colour of its own, the same at every drawing.
  const colours = await t.page.$$eval('#chat-list .ava', (l) => l.map((a) => getComputedStyle(a).backgroundColor));
  assert.equal(new Set([colours[0], colours[2], colours[3]]).size, 3, colours.join(' '));
  assert.equal(await t.page.title(), 'Zivra (15)', 'the title counts what waits');
  await screenshot(t.page, 'chats.png');

  await t.page.click('#chat-list .row >> nth=2');
  await until(() => core.callsOf('phoneHistory').length, 'history');
  assert.deepEqual(await visibleScreen(t.page), ['screen-chat']);
  assert.equal(await text(t.page, '#chat-peer'), 'vera');
  assert.deepEqual(core.callsOf('phoneTTL').map((c) => c.args), [['c3']]);
  assert.deepEqual(core.callsOf('phoneHistory').map((c) => c.args), [['c3']]);
  await t.close();
});

test('a failed list load toasts and shows the empty list', async () => {
  const core = new FakeCore().on('phoneChats', () => errText('нет соединения — войдите в аккаунт заново'));
  const t = await openSignedIn(browser, core);
  await until(async () => (await text(t.page, '#chat-list')) !== '', 'the list');
  assert.equal(await text(t.page, '#toast'), 'нет соединения — войдите в аккаунт заново');
  assert.equal(await t.page.locator('#chat-list .row').count(), 0);
  await t.close();
});

test('new chat sheet: empty input does nothing, a failure keeps it open, success opens the chat', async () => {
  const core = new FakeCore();
  const t = await openSignedIn(browser, core);
  const { page } = t;
  core.on('phoneStartChat', (args) => (args[0] === 'zed'
    ? errText('пользователь @zed не найден')
    : JSON.stringify({ data: { conv: 'd-ivan' }, ok: true })));

  await page.click('#new-chat');
  assert.equal(await text(page, '#sheet-title'), 'Новый чат');
  const input = page.locator('#sheet .sheet-input');
  assert.equal(await input.getAttribute('placeholder'), 'логин, например ivan');
  await until(() => input.evaluate((n) => n === document.activeElement), 'the input focused');

  await input.fill('   ');
  await page.click('text=Открыть переписку');
  await input.fill('zed');
  await page.click('text=Открыть переписку');
  await until(async () => (await text(page, '#toast')) !== '', 'the toast');
  assert.equal(await text(page, '#toast'), 'пользователь @zed не найден');
  assert.ok(await page.locator('#sheet-back').isVisible(), 'the sheet stays open');

  // The header shows the login as the server spells it, not as typed.
  core.chats.push(chatView({ conv: 'd-ivan', login: 'ivan_1' }));
  await input.fill('  @Ivan_1 ');
  await input.press('Enter');
  await until(() => core.callsOf('phoneHistory').length, 'the conversation');
  assert.deepEqual(core.callsOf('phoneStartChat').map((c) => c.args), [['zed'], ['@Ivan_1']]);
  assert.ok(!(await page.locator('#sheet-back').isVisible()));
  assert.deepEqual(await visibleScreen(page), ['screen-chat']);
  assert.equal(await text(page, '#chat-peer'), 'ivan_1');
  assert.equal(await text(page, '#chat-ava'), 'I');
  assert.deepEqual(core.callsOf('phoneHistory')[0].args, ['d-ivan']);
  await t.close();
});

test('list menu: dimmed layer closes it; sign-out ignores a failed sign-out and resets the form', async () => {
  const core = new FakeCore().on('signOut', () => errText('внутренняя ошибка: boom'));
  const t = await openSignedIn(browser, core);
  const { page } = t;

  await page.click('#list-more');
  assert.equal(await text(page, '#sheet-title'), 'Zivra');
  assert.deepEqual(await page.$$eval('#sheet .sheet-item', (l) => l.map((n) => [n.textContent, n.classList.contains('danger')])),
    [['Обновить список', false], ['Выйти из аккаунта', true], ['Выйти и удалить всё с этого компьютера', true]]);
  await page.mouse.click(200, 100);
  assert.ok(!(await page.locator('#sheet-back').isVisible()), 'a click outside the sheet closes it');

  const loads = core.callsOf('phoneChats').length;
  await page.click('#list-more');
  await page.click('text=Обновить список');
  await until(() => core.callsOf('phoneChats').length === loads + 1, 'reload');

  // What the form held before (another mode, a login) does not greet the next person.
  await page.evaluate(() => {
    document.getElementById('auth-swap').click();
    document.getElementById('auth-login').value = 'someone';
  });
  await page.click('#list-more');
  await page.keyboard.press('Escape');
  assert.ok(!(await page.locator('#sheet-back').isVisible()), 'Escape closes the menu');
  await page.click('#list-more');
  await page.click('text=Выйти из аккаунта');
  // Asked once, with the way back offered first.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Отмена');
  assert.equal(core.callsOf('signOut').length, 0, 'nothing happens before the answer');
  await page.click('#sheet .sheet-item >> text=Выйти');
  await until(async () => (await visibleScreen(page))[0] === 'screen-auth', 'the sign-in screen');
  assert.deepEqual([await text(page, '#auth-title'), await text(page, '#auth-go'), await page.inputValue('#auth-login')],
    ['Zivra', 'Войти', '']);
  assert.equal(core.callsOf('signOut').length, 1);
  assert.equal(core.callsOf('forgetLogin').length, 0, 'signing out deletes nothing');
  assert.equal(await page.locator('#toast').isVisible(), false, 'a failed sign-out is not reported');
  await t.close();
});

test('list menu: deleting everything asks first, then forgets the sign-in', async () => {
  const core = new FakeCore().on('forgetLogin', () => errText('не удалось удалить: /tmp/state.bin'));
  const t = await openSignedIn(browser, core);
  const { page } = t;
  const asked = [];
  let agree = false;
  page.on('dialog', (d) => { asked.push(d.message()); agree ? d.accept() : d.dismiss(); });

  await page.click('#list-more');
  await page.click('text=Выйти и удалить всё с этого компьютера');
  assert.equal(asked.length, 1);
  assert.match(asked[0], /^Выйти и удалить всё с этого компьютера\?\n\n/);
  assert.equal(core.callsOf('forgetLogin').length, 0, 'declined: nothing deleted');
  assert.equal((await visibleScreen(page))[0], 'screen-chats');

  agree = true;
  await page.click('#list-more');
  await page.click('text=Выйти и удалить всё с этого компьютера');
  await until(async () => (await visibleScreen(page))[0] === 'screen-auth', 'the sign-in screen');
  assert.equal(core.callsOf('forgetLogin').length, 1);
  assert.equal(core.callsOf('signOut').length, 0);
  assert.equal(await text(page, '#auth-err'), 'не удалось удалить: /tmp/state.bin', 'a failed removal is said');
  await t.close();
});
