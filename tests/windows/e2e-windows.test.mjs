// The Windows program end to end: zivra.exe under Wine in browser mode and
// the Linux zivra, each signed in at the Linux dev server, send texts both
// ways, each page driven in a headless Chromium.
//
// The Windows copy finds its "browser" at the first Edge install place inside
// the Wine prefix: the stand-in program there records its arguments beside
// itself and stays alive until killed. Its --app= address is a file:// address
// of the program's forwarding page inside the prefix; the test reads it
// through the prefix's drive_c, as Chromium then does.
//
// Run by scripts/test-windows.sh, which builds the programs and sets
// WINEPREFIX, ZIVRA_WINE, ZIVRA_WINDOWS_PROGRAM and ZIVRA_WINDOWS_STAND_IN.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  startDevServer, ProgramCopy, endLeftovers, launchChromium, openCopyPage, visibleScreens, bubbles, settle,
  textOf, STEP_LIMIT,
} from '../page/e2e-support.mjs';

const PREFIX = process.env.WINEPREFIX;
const WINE = process.env.ZIVRA_WINE || 'wine';
const PROGRAM = process.env.ZIVRA_WINDOWS_PROGRAM;
const STAND_IN = process.env.ZIVRA_WINDOWS_STAND_IN;
const PASSWORD = 'korova-moloko-42';
const EDGE = path.join(PREFIX || '', 'drive_c', 'Program Files (x86)', 'Microsoft', 'Edge', 'Application', 'msedge.exe');
// Where the Windows copy also writes each balloon it shows (Wine shows none).
const BALLOONS = 'C:\\zivra-balloons.txt';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A Windows path (C:\...) or file:///C:/... address as the path inside the prefix.
function prefixPath(windowsPath) {
  const rest = windowsPath.replace(/^[Cc]:[\\/]/, '').split(/[\\/]/);
  return path.join(PREFIX, 'drive_c', ...rest);
}

// The roaming AppData folder of the prefix's user, where the Windows copy
// keeps its vault, log and launch pages.
function roamingFolder() {
  const users = path.join(PREFIX, 'drive_c', 'users');
  const user = fs.readdirSync(users).find((n) => fs.existsSync(path.join(users, n, 'AppData', 'Roaming')) &&
    n !== 'Public');
  assert.ok(user, `no user profile in ${users}`);
  return path.join(users, user, 'AppData', 'Roaming');
}

// zivra.exe under Wine, from its start to its end.
class WindowsCopy {
  static async start(attempts = 2) {
    const copy = new WindowsCopy();
    fs.rmSync(path.join(roamingFolder(), 'Zivra'), { recursive: true, force: true });
    fs.mkdirSync(path.dirname(EDGE), { recursive: true });
    fs.copyFileSync(STAND_IN, EDGE);
    fs.rmSync(copy.argsFile, { force: true });
    fs.rmSync(prefixPath(BALLOONS), { force: true });
    const env = { ...process.env, ZIVRA_NOTIFICATION_RECORD: BALLOONS };
    copy.child = spawn(WINE, [PROGRAM, '--window=browser'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    copy.child.stdout.setEncoding('utf8').on('data', (s) => { copy.out += s; });
    copy.child.stderr.setEncoding('utf8').on('data', (s) => { copy.out += s; });
    copy.exited = new Promise((resolve) => copy.child.on('close', (code) => { copy.code = code; resolve(code); }));
    try {
      await copy.waitForBrowser();
    } catch (e) {
      // Wine now and then fails a start outright while its server from the
      // steps before is still going away: the program never ran (nothing
      // written, no startup.log). That start alone is made again.
      const neverRan = copy.code !== undefined && copy.out === '' && !fs.existsSync(copy.logPath());
      if (attempts > 1 && neverRan) return WindowsCopy.start(attempts - 1);
      throw e;
    }
    return copy;
  }

  constructor() {
    this.name = 'windows';
    this.argsFile = `${EDGE}.args`;
    this.out = '';
    this.code = undefined;
  }

  // The stand-in's record: its process id and its arguments.
  standIn() {
    if (!fs.existsSync(this.argsFile)) return null;
    const lines = fs.readFileSync(this.argsFile, 'utf8').split('\n').slice(0, -1);
    return { pid: lines[0], args: lines.slice(1) };
  }

  async waitForBrowser() {
    // Wine's first start of a program takes a while; twice the usual step.
    const end = Date.now() + 2 * STEP_LIMIT;
    while (!fs.existsSync(this.argsFile)) {
      if (this.code !== undefined) throw new Error(`zivra.exe ended (code ${this.code}) without a browser:${this.report()}`);
      if (Date.now() > end) throw new Error(`zivra.exe started no browser:${this.report()}`);
      await sleep(50);
    }
    const first = this.standIn();
    this.standInPid = first.pid;
    this.browserArgs = first.args;
    const app = this.browserArgs.find((a) => a.startsWith('--app=')) || '';
    this.windowsAddress = app.slice('--app='.length);
    // What Chromium here opens: the same forwarding page, through drive_c.
    const file = decodeURIComponent(this.windowsAddress.replace(/^file:\/\/\//, ''));
    this.address = `file://${prefixPath(file)}`;
  }

  logPath() { return path.join(roamingFolder(), 'Zivra', 'startup.log'); }

  report() {
    const log = this.logPath();
    const logged = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '(no startup.log)\n';
    return `\n--- zivra.exe output ---\n${this.out}\n--- ${log} ---\n${logged}`;
  }

  // Ends the stand-in as a closed window would; the program ends with it.
  async closeWindow() {
    spawnSync(WINE, ['taskkill', '/F', '/PID', this.standInPid], { env: process.env, stdio: 'ignore' });
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve('late'), 2 * STEP_LIMIT); });
    const ended = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    return ended;
  }

  kill() {
    if (this.code === undefined) this.child.kill('SIGKILL');
  }
}

let browser;
let windows; // the views: { page, context, errors, copy }
let linux;
let windowsCopy;

before(async () => {
  assert.ok(PREFIX && PROGRAM && STAND_IN, 'run from scripts/test-windows.sh');
  await startDevServer();
  windowsCopy = await WindowsCopy.start();
  const linuxCopy = await ProgramCopy.start('linux');
  browser = await launchChromium();
  windows = await openCopyPage(browser, windowsCopy);
  linux = await openCopyPage(browser, linuxCopy);
});

after(async () => {
  for (const view of [windows, linux]) {
    if (view) await view.context.close().catch(() => {});
  }
  if (browser) await browser.close();
  if (windowsCopy) windowsCopy.kill();
  await endLeftovers();
});

async function register(view, login) {
  const { page } = view;
  // A first start: no vault file yet, and the line says so.
  await settle(() => textOf(page, '#auth-state'), 'Хранилище создастся при первом входе', `${login}'s state line`);
  await page.click('#auth-swap');
  await page.fill('#auth-login', login);
  await page.fill('#auth-pass', PASSWORD);
  await page.click('#auth-go');
  await settle(() => visibleScreens(page), ['screen-chats'], `${login}'s chat list`, 2 * STEP_LIMIT);
}

test('the Windows copy starts its browser in application mode with a forwarding page', () => {
  const { browserArgs, windowsAddress } = windowsCopy;
  assert.match(windowsAddress, /^file:\/\/\/C:\/users\/[^/]+\/AppData\/Roaming\/Zivra\/open-[0-9a-f]{16}\.html$/);
  assert.equal(browserArgs[0], `--app=${windowsAddress}`);
  assert.ok(!browserArgs.some((a) => a.includes('#k=') || a.includes('key=')), 'no key on the command line');
  assert.equal(browserArgs.length, 9);
  assert.deepEqual(browserArgs.slice(1, 3), ['--window-size=960,680', '--window-position=120,40']);
  // The profile is the machine's, never roaming with the user's folder.
  assert.match(browserArgs[3], /^--user-data-dir=C:\\users\\[^\\]+\\AppData\\Local\\Zivra\\browser/);
  assert.equal(browserArgs[8], '--class=zivra');
});

test('a Windows and a Linux user sign up and text each other both ways', async () => {
  await register(windows, 'wanda');
  await register(linux, 'linus');

  await windows.page.click('#new-chat');
  await windows.page.fill('#sheet .sheet-input', 'linus');
  await windows.page.click('#sheet .sheet-btn');
  await settle(() => visibleScreens(windows.page), ['screen-chat'], "wanda's conversation");
  await windows.page.fill('#msg-text', 'Привет из Windows!');
  await windows.page.press('#msg-text', 'Enter');
  await settle(() => textOf(windows.page, '#msgs .bubble .foot'), /^\d\d:\d\d ✓$/, "wanda's message accepted");

  await settle(async () => (await linux.page.$$('#chat-list .row')).length, 1, "linus's chat list", 2 * STEP_LIMIT);
  await linux.page.click('#chat-list .row');
  await settle(() => bubbles(linux.page), [{ mine: false, chip: /^⏱/, body: 'Привет из Windows!' }],
    'the Windows text at linus');

  await linux.page.fill('#msg-text', 'И тебе привет из Linux.');
  await linux.page.press('#msg-text', 'Enter');
  await settle(() => bubbles(windows.page), [
    // Our own copy expires with the peer's, so it shows the timer too.
    { mine: true, chip: /^⏱/, body: 'Привет из Windows!' },
    { mine: false, chip: /^⏱/, body: 'И тебе привет из Linux.' },
  ], 'the Linux answer at wanda', 2 * STEP_LIMIT);
});

// Another zivra.exe on the running copy's vault, named as given; resolves
// with its exit code.
function startAgain(args) {
  return new Promise((resolve) => {
    const child = spawn(WINE, [PROGRAM, '--window=browser', ...args], { env: process.env, stdio: 'ignore' });
    const timer = setTimeout(() => { child.kill('SIGKILL'); resolve('late'); }, 2 * STEP_LIMIT);
    child.on('close', (code) => { clearTimeout(timer); resolve(code); });
  });
}

test('a second start on the same vault, however its path is spelled, opens the page again in the running copy and ends with 0', async () => {
  // C:\users\<name>\AppData\Roaming\Zivra, from the launch page's address.
  const dataFolder = path.win32.dirname(decodeURIComponent(windowsCopy.windowsAddress.replace(/^file:\/\/\//, '')))
    .replaceAll('/', '\\');
  const starts = [[], [`--state=${dataFolder.toUpperCase()}\\STATE.BIN`]];
  for (const args of starts) {
    const before = windowsCopy.standIn().pid;
    assert.equal(await startAgain(args), 0, `the second start (${args}) did not end quietly:${windowsCopy.report()}`);
    // The running copy opened a new app window on a launch page of its own.
    await settle(() => windowsCopy.standIn().pid !== before, true, `a new window after the start with ${args}`);
    const again = windowsCopy.standIn().args;
    assert.match(again[0], /^--app=file:\/\/\/C:\/users\/.+\/open-[0-9a-f]{16}\.html$/);
    assert.notEqual(again[0], windowsCopy.browserArgs[0]);
    assert.equal(again[3], windowsCopy.browserArgs[3], 'the same browser profile');
  }
  const log = fs.readFileSync(windowsCopy.logPath(), 'utf8');
  assert.equal(log.match(/другая копия просит показать окно/g)?.length, 2, windowsCopy.report());
  assert.equal(windowsCopy.code, undefined, 'the first copy still runs');
});

test('a message while the Windows page is not focused shows a balloon naming the sender, never the text', async () => {
  await windows.page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await linux.page.fill('#msg-text', 'Это в уведомление не попадёт');
  await linux.page.press('#msg-text', 'Enter');
  const record = prefixPath(BALLOONS);
  const shown = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8') : '');
  await settle(shown, /^linus\tНовое сообщение\n$/, 'the balloon for linus', 2 * STEP_LIMIT);
  await windows.page.evaluate(() => window.dispatchEvent(new Event('focus')));
});

test('closing the Windows browser ends zivra.exe', async () => {
  const ended = await windowsCopy.closeWindow();
  assert.equal(ended, 0, `zivra.exe did not end by itself:${windowsCopy.report()}`);
});
