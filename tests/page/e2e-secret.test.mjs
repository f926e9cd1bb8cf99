// The session key stays with its run, with the real program and a real
// Chromium. While the page runs, a server of "another local user" on
// another loopback port is visited in the same browser profile: nothing it
// hears is a key. Then the program is killed with its page left open: the
// page stops and says so, and sends nothing more anywhere; the program
// started again on the same vault refuses the dead run's keys.
//
// No messaging server is needed: nothing here signs in.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import {
  ProgramCopy, endLeftovers, launchChromium, newPhoneContext, openCopyPage, STEP_LIMIT,
} from './e2e-support.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let browser;
after(async () => {
  if (browser) await browser.close();
  await endLeftovers();
});

// Another user's server at a free loopback port: answers every request with a
// small page and keeps every byte it is sent.
async function anotherUsersServer() {
  const heard = { text: '', requests: 0 };
  const open = new Set();
  const server = net.createServer((sock) => {
    open.add(sock);
    let pending = '';
    sock.setEncoding('latin1');
    sock.on('data', (chunk) => {
      heard.text += chunk;
      pending += chunk;
      for (let end = pending.indexOf('\r\n\r\n'); end >= 0; end = pending.indexOf('\r\n\r\n')) {
        pending = pending.slice(end + 4);
        heard.requests += 1;
        sock.write('HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n<p>hi</p>');
      }
    });
    sock.on('close', () => open.delete(sock));
    sock.on('error', () => {});
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const close = () => new Promise((resolve) => {
    server.close(resolve);
    for (const sock of open) sock.destroy();
  });
  return { heard, port: server.address().port, close };
}

async function postTo(port, path, key, body = '') {
  const answer = await fetch(`http://127.0.0.1:${port}${path}`, {
    method: 'POST',
    headers: { 'X-Zivra-Key': key, 'Content-Type': 'application/json' },
    body,
  });
  return answer.status;
}

const portOf = (url) => Number(new URL(url).port);
const launchKeyOf = (copy) => new URL(copy.launchAddress).hash.slice('#k='.length);
const APP_INFO = '{"method":"appInfo","args":[]}';

test('the page\'s keys reach no other port and die with their run', async () => {
  browser = await launchChromium();
  const context = await newPhoneContext(browser); // one browser profile for everything here
  const sent = []; // every request the profile makes over HTTP: { port, key }
  context.on('request', (req) => {
    if (req.url().startsWith('http:')) sent.push({ port: portOf(req.url()), key: req.headers()['x-zivra-key'] || '' });
  });

  const copy = await ProgramCopy.start('secret');
  const launchKey = launchKeyOf(copy);
  const view = await openCopyPage(browser, copy, context);
  const port = portOf(view.page.url());
  // The address keeps no key; the launch page is gone and its key spent.
  assert.equal(view.page.url(), `http://127.0.0.1:${port}/`);
  assert.equal(fs.existsSync(copy.address.slice('file://'.length)), false, 'the launch page is removed');
  assert.equal(await postTo(port, '/session', launchKey), 403, 'the launch key is spent');
  const session = await (async () => {
    for (const end = Date.now() + STEP_LIMIT; Date.now() < end; await sleep(50)) {
      const keyed = sent.find((r) => r.port === port && r.key && r.key !== launchKey);
      if (keyed) return keyed.key;
    }
    return '';
  })();
  assert.ok(session, 'the page sent no session key');
  assert.equal(await postTo(port, '/rpc', session, APP_INFO), 200);

  // Another user's server, visited in the same profile while the page polls.
  const other = await anotherUsersServer();
  const visit = await context.newPage();
  await visit.goto(`http://127.0.0.1:${other.port}/`);
  await visit.close();
  assert.ok(other.heard.requests > 0);
  assert.doesNotMatch(other.heard.text, /^cookie:/im, 'a cookie went to another port');
  assert.doesNotMatch(other.heard.text, /^x-zivra-key:/im, 'a key went to another port');
  for (const key of [launchKey, session]) assert.ok(!other.heard.text.includes(key), 'a key went to another port');

  // The program dies; its page stops and says so, and sends nothing more.
  await copy.kill();
  await view.page.waitForSelector('#closed-note', { timeout: STEP_LIMIT });
  assert.equal(await view.page.textContent('#closed-note'), 'Программа закрыта. Окно можно закрыть.');
  const quiet = sent.length;
  await sleep(4000);
  assert.deepEqual(sent.slice(quiet), [], 'the page kept sending after its program ended');
  assert.ok(sent.every((r) => r.port === port || (r.port === other.port && !r.key)), JSON.stringify(sent));

  // A new run on the same vault: new port, new keys; the dead run's are nothing to it.
  await copy.startAgain();
  const again = await openCopyPage(browser, copy, context);
  const newPort = portOf(again.page.url());
  assert.notEqual(newPort, port);
  assert.equal(await postTo(newPort, '/rpc', session, APP_INFO), 403);
  assert.equal(await postTo(newPort, '/session', launchKey), 403);
  await other.close();
  await context.close();
});
