import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, closeLeftovers, openPage, openSignedIn, FakeCore, chatView, msgView, syncEvent, until, visibleScreen, text, okText, errText,
  screenshot,
} from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await closeLeftovers(); await browser.close(); });

const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const waitingPoll = (server) => until(() => server.waiting.length === 1, 'a waiting poll');

test('"sync" reloads the open conversation when it changed, else the list (also behind the sign-in screen)', async () => {
  const core = new FakeCore();
  const t = await openPage(browser, { core });
  const { page, server } = t;
  const counts = () => [core.callsOf('phoneChats').length, core.callsOf('phoneHistory').length];

  await waitingPoll(server);
  core.connected = true; // as when another window signed in; the list behind the form follows
  server.push('sync', syncEvent());
  await until(() => counts()[0] === 1, 'the hidden list reload');
  assert.deepEqual(await visibleScreen(page), ['screen-auth']);

  core.chats = [chatView({ conv: 'c1', login: 'boris' })];
  await page.fill('#auth-login', 'anna');
  await page.fill('#auth-pass', '0123456789');
  await page.click('#auth-go');
  await until(async () => (await page.locator('#chat-list .row').count()) === 1, 'the list');
  await page.click('#chat-list .row');
  await until(() => counts()[1] === 1, 'the history');

  const before = counts();
  await waitingPoll(server);
  server.push('sync', syncEvent([{ conv: 'c1' }], ['c1']));
  server.push('other', {});
  await until(() => counts()[1] === before[1] + 1, 'the history reload');
  await settle(200);
  assert.deepEqual(counts(), [before[0], before[1] + 1], 'only the history reloads, once');

  // A change elsewhere is counted from the event's list alone: nothing is asked again.
  await waitingPoll(server);
  server.push('sync', syncEvent([{ conv: 'c1' }, { conv: 'c2', unread: 4 }], ['c2']));
  await until(async () => (await page.title()) === 'Zivra (4)', 'the count from the event');
  await settle(200);
  assert.deepEqual(counts(), [before[0], before[1] + 1], 'no reload for another chat');
  await t.close();
});

test('two "sync" events close together: the newer history is the one drawn, whatever answers first', async () => {
  const core = new FakeCore();
  core.chats = [chatView({ conv: 'c1', login: 'boris' })];
  const one = msgView({ seq: 1, body: 'первое', at: Date.now() });
  const two = msgView({ seq: 2, body: 'второе', at: Date.now() });
  // The first reload is slow and brings the older history; a read begun
  // after it would bring the newer one at once.
  let reads = 0;
  let answered = 0;
  core.on('phoneHistory', async () => {
    reads += 1;
    const read = reads;
    if (read === 2) await settle(600);
    answered += 1;
    return okText(read === 3 ? [one, two] : [one]);
  });
  const t = await openSignedIn(browser, core);
  const { page, server } = t;
  await page.click('#chat-list .row');
  await until(() => reads === 1, 'the history');
  await waitingPoll(server);
  server.push('sync', syncEvent([{ conv: 'c1' }], ['c1']));
  server.push('sync', syncEvent([{ conv: 'c1' }], ['c1']));
  await until(() => answered === 3, 'both reloads answered');
  await settle(200);
  assert.deepEqual(await page.$$eval('#msgs .bubble .body', (l) => l.map((n) => n.textContent)), ['первое', 'второе']);
  await t.close();
});

test('a page whose program is gone stops polling and says so; nothing goes to a later listener', async () => {
  const core = new FakeCore().signIn('anna');
  const t = await openSignedIn(browser, core, { allow: [/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET/] });
  const { page, server } = t;
  await waitingPoll(server);
  await server.stop();
  await until(() => page.evaluate(() => document.getElementById('closed-note')?.textContent),
    'the closed notice', 15000);
  assert.equal(await text(page, '#closed-note'), 'Программа закрыта. Окно можно закрыть.');

  // Whatever takes the port afterwards hears nothing more from the page.
  await server.start(server.port);
  const heard = server.requests.length;
  await settle(4000);
  // A call the page still makes (it reports losing the focus) is refused in
  // the page itself.
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await settle(500);
  assert.deepEqual(server.requests.slice(heard), []);
  await t.close();
});

test('a failed poll waits 1500 ms before the next one', async () => {
  const T = Date.now();
  const t = await openPage(browser, { goto: false, clock: { time: T } });
  const { page, server } = t;
  await page.clock.pauseAt(T + 1000);
  server.pollAnswer = 'not json';
  await page.goto(server.url);
  await until(() => server.count('/poll') === 1, 'the first poll');
  await settle(200);

  let advanced = 0;
  while (server.count('/poll') === 1 && advanced < 3000) {
    await page.clock.runFor(100);
    advanced += 100;
    await settle(30);
  }
  assert.equal(server.count('/poll'), 2, 'the poll is retried');
  assert.ok(advanced >= 1500, `retried after ${advanced} ms of page time`);
  await t.close();
});

test('toast hides after 2800 ms, counted again from the newest toast', async () => {
  const T = Date.now();
  const core = new FakeCore().signIn('anna');
  core.chats = [chatView({ conv: 'c1', login: 'boris' })];
  const t = await openPage(browser, { core, goto: false, clock: { time: T } });
  const { page } = t;
  await page.goto(t.server.url);
  await until(async () => (await page.locator('#chat-list .row').count()) === 1, 'the list');
  await page.clock.pauseAt(T + 60000);
  await page.click('#chat-list .row');
  await until(() => core.callsOf('phoneHistory').length, 'the history');

  await page.click('#btn-mic');
  await page.clock.runFor(2000);
  assert.ok(await page.locator('#toast').isVisible());
  await page.click('#btn-mic');
  await page.clock.runFor(2000);
  assert.ok(await page.locator('#toast').isVisible(), 'the second toast restarted the count');
  await page.clock.runFor(800);
  assert.ok(!(await page.locator('#toast').isVisible()));
  await t.close();
});

test('embedded window: calls go through window.zivraRpc and events through window.zivraEvent', async () => {
  const core = new FakeCore().signIn('anna');
  core.chats = [chatView({ conv: 'c1', login: 'boris', unread: 1 })];
  const t = await openPage(browser, { core, goto: false });
  const { page, server } = t;
  // The bound function hands the call to the core and resolves to its text.
  await page.exposeFunction('coreCall', (method, args) => core.answer(method, args));
  await page.addInitScript(() => {
    window.zivraRpc = (method, args) => window.coreCall(method, args);
  });
  await page.goto(server.url);
  await until(async () => (await page.locator('#chat-list .row').count()) === 1, 'the list');
  assert.equal(await page.evaluate(() => typeof window.zivraEvent), 'function');

  await page.evaluate(() => window.zivraEvent('sync', { chats: [{ conv: 'c1' }], changed: ['c1'] }));
  await until(() => core.callsOf('phoneChats').length === 2, 'the list reload');
  await page.click('#chat-list .row');
  await until(() => core.callsOf('phoneHistory').length === 1, 'the history');
  await page.evaluate(() => window.zivraEvent('sync', { chats: [], changed: ['c1'] }));
  await until(() => core.callsOf('phoneHistory').length === 2, 'the history reload');

  await page.click('#hdr-ttl');
  core.on('phoneSetTTL', () => okText({ ok: true }));
  await page.click('#sheet .sheet-item >> nth=5');
  await until(() => core.callsOf('phoneSetTTL').length, 'phoneSetTTL');
  assert.deepEqual(core.callsOf('phoneSetTTL')[0].args, ['c1', '-1'], 'numbers travel as decimal text');

  // The embedded window has no loopback RPC and no long poll.
  assert.equal(server.count('/rpc'), 0);
  assert.equal(server.count('/poll'), 0);
  await t.close();
});

test('"offline" marks both headers until "online"', async () => {
  const core = new FakeCore().signIn('anna');
  core.chats = [chatView({ conv: 'c1', login: 'boris' })];
  const t = await openSignedIn(browser, core);
  const { page, server } = t;
  const lines = () => page.$$eval('.bar-line', (l) => l.map((n) => [n.textContent, getComputedStyle(n).color]));
  const MUTED = 'rgb(158, 164, 172)';
  const OFFLINE = 'rgb(201, 114, 107)';
  assert.deepEqual(await lines(), [['шифрование включено', MUTED], ['шифрование включено', MUTED]]);
  await waitingPoll(server);
  server.push('offline', {});
  await until(async () => (await lines())[0][0] === 'нет связи с сервером', 'the offline line');
  assert.deepEqual(await lines(), [['нет связи с сервером', OFFLINE], ['нет связи — отправим позже', OFFLINE]]);
  await screenshot(page, 'offline-list.png');
  await page.click('#chat-list .row');
  await until(() => core.callsOf('phoneHistory').length, 'the history');
  assert.equal(await text(page, '#screen-chat .bar-line'), 'нет связи — отправим позже', 'the conversation says what becomes of a send');
  await screenshot(page, 'offline-chat.png');
  await waitingPoll(server);
  server.push('online', {});
  await until(async () => (await lines())[1][0] === 'шифрование включено', 'the line restored');
  assert.deepEqual(await lines(), [['шифрование включено', MUTED], ['шифрование включено', MUTED]]);

  await t.close();
});

test('"saveState": a banner over every screen while saving fails, gone at the next ok', async () => {
  const core = new FakeCore().signIn('anna');
  core.chats = [chatView({ conv: 'c1', login: 'boris' })];
  const t = await openSignedIn(browser, core);
  const { page, server } = t;
  const banner = page.locator('#save-banner');
  assert.ok(!(await banner.isVisible()));
  await waitingPoll(server);
  server.push('saveState', { ok: false, error: 'нет места на диске' });
  await until(() => banner.isVisible(), 'the banner');
  assert.equal(await banner.textContent(), 'Не удаётся сохранить данные: нет места на диске');
  // Beside the header, not over it: its menu stays within reach.
  const [bannerBox, barBox] = [await banner.boundingBox(), await page.locator('#screen-chats .bar').boundingBox()];
  assert.ok(barBox.y >= bannerBox.y + bannerBox.height - 1, `the header starts below the banner: ${JSON.stringify([bannerBox, barBox])}`);
  await screenshot(page, 'save-failing.png');
  await page.click('#chat-list .row');
  await until(() => core.callsOf('phoneHistory').length, 'the history');
  assert.ok(await banner.isVisible(), 'the conversation shows it too');
  await waitingPoll(server);
  server.push('saveState', { ok: true, error: '' });
  await until(async () => !(await banner.isVisible()), 'the banner lifted');
  await t.close();
});

test('toast: as wide as its text within the window, longer for long texts, dismissed by a click or Escape', async () => {
  const long = 'нет связи с сервером: сертификат сервера не прошёл проверку — проверьте адрес и время на компьютере';
  const core = new FakeCore().on('phoneChats', () => errText(long));
  const T = Date.now();
  const t = await openPage(browser, { core: core.signIn('anna'), goto: false, clock: { time: T } });
  const { page } = t;
  await page.clock.pauseAt(T + 1000);
  await page.goto(t.server.url);
  await until(async () => (await page.locator('#toast').isVisible()), 'the toast');
  const box = await page.$eval('#toast', (n) => n.getBoundingClientRect().toJSON());
  assert.ok(box.width > 430 / 2 + 40, `wider than the right half: ${box.width}`);
  assert.ok(box.left >= 20 && box.right <= 430 - 20, `within the margins: ${box.left}..${box.right}`);
  await screenshot(page, 'toast-long.png');
  await page.clock.runFor(5000);
  assert.ok(await page.locator('#toast').isVisible(), 'a long text stays past 2.8 s');
  await page.click('#toast');
  assert.ok(!(await page.locator('#toast').isVisible()), 'a click dismisses it');

  await page.evaluate(() => document.querySelector('#list-more').click());
  await page.click('text=Обновить список');
  await until(async () => (await page.locator('#toast').isVisible()), 'the toast again');
  await page.keyboard.press('Escape');
  assert.ok(!(await page.locator('#toast').isVisible()), 'Escape dismisses it');
  await t.close();
});

test('F5 and Ctrl+R are refused: a reload would cut the page off from the program', async () => {
  const core = new FakeCore().signIn('anna');
  const t = await openSignedIn(browser, core);
  const { page } = t;
  // What the browser would act on: each key's event after the page saw it.
  await page.evaluate(() => {
    window.refused = [];
    window.addEventListener('keydown', (e) => window.refused.push([e.key, e.defaultPrevented]));
  });
  for (const key of ['F5', 'Control+F5', 'Control+r', 'Control+Shift+R', 'r', 'Control+c']) await page.keyboard.press(key);
  const refused = (await page.evaluate(() => window.refused)).filter(([key]) => !['Control', 'Shift'].includes(key));
  assert.deepEqual(refused, [['F5', true], ['F5', true], ['r', true], ['R', true], ['r', false], ['c', false]]);
  await t.close();
});
