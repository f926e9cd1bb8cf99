import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, closeLeftovers, openPage, openSignedIn, FakeCore, chatView, syncEvent, until, visibleScreen, text,
} from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await closeLeftovers(); await browser.close(); });

const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const historyReads = (core) => core.callsOf('phoneHistory').map((c) => c.args[0]);

test('a notification click opens its chat, and the title counts what then waits elsewhere', async () => {
  const core = new FakeCore();
  core.chats = [chatView({ conv: 'c1', login: 'boris' }), chatView({ conv: 'c2', login: 'vera', unread: 5 })];
  const t = await openSignedIn(browser, core);
  const { page, server } = t;
  assert.equal(await page.title(), 'Zivra (5)');
  await page.locator('#chat-list .row', { hasText: 'boris' }).click();
  await until(() => historyReads(core).includes('c1'), 'boris\'s history');
  assert.equal(await page.title(), 'Zivra (5)', 'vera\'s chat is not the open one');

  server.push('openChat', { conv: 'c2', login: 'vera' });
  await until(() => historyReads(core).includes('c2'), 'vera\'s history');
  assert.equal(await text(page, '#chat-peer'), 'vera');
  // Reading vera's chat leaves nothing waiting anywhere.
  core.chats[1].unread = 0;
  server.push('sync', syncEvent(core.chats, ['c2']));
  const readsOfVera = () => historyReads(core).filter((conv) => conv === 'c2').length;
  await until(async () => (await page.title()) === 'Zivra' && readsOfVera() === 2, 'the plain title and the reload');

  // The chat already open is left as it is; a chat the list does not hold
  // yet takes the login the event names.
  const reads = historyReads(core).length;
  server.push('openChat', { conv: 'c2', login: 'vera' });
  await settle(300);
  assert.equal(historyReads(core).length, reads, 'no reload of the open chat');
  server.push('openChat', { conv: 'c9', login: 'gleb' });
  await until(async () => (await text(page, '#chat-peer')) === 'gleb', 'the new chat');
  await t.close();
});

test('a notification click naming no chat, or on a signed-out page, changes nothing', async () => {
  const core = new FakeCore();
  core.chats = [chatView({ conv: 'c1', login: 'boris' })];
  let t = await openSignedIn(browser, core);
  for (const payload of [{}, null, 'c1', { conv: 7 }, { conv: '' }]) t.server.push('openChat', payload);
  await settle(300);
  assert.deepEqual(await visibleScreen(t.page), ['screen-chats']);
  await t.close();

  core.connected = false;
  t = await openPage(browser, { core });
  await until(() => t.server.waiting.length === 1, 'a waiting poll');
  t.server.push('openChat', { conv: 'c1', login: 'boris' });
  await settle(300);
  assert.deepEqual(await visibleScreen(t.page), ['screen-auth']);
  assert.equal(historyReads(core).length, 0);
  await t.close();
});
