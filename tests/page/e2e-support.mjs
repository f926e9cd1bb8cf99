// End-to-end bench: the local messaging server at the program's default
// address, copies of the real program in browser mode, each with its own
// home, configuration and runtime folders and its own vault, and a headless
// Chromium (Debian's) that drives the page each copy serves.
//
// The program finds the browser on the search path; a stand-in named msedge
// (stand-in/msedge) comes first there. It records the arguments it was given,
// among them --app=ADDRESS, and stays alive until killed: killing it is how a
// test closes the window, and the program ends with it. ADDRESS is the
// file:// address of the program's launch page, which forwards to the page
// with a launch key in the fragment; Chromium then follows it as the real
// browser would.
//
// Every process started here is remembered and ended by `endLeftovers`, by
// its own id, so a failed test leaves nothing running.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '..', '..');
export const ARTIFACTS = path.join(ROOT, 'test-artifacts');
const STAND_IN_DIR = path.join(here, 'stand-in');

export const PROGRAM = process.env.ZIVRA_PROGRAM || path.join(ROOT, 'build', 'zivra');
export const DEVSERVER = process.env.ZIVRA_DEVSERVER || path.join(ROOT, 'build', 'zivra-devserver');
export const DEFAULT_SERVER = process.env.ZIVRA_DEFAULT_SERVER || 'http://127.0.0.1:8787';

// How long one step of a scenario may take before the test fails. Messages
// travel through the sync engine's 2-second poll and the page's long poll, so
// a few seconds is normal; this is the ceiling, not an expected time.
export const STEP_LIMIT = 20000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- Processes ----

const processes = new Set(); // child processes still running
const standIns = new Set(); // pid files of stand-in browsers that may still be alive
const folders = new Set(); // temporary folders to remove at the end

// Kills the stand-in that wrote `pidFile`, if it did and still runs.
function endStandIn(pidFile) {
  let pid;
  try {
    pid = Number(fs.readFileSync(pidFile, 'utf8'));
  } catch {
    return; // never started
  }
  try {
    if (pid > 0) process.kill(pid, 'SIGTERM');
  } catch {
    // already gone
  }
}

// Starts a child with its standard output and error collected in memory.
function startChild(file, args, env) {
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, out: '', done: false, code: null, signal: null };
  child.stdout.setEncoding('utf8').on('data', (s) => { run.out += s; });
  child.stderr.setEncoding('utf8').on('data', (s) => { run.out += s; });
  run.exited = new Promise((resolve) => {
    child.on('error', (err) => { run.out += `\n[${file}: ${err.message}]`; });
    child.on('close', (code, signal) => {
      Object.assign(run, { done: true, code, signal });
      processes.delete(run);
      resolve(run);
    });
  });
  processes.add(run);
  return run;
}

// The run once ended, or null when it is still running after `limit` ms.
async function waitExit(run, limit) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), limit); });
  try {
    return await Promise.race([run.exited, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Ends what this bench started and is still running: stand-ins first (each
// copy of the program then ends by itself), then every other child, asked
// politely and then killed, then the temporary folders.
export async function endLeftovers() {
  for (const pidFile of standIns) {
    endStandIn(pidFile);
    standIns.delete(pidFile);
  }
  for (const run of [...processes]) {
    // A copy of the program ends by itself once its browser is gone.
    if (run.endsWithBrowser && await waitExit(run, 3000)) continue;
    run.child.kill('SIGTERM');
    if (await waitExit(run, 3000)) continue;
    run.child.kill('SIGKILL');
    await run.exited;
  }
  for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });
  folders.clear();
}

// ---- The local messaging server ----

// Whether something already listens on the address; the dev server must own
// it, because the page's quick sign-in always goes to the default server.
function portTaken(host, port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(true));
    probe.listen(port, host, () => probe.close(() => resolve(false)));
  });
}

// Starts zivra-devserver exactly at the program's default server address,
// its database in a file of its own so that a restarted server (a test of
// the program losing its server) keeps every account and message.
let devServerDb = '';

export async function startDevServer() {
  if (!devServerDb) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zivra-e2e-server-'));
    folders.add(dir);
    devServerDb = path.join(dir, 'server.db');
  }
  const url = new URL(DEFAULT_SERVER);
  assert.equal(url.protocol, 'http:', `the default server ${DEFAULT_SERVER} is not a plain-HTTP local address`);
  const host = url.hostname;
  const port = Number(url.port || 80);
  if (await portTaken(host, port)) {
    throw new Error(`${host}:${port} is already in use. The end-to-end tests start their own ` +
      `messaging server there (the program's default server, ${DEFAULT_SERVER}); stop whatever ` +
      'listens on that port (for example a server left by scripts/run.sh) and run them again.');
  }
  // Cheap password hashing: the accounts here live for one run.
  const run = startChild(DEVSERVER, ['--listen', `${host}:${port}`, '--db', devServerDb, '--pbkdf2-iterations', '1000'],
    process.env);
  const end = Date.now() + STEP_LIMIT;
  while (!/listening on /.test(run.out)) {
    if (run.done) throw new Error(`zivra-devserver ended before serving (code ${run.code}):\n${run.out}`);
    if (Date.now() > end) throw new Error(`zivra-devserver did not start:\n${run.out}`);
    await sleep(25);
  }
  return run;
}

// Ends a server started by startDevServer and waits until it is gone.
export async function stopDevServer(run) {
  run.child.kill('SIGTERM');
  if (await waitExit(run, 5000)) return;
  run.child.kill('SIGKILL');
  await run.exited;
}

// ---- Copies of the program ----

const BROWSER_ARGS_FILE = 'browser-args';

function readStandInArgs(file) {
  const text = fs.readFileSync(file, 'utf8');
  return text.split('\0').slice(0, -1);
}

// One running copy of the program in browser mode, for one person.
export class ProgramCopy {
  // Starts the program with folders of its own and waits until it has started
  // the stand-in browser, whose recorded arguments give the page address.
  static async start(name) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), `zivra-e2e-${name}-`));
    folders.add(root);
    const copy = new ProgramCopy(name, root);
    for (const dir of [copy.home, copy.config, copy.runtime]) fs.mkdirSync(dir, { mode: 0o700 });
    const env = { ...process.env };
    // No desktop: dialogs go to standard error and the window is the browser.
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    Object.assign(env, {
      HOME: copy.home,
      XDG_CONFIG_HOME: copy.config,
      XDG_RUNTIME_DIR: copy.runtime,
      PATH: `${STAND_IN_DIR}${path.delimiter}${process.env.PATH || '/usr/bin:/bin'}`,
      ZIVRA_STANDIN_ARGS: copy.argsFile,
    });
    // Registered before the start: a copy that fails half-way may still have
    // started its stand-in.
    standIns.add(copy.pidFile);
    copy.env = env;
    copy.run = startChild(PROGRAM, ['--state', copy.state, '--window=browser'], env);
    copy.run.endsWithBrowser = true;
    await copy.waitForBrowser();
    return copy;
  }

  // Starts the program again on the same folders and vault, as the user does
  // after it was killed; the earlier run's stand-in is ended first.
  async startAgain() {
    endStandIn(this.pidFile);
    fs.rmSync(this.argsFile, { force: true });
    this.run = startChild(PROGRAM, ['--state', this.state, '--window=browser'], this.env);
    this.run.endsWithBrowser = true;
    await this.waitForBrowser();
  }

  // Kills the program at once, as a crash would, leaving its page open.
  async kill() {
    this.run.child.kill('SIGKILL');
    await this.run.exited;
  }

  constructor(name, root) {
    this.name = name;
    this.root = root;
    this.home = path.join(root, 'home');
    this.config = path.join(root, 'config');
    this.runtime = path.join(root, 'runtime');
    this.state = path.join(root, 'state.bin');
    this.argsFile = path.join(root, BROWSER_ARGS_FILE);
    this.pidFile = `${this.argsFile}.pid`;
  }

  async waitForBrowser() {
    const end = Date.now() + STEP_LIMIT;
    while (!fs.existsSync(this.argsFile)) {
      if (this.run.done) {
        throw new Error(`${this.name}: the program ended (code ${this.run.code}, signal ${this.run.signal}) ` +
          `without starting a browser:${this.report()}`);
      }
      if (Date.now() > end) throw new Error(`${this.name}: no browser was started:${this.report()}`);
      await sleep(25);
    }
    this.browserArgs = readStandInArgs(this.argsFile);
    const app = this.browserArgs.find((a) => a.startsWith('--app='));
    this.address = app ? app.slice('--app='.length) : '';
    // Read now: the page removes its launch page once it has started.
    this.launchPageMode = null;
    this.launchAddress = '';
    try {
      const file = this.address.replace(/^file:\/\//, '');
      this.launchPageMode = fs.statSync(file).mode & 0o777;
      this.launchAddress = /location\.replace\("([^"]*)"\)/.exec(fs.readFileSync(file, 'utf8'))?.[1] ?? '';
    } catch {
      // no such file: the test that looks at it says so
    }
  }

  // What the program wrote to its standard streams and its start-up log so
  // far, for failure reports.
  report() {
    const log = path.join(this.config, 'Zivra', 'startup.log');
    const logged = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '(no startup.log)\n';
    return `\n--- ${this.name}: program output ---\n${this.run.out}` +
      `\n--- ${this.name}: ${log} ---\n${logged}`;
  }

  // Closes the "window" by killing the stand-in and waits for the program to
  // end; returns its exit code (null with a signal when it did not end by itself).
  async closeWindow() {
    endStandIn(this.pidFile);
    standIns.delete(this.pidFile);
    const ended = await waitExit(this.run, STEP_LIMIT);
    if (!ended) {
      throw new Error(`${this.name}: the program kept running after its browser ended:${this.report()}`);
    }
    return { code: ended.code, signal: ended.signal };
  }
}

// ---- Browser and pages ----

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.ZIVRA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run'],
  });
}

export function newPhoneContext(browser) {
  return browser.newContext({
    viewport: { width: 430, height: 900 },
    locale: 'ru-RU',
    timezoneId: Intl.DateTimeFormat().resolvedOptions().timeZone,
  });
}

// Opens a copy's page in a phone-sized context of its own (or in `shared`,
// as windows of one browser profile share it). Console errors and uncaught
// exceptions are collected; `assertCleanConsoles` fails on them.
export async function openCopyPage(browser, copy, shared = null) {
  const context = shared || await newPhoneContext(browser);
  const page = await context.newPage();
  const errors = [];
  // The session key the page sends, for a test's own calls to the program.
  const view = { page, context, errors, copy, key: '' };
  page.on('request', (req) => {
    const key = req.headers()['x-zivra-key'];
    if (key && new URL(req.url()).pathname !== '/session') view.key = key;
  });
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(`${copy.name}: ${msg.text()}`); });
  page.on('pageerror', (err) => errors.push(`${copy.name}: ${err}`));
  await page.goto(copy.address);
  // The launch page forwards at once; the page takes the key out of its
  // address and trades it for the session key.
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/, { timeout: STEP_LIMIT });
  await page.waitForLoadState('load');
  // A page that reloads loses this mark; events must arrive without reloads.
  await page.evaluate(() => { window.e2eLoaded = true; });
  return view;
}

export function assertCleanConsoles(...views) {
  const errors = views.flatMap((v) => v.errors.splice(0));
  assert.deepEqual(errors, [], 'a page logged errors');
}

export async function assertNotReloaded(view) {
  assert.equal(await view.page.evaluate(() => window.e2eLoaded === true), true,
    `${view.copy.name}'s page was reloaded`);
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name) });
}

// ---- Observing the page ----

export const visibleScreens = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('.screen'))
    .filter((s) => getComputedStyle(s).display !== 'none').map((s) => s.id));

export const chatRows = (page) => page.$$eval('#chat-list .row', (list) => list.map((r) => ({
  name: r.querySelector('.row-name').textContent,
  last: r.querySelector('.row-last').textContent,
  badge: r.querySelector('.badge')?.textContent ?? null,
  chip: r.querySelector('.chip')?.textContent ?? null,
})));

export const bubbles = (page) => page.$$eval('#msgs .bubble', (list) => list.map((b) => ({
  mine: b.classList.contains('mine'),
  chip: b.querySelector('.chip')?.textContent ?? null,
  body: b.querySelector('.body').textContent,
})));

// True when `value` fits `want`: a RegExp in `want` tests a string, arrays
// and objects fit member by member, anything else must be equal.
function fits(value, want) {
  if (want instanceof RegExp) return typeof value === 'string' && want.test(value);
  if (Array.isArray(want)) {
    return Array.isArray(value) && value.length === want.length && want.every((w, i) => fits(value[i], w));
  }
  if (want && typeof want === 'object') {
    return value !== null && typeof value === 'object' &&
      Object.keys(want).length === Object.keys(value).length &&
      Object.keys(want).every((k) => fits(value[k], want[k]));
  }
  return Object.is(value, want);
}

// Polls `look` until what it returns fits `want`; on time-out fails with the
// last value seen beside the wanted one.
export async function settle(look, want, what, limit = STEP_LIMIT) {
  const end = Date.now() + limit;
  let value;
  for (;;) {
    value = await look();
    if (fits(value, want)) return value;
    if (Date.now() > end) break;
    await sleep(50);
  }
  const show = (v) => JSON.stringify(v, (k, x) => (x instanceof RegExp ? String(x) : x), 2);
  assert.fail(`timed out waiting for ${what}\nlast seen: ${show(value)}\nwanted:    ${show(want)}`);
}

export const textOf = (page, selector) => page.locator(selector).innerText();

// People for a story of their own: the dev server, one program copy each
// and their pages in one Chromium. `end` closes what was opened, copies
// added later (push their views to `views`) included.
export async function openPeople(...names) {
  await startDevServer();
  const copies = await Promise.all(names.map((name) => ProgramCopy.start(name)));
  const browser = await launchChromium();
  const views = [];
  for (const copy of copies) views.push(await openCopyPage(browser, copy));
  return {
    browser,
    views,
    async end() {
      for (const view of views) await view.context.close().catch(() => {});
      await browser.close();
      await endLeftovers();
    },
  };
}

// A new account through the sign-in screen's register mode, up to the
// chat list.
export async function registerAccount(view, login, password) {
  const { page } = view;
  await page.click('#auth-swap');
  await page.fill('#auth-login', login);
  await page.fill('#auth-pass', password);
  await page.click('#auth-go');
  await settle(() => visibleScreens(page), ['screen-chats'], `${login}'s chat list`);
}

// The steps of one story: after a failed one the rest would start from the
// wrong place, so they are skipped. A failure carries what each program
// said and logged, the first thing to read. `views` answers the views of
// the moment.
export function storySteps(views) {
  let broken = false;
  return (fn) => async (t) => {
    if (broken) {
      t.skip('an earlier step failed');
      return;
    }
    try {
      await fn();
    } catch (err) {
      broken = true;
      const notes = views().filter(Boolean).map((view) => view.copy.report()).join('');
      if (err && typeof err === 'object') err.stack = `${err.stack}${notes}`;
      throw err;
    }
  };
}
