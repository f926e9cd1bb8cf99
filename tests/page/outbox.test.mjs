// The outbox as the page shows it: what the program keeps while the server
// cannot be reached waits in its conversation, the header says the line is
// down, and the program's "sync" after its own sends turns the bubbles into
// sent ones. The page never sends anything again by itself.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, closeLeftovers, openSignedIn, FakeCore, chatView, msgView, syncEvent, okText, errText, until, text,
  screenshot,
} from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await closeLeftovers(); await browser.close(); });

const CONV = 'c-boris';
const NO_LINE = 'нет связи с сервером: сервер не отвечает';

const waitingPoll = (server) => until(() => server.waiting.length === 1, 'a waiting poll');

// The bubbles of the open conversation: body and foot.
const bubbles = (page) => page.$$eval('#msgs .bubble', (list) => list.map((n) =>
  [n.querySelector('.body').textContent, n.querySelector('.foot').textContent]));

// A core whose sends cannot reach the server: it keeps each one in the
// history as waiting, as the program's outbox does, and answers the error.
function offlineCore() {
  const core = new FakeCore();
  core.chats = [chatView({ conv: CONV, login: 'boris', last: 'x' })];
  core.histories[CONV] = [msgView({ seq: 1, body: 'привет', at: Date.now() - 60000 })];
  const keep = (m) => { core.histories[CONV].push(msgView({ seq: 0, mine: true, at: Date.now(), unconfirmed: true, ...m })); };
  core.on('send', (args) => { keep({ body: args[1], cid: args[2] }); return errText(NO_LINE); });
  core.on('pickFile', () => okText('/home/u/план.pdf'));
  core.on('sendFile', () => { keep({ kind: 'file', name: 'план.pdf', cid: 'f1' }); return errText(NO_LINE); });
  return core;
}

test('offline: texts and a file wait as "ожидает отправки" and turn sent when the program has sent them', async () => {
  const core = offlineCore();
  const t = await openSignedIn(browser, core);
  const { page, server } = t;
  await page.click('#chat-list .row');
  await until(() => core.callsOf('phoneHistory').length, 'the history');
  await waitingPoll(server);
  server.push('offline', {});
  await until(async () => (await text(page, '#chat-line')) === 'нет связи — отправим позже', 'the header');

  for (const words of ['первое', 'второе']) {
    await page.fill('#msg-text', words);
    await page.press('#msg-text', 'Enter');
  }
  await page.click('#btn-attach');
  await until(async () => (await bubbles(page)).length === 4, 'the waiting bubbles');
  assert.deepEqual((await bubbles(page)).slice(1), [
    ['первое', 'ожидает отправки'],
    ['второе', 'ожидает отправки'],
    ['📄 план.pdf', 'ожидает отправки'],
  ], 'in order, and no "Повторить" while the line is down');
  assert.equal(await page.inputValue('#msg-text'), '', 'nothing put back into the composer');
  assert.equal(await page.locator('#toast').isVisible(), false, 'nothing to report: the header says it');
  await screenshot(page, 'outbox-offline.png');

  // The line is back: the program sends on its own; the page may offer to try now.
  await waitingPoll(server);
  server.push('online', {});
  await until(async () => (await text(page, '#chat-line')) === 'шифрование включено', 'the header restored');
  await until(async () => (await bubbles(page))[1][1] === 'ожидает отправкиПовторить', 'the retry offered');

  const histories = core.callsOf('phoneHistory').length;
  for (const m of core.histories[CONV]) core.confirm(m);
  await waitingPoll(server);
  server.push('sync', syncEvent(core.chats, [CONV]));
  await until(() => core.callsOf('phoneHistory').length > histories, 'the history reload');
  await until(async () => (await bubbles(page)).slice(1).every(([, foot]) => /^\d\d:\d\d ✓$/.test(foot)), 'all sent');
  assert.equal(core.callsOf('resend').length, 0, 'the page itself sent nothing again');
  assert.equal(core.callsOf('send').length, 2);
  assert.equal(core.callsOf('sendFile').length, 1);
  await t.close();
});
