// Test bench for the chat page: a scripted fake core behind a tiny HTTP server
// that speaks the program's "/session", "/rpc", "/poll" and "/attach" paths
// with its keys, and a headless Chromium (Debian's, never a downloaded one)
// to drive the page.

import crypto from 'node:crypto';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '..', '..');
const PAGE_DIR = path.join(ROOT, 'page');
export const ARTIFACTS = path.join(ROOT, 'test-artifacts');

export const NO_CONNECTION = 'нет соединения — войдите в аккаунт заново';
const GATED = new Set(['me', 'chats', 'startChat', 'history', 'send', 'sendFile', 'saveAttachment',
  'deleteMessage', 'clearChat', 'setTTL', 'phoneChats', 'phoneHistory', 'phoneStartChat',
  'phoneSetTTL', 'phoneTTL', 'resend', 'safetyNumber', 'setVerified']);

export const MIN = 60 * 1000;
export const HOUR = 60 * MIN;
export const DAY = 24 * HOUR;

// Envelopes exactly as the program writes them: members sorted by name.
export const okText = (data) => JSON.stringify({ data, ok: true });
export const errText = (error) => JSON.stringify({ error, ok: false });

export function ttlLabel(sec) {
  if (sec < 0) return 'выкл.';
  if (sec === 0) sec = 86400;
  if (sec < 60) return `${sec} с`;
  if (sec % 86400 === 0) return `${sec / 86400} д`;
  if (sec % 3600 === 0) return `${sec / 3600} ч`;
  return `${Math.floor(sec / 60)} мин`;
}

const hhmm = (ms) => {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
};

// One message as the history view carries it; members absent when empty.
export function msgView({ seq, mine = false, kind = 'text', body = '', at, deleted = false,
  attach, name, size, mime, expires_at: expiresAt, cid, unconfirmed }) {
  const m = { seq, mine, kind, body, time: hhmm(at), at, deleted };
  if (attach) m.attach = attach;
  if (name) m.name = name;
  if (size) m.size = size;
  if (mime) m.mime = mime;
  if (expiresAt) m.expires_at = expiresAt;
  if (cid) m.cid = cid;
  if (unconfirmed) m.unconfirmed = true;
  return m;
}

// One chat as the chat-list view carries it; the trust marks only when true.
export function chatView({ conv, login = '', last = '', unread = 0, updated_at: updatedAt = 0,
  ttl = 0, expires_at: expiresAt = 0, peer_uid: peerUid = '', verified = false,
  key_changed: keyChanged = false, send_paused: sendPaused = false }) {
  const c = { conv, login, last, unread, updated_at: updatedAt, ttl, expires_at: expiresAt };
  if (peerUid) c.peer_uid = peerUid;
  if (verified) c.verified = true;
  if (keyChanged) c.key_changed = true;
  if (sendPaused) c.send_paused = true;
  return c;
}

// The refusal of a send while a verified chat's keys changed.
export const pausedText = (login) => `Код безопасности с ${login} изменился. Сверьте его, прежде чем писать.`;

// A stand-in for the program's dispatcher. Behaviour can be replaced per
// method with `on(method, handler)`; a handler returns the envelope text, or
// a promise of it, so a test can hold a call open.
// The "sync" event as the program sends it: the chat list and the
// conversations the poll changed.
export const syncEvent = (chats = [], changed = []) => ({ chats, changed });

// One page of a history as the program answers it: the newest 100 messages
// (those before seq `before` when given), a message still waiting for its
// seq counting as the newest, and never a page that splits one seq.
export const HISTORY_PAGE = 100;
export function historyPage(list, before = '') {
  const order = (m) => (m.unconfirmed === true ? Infinity : Number(m.seq));
  const below = before === '' ? list : list.filter((m) => order(m) < Number(before));
  let from = Math.max(0, below.length - HISTORY_PAGE);
  while (from > 0 && order(below[from - 1]) === order(below[from])) from--;
  return below.slice(from);
}

export class FakeCore {
  constructor() {
    this.calls = [];
    this.connected = false;
    this.login = '';
    this.state = '/home/user/.config/Zivra/state.bin';
    this.vault = true; // whether a vault file is there at that path
    this.chats = [];
    this.histories = {};
    this.ttls = {};
    this.handlers = {};
    this.pictures = new Map(); // "conv/seq" -> SVG text served by /attach
    this.nextSeq = 100;
    this.digits = '';
    for (let i = 0; i < 60; i++) this.digits += String((i * i * 7 + i * 3 + 1) % 10);
    this.ownDeviceAt = 0; // when the server last listed a new device of this account
  }

  chatOf(conv) { return this.chats.find((c) => c.conv === conv); }

  on(method, handler) { this.handlers[method] = handler; return this; }

  callsOf(method) { return this.calls.filter((c) => c.method === method); }

  signIn(login) { this.connected = true; this.login = login; return this; }

  async answer(method, args) {
    this.calls.push({ method, args });
    const handler = this.handlers[method];
    if (handler) return handler(args);
    if (GATED.has(method) && !this.connected) return errText(NO_CONNECTION);
    const arg = (i) => (i < args.length ? args[i] : '');
    switch (method) {
      case 'appInfo': return okText({ state: this.state, vault: this.vault, version: '0.2.6' });
      case 'me': return okText({ login: this.login, server: 'https://zivra.test', uid: 'u-' + this.login });
      case 'quickLogin': this.signIn(arg(0)); return okText({ login: arg(0) });
      case 'logout': this.connected = false; return okText({ ok: true });
      case 'forgetLogin': this.connected = false; return okText({ ok: true });
      case 'signOut': this.connected = false; return okText({ ok: true });
      case 'phoneChats': return okText(this.chats);
      case 'phoneHistory': return okText(historyPage(this.histories[arg(0)] || [], arg(1)));
      case 'phoneTTL': {
        const sec = this.ttls[arg(0)] || 0;
        return okText({ label: ttlLabel(sec), sec });
      }
      case 'phoneSetTTL': {
        if (!arg(0)) return errText('чат не выбран');
        if (!this.chats.some((c) => c.conv === arg(0))) return errText('чат не найден');
        this.ttls[arg(0)] = Number(arg(1)) || 0;
        return okText({ ok: true });
      }
      case 'phoneStartChat': {
        const login = arg(0).replace(/^@/, '').trim().toLowerCase();
        if (!login) return errText('введите логин');
        const conv = 'd-' + login;
        if (!this.chats.some((c) => c.conv === conv)) this.chats.push(chatView({ conv, login }));
        return okText({ conv });
      }
      case 'send': {
        if (!arg(1)) return errText('пустое сообщение');
        if (this.chatOf(arg(0))?.send_paused) return errText(pausedText(this.chatOf(arg(0)).login));
        const list = (this.histories[arg(0)] ||= []);
        const held = arg(2) && list.find((m) => m.mine && m.cid === arg(2));
        if (held) return this.confirm(held);
        const seq = this.nextSeq++;
        list.push(msgView({ seq, mine: true, body: arg(1), at: Date.now(), cid: arg(2) }));
        return okText({ seq });
      }
      case 'resend': {
        const held = (this.histories[arg(0)] || []).find((m) => m.mine && m.cid === arg(1));
        return held ? this.confirm(held) : errText('сообщение не найдено');
      }
      case 'clearChat': this.histories[arg(0)] = []; return okText({ ok: true });
      case 'deleteMessage': {
        const m = (this.histories[arg(0)] || []).find((x) => String(x.seq) === arg(1));
        if (!m) return errText('сообщение не найдено');
        Object.assign(m, { deleted: true, body: '' });
        return okText({ ok: true });
      }
      case 'safetyNumber': {
        const chat = this.chatOf(arg(0));
        if (!chat) return errText('чат не найден');
        delete chat.key_changed;
        return okText({ changed_at: 0, devices: 1, digits: this.digits, own_device_at: this.ownDeviceAt,
          verified: chat.verified === true });
      }
      case 'setVerified': {
        const chat = this.chatOf(arg(0));
        if (!chat) return errText('чат не найден');
        if (arg(1) !== 'true' && arg(1) !== 'false') return errText('неверное значение отметки');
        if (arg(1) === 'true') chat.verified = true;
        else delete chat.verified;
        delete chat.key_changed;
        delete chat.send_paused;
        return okText({ ok: true });
      }
      case 'pickFile': return okText('');
      default: return errText('неизвестный метод: ' + method);
    }
  }

  // A message kept as unconfirmed, now known to the server.
  confirm(m) {
    if (m.unconfirmed) {
      delete m.unconfirmed;
      m.seq = this.nextSeq++;
    }
    return okText({ seq: m.seq });
  }
}

const PAGE_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

const newKey = () => crypto.randomBytes(32).toString('hex');

// Serves the page and the program's loopback paths over `core`. Polls wait
// until `push` brings events (or 25 s pass, as the program does). As the
// program does, it hands the page a launch key in the address's fragment
// (`url`), trades it once at "/session" for the session key, and refuses
// (403) keyed paths without that key in X-Zivra-Key, noting it as a fault.
export class FakeServer {
  constructor(core) {
    this.core = core;
    this.requests = [];
    this.attachLoads = []; // "conv/seq" of each "/attach" that carried the key
    this.faults = [];
    this.sessionKey = newKey();
    this.queue = [];
    this.waiting = [];
    this.pollAnswer = null; // when set, every poll gets this text at once
  }

  async start(port = 0) {
    this.server = http.createServer((req, res) => this.route(req, res));
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', resolve);
    });
    // A test that fails half-way must not keep the runner alive.
    this.server.unref();
    this.port = this.server.address().port;
    this.origin = `http://127.0.0.1:${this.port}/`;
    this.launchKey = newKey();
    this.url = `${this.origin}#k=${this.launchKey}`;
    return this;
  }

  async stop() {
    for (const w of this.waiting.splice(0)) clearTimeout(w.timer);
    if (!this.server) return;
    const closed = new Promise((resolve) => this.server.close(resolve));
    this.server.closeAllConnections();
    await closed;
    this.server = null;
  }

  count(pathname) { return this.requests.filter((p) => p === pathname).length; }

  push(event, payload = []) {
    this.queue.push({ event, payload });
    const w = this.waiting.shift();
    if (w) { clearTimeout(w.timer); this.flush(w.res); }
  }

  flush(res) {
    const events = this.queue.splice(0);
    res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(events.length ? JSON.stringify(events) + '\n' : '[]');
  }

  route(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    this.requests.push(url.pathname);
    if (url.pathname === '/session') return this.session(req, res);
    if (['/rpc', '/poll', '/attach'].includes(url.pathname) && req.headers['x-zivra-key'] !== this.sessionKey) {
      this.faults.push(`${url.pathname} without the session key`);
      res.writeHead(403, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('{"ok":false,"error":"forbidden"}\n');
    }
    if (url.pathname === '/rpc') return this.rpc(req, res);
    if (url.pathname === '/poll') return this.poll(res);
    if (url.pathname === '/attach') return this.attach(url, res);
    this.pageFile(url.pathname, res);
  }

  // The launch key buys the session key once.
  session(req, res) {
    const fine = req.method === 'POST' && this.launchKey && req.headers['x-zivra-key'] === this.launchKey;
    if (!fine) {
      res.writeHead(403, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('{"ok":false,"error":"forbidden"}\n');
    }
    this.launchKey = '';
    res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify({ key: this.sessionKey }));
  }

  // The page folder served flat, as the program serves it: "/" is index.html,
  // a name with a separator is no file.
  pageFile(pathname, res) {
    const name = pathname === '/' ? 'index.html' : pathname.slice(1);
    const type = PAGE_TYPES[path.extname(name)];
    const file = path.join(PAGE_DIR, name);
    if (!type || name.includes('/') || name.includes('\\') || !fs.existsSync(file)) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('404 page not found\n');
    }
    res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(file));
  }

  rpc(req, res) {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', async () => {
      let request = null;
      try { request = JSON.parse(body); } catch { /* recorded below */ }
      const fine = req.method === 'POST' && /^application\/json/.test(req.headers['content-type'] || '') &&
        request && typeof request.method === 'string' && Array.isArray(request.args) &&
        request.args.every((a) => typeof a === 'string');
      if (!fine) {
        this.faults.push(`malformed call: ${req.method} ${req.headers['content-type']} ${body}`);
        res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' });
        return res.end(errText('bad request'));
      }
      const text = await this.core.answer(request.method, request.args);
      if (res.destroyed) return;
      res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(text);
    });
  }

  poll(res) {
    if (this.pollAnswer !== null) {
      res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' });
      return res.end(this.pollAnswer);
    }
    if (this.queue.length) return this.flush(res);
    const w = { res, timer: setTimeout(() => this.drop(w), 25000) };
    w.timer.unref();
    res.on('close', () => this.drop(w, false));
    this.waiting.push(w);
  }

  drop(w, answer = true) {
    const i = this.waiting.indexOf(w);
    if (i < 0) return;
    this.waiting.splice(i, 1);
    clearTimeout(w.timer);
    if (answer) this.flush(w.res);
  }

  attach(url, res) {
    this.attachLoads.push(`${url.searchParams.get('conv')}/${url.searchParams.get('seq')}`);
    const picture = this.core.pictures.get(`${url.searchParams.get('conv')}/${url.searchParams.get('seq')}`);
    if (!picture) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('нет файла\n');
    }
    res.writeHead(200, { 'Content-Type': 'image/svg+xml', 'Cache-Control': 'no-store' });
    res.end(picture);
  }
}

export const PICTURE = '<svg xmlns="http://www.w3.org/2000/svg" width="240" height="160">' +
  '<rect width="240" height="160" fill="#3a5f7d"/><circle cx="180" cy="50" r="24" fill="#f0c05a"/>' +
  '<path d="M0 160 L80 70 L140 130 L180 100 L240 160 Z" fill="#2d4a33"/></svg>';

export async function launch() {
  return chromium.launch({
    executablePath: process.env.ZIVRA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run'],
  });
}

const CLOCK_LEAD = 30 * 1000;

// Opens the page in a fresh phone-sized context. Every console error or
// uncaught exception fails the test at `close`, unless it matches `allow`.
export async function openPage(browser, { core = new FakeCore(), allow = [], init, clock, goto = true } = {}) {
  const server = await new FakeServer(core).start();
  const context = await browser.newContext({
    viewport: { width: 430, height: 900 },
    locale: 'ru-RU',
    // The same zone as this process, so times built here mean the same day there.
    timezoneId: Intl.DateTimeFormat().resolvedOptions().timeZone,
  });
  const page = await context.newPage();
  const errors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !allow.some((re) => re.test(msg.text()))) errors.push(msg.text());
  });
  page.on('pageerror', (err) => errors.push(String(err)));
  if (init) await page.addInitScript(init);
  // The page's clock starts a while before the time asked for and runs until
  // the test pauses it at that time or a little after: a slow start of the
  // browser on a busy machine must not carry it past that moment.
  if (clock) await page.clock.install({ ...clock, time: clock.time - CLOCK_LEAD });
  const opened = {
    page, core, server, context,
    async dispose() {
      live.delete(opened);
      await context.close();
      await server.stop();
    },
    async close() {
      await opened.dispose();
      assert.deepEqual(errors, [], 'the page logged errors');
      assert.deepEqual(server.faults, [], 'the page made malformed calls');
    },
  };
  live.add(opened);
  if (goto) await page.goto(server.url);
  return opened;
}

// Pages whose test failed before closing them; `closeLeftovers` ends them.
const live = new Set();

export async function closeLeftovers() {
  for (const opened of [...live]) await opened.dispose();
}

// Polls `check` until it returns a truthy value; the page works
// asynchronously, so every observation waits for it to settle.
export async function until(check, what = 'condition', limit = 10000) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export const visibleScreen = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('.screen')).filter((s) => getComputedStyle(s).display !== 'none').map((s) => s.id));

export const text = (page, selector) => page.locator(selector).innerText();

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name) });
}

// Signs the fake core in and loads the page straight onto the chat list.
export async function openSignedIn(browser, core, options = {}) {
  core.signIn(core.login || 'anna');
  const t = await openPage(browser, { core, ...options });
  await until(async () => (await visibleScreen(t.page))[0] === 'screen-chats', 'the chat list');
  await until(() => core.callsOf('phoneChats').length > 0, 'the chat list load');
  return t;
}
