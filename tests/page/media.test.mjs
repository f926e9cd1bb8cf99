// Pictures and files in a conversation (the viewer, file bubbles with their
// size and a save button on both sides, drop and paste with a confirmation)
// and reaching the server (an expired session, the server under
// "Дополнительно"), against the fake core.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, closeLeftovers, openPage, openSignedIn, FakeCore, chatView, msgView, okText, errText, until, visibleScreen,
  text, screenshot, PICTURE, MIN,
} from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await closeLeftovers(); await browser.close(); });

const CONV = 'd-boris';
const MB = 1024 * 1024;

async function inChat(core, options = {}) {
  core.chats = [chatView({ conv: CONV, login: 'boris', last: 'x' })];
  core.histories[CONV] ||= [];
  const t = await openSignedIn(browser, core, options);
  await t.page.click('#chat-list .row');
  await until(() => core.callsOf('phoneHistory').length, 'the history');
  return t;
}

// A save goes through the program's dialog, then saves the message it names.
function savesTo(core, target) {
  core.on('saveDialog', () => okText(target));
  core.on('saveAttachment', (args) => okText({ path: args[2] }));
}

test('file bubbles: the size in Russian units and "Сохранить…" for ours and theirs alike', async () => {
  const core = new FakeCore();
  const at = Date.now() - 10 * MIN;
  const sizes = [[512, '512 Б'], [1023, '1023 Б'], [1536, '1,5 КБ'], [1258291, '1,2 МБ'], [15 * MB, '15 МБ'],
    [3 * 1024 * MB, '3 ГБ']];
  core.histories[CONV] = sizes.map(([size], i) =>
    msgView({ seq: i + 1, mine: i % 2 === 1, kind: 'file', attach: 'f' + i, name: `f${i}.bin`, size, at: at + i }));
  // Still waiting for the server's number: nothing to save yet.
  core.histories[CONV].push(msgView({ seq: 0, mine: true, kind: 'file', attach: 'fw', name: 'wait.bin', size: 10,
    at: at + 20, cid: 'c1', unconfirmed: true }));
  const t = await inChat(core);
  const { page } = t;
  await until(async () => (await page.locator('.file-body').count()) === sizes.length + 1, 'the file bubbles');
  const lines = await page.$$eval('.file-body', (l) => l.map((b) => [
    b.querySelector('.file-name').textContent, b.querySelector('.file-size')?.textContent ?? '',
    Boolean(b.querySelector('.file-save'))]));
  assert.deepEqual(lines, [
    ...sizes.map(([, shown], i) => [`📄 f${i}.bin`, shown, true]),
    ['📄 wait.bin', '10 Б', false],
  ]);

  // Our own file saves as the peer's does, from the bubble and from the menu.
  savesTo(core, '/home/u/Загрузки/f1.bin');
  await page.click('.bubble.mine .file-save >> nth=0');
  await until(() => core.callsOf('saveAttachment').length === 1, 'the save');
  assert.deepEqual(core.callsOf('saveDialog').map((c) => c.args), [['f1.bin']]);
  assert.deepEqual(core.callsOf('saveAttachment')[0].args, [CONV, '2', '/home/u/Загрузки/f1.bin']);
  await until(async () => (await text(page, '#toast')) === 'Сохранено: /home/u/Загрузки/f1.bin', 'the toast');
  await page.click('.bubble.mine >> nth=0', { button: 'right' });
  assert.deepEqual(await page.$$eval('#sheet .sheet-item', (l) => l.map((n) => n.textContent)),
    ['Ответить', 'Сохранить…', 'Удалить у всех']);
  await screenshot(page, 'media-files-430.png');
  await t.close();
});

// A photo far larger than any window.
const LARGE = PICTURE.replace('width="240" height="160"', 'width="3000" height="2000" viewBox="0 0 240 160"');

test('the picture viewer: fitted to the window, saves, and closes on Escape or a click beside it', async () => {
  const core = new FakeCore();
  core.histories[CONV] = [
    msgView({ seq: 1, kind: 'image', attach: 'a1', name: 'закат.png', mime: 'image/png', at: Date.now() - MIN }),
    msgView({ seq: 2, mine: true, kind: 'image', attach: 'a2', name: 'моё.png', at: Date.now() }),
  ];
  core.pictures.set(`${CONV}/1`, LARGE);
  core.pictures.set(`${CONV}/2`, PICTURE);
  const t = await inChat(core);
  const { page } = t;
  await page.setViewportSize({ width: 1280, height: 800 });
  await until(() => page.evaluate(() => Array.from(document.querySelectorAll('#msgs img')).every((i) => i.complete &&
    i.naturalWidth > 0)), 'the pictures');

  await page.click('#msgs img >> nth=0');
  await until(() => page.evaluate(() => document.querySelector('#viewer img')?.naturalWidth > 0), 'the viewer picture');
  assert.equal(await text(page, '#viewer .viewer-name'), 'закат.png');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Сохранить…');
  const fit = await page.$eval('#viewer img', (img) => {
    const r = img.getBoundingClientRect();
    return { w: r.width, h: r.height, inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight };
  });
  assert.ok(fit.inside, 'the picture stays inside the window: ' + JSON.stringify(fit));
  assert.ok(fit.h > 600 && Math.abs(fit.w / fit.h - 1.5) < 0.01, 'as large as the window lets it be: ' + JSON.stringify(fit));
  await screenshot(page, 'media-viewer-1280.png');

  savesTo(core, '/home/u/закат.png');
  await page.click('#viewer .viewer-save');
  await until(() => core.callsOf('saveAttachment').length === 1, 'the save');
  assert.deepEqual(core.callsOf('saveAttachment')[0].args, [CONV, '1', '/home/u/закат.png']);

  // A click on the picture itself keeps it; Escape closes it and gives the keyboard back.
  await page.click('#viewer img');
  assert.equal(await page.locator('#viewer').count(), 1);
  await page.press('#viewer .viewer-save', 'Escape');
  assert.equal(await page.locator('#viewer').count(), 0);
  assert.equal(await visibleScreen(page).then((s) => s.includes('screen-chat')), true);

  // Our own picture opens too; a click beside it closes it.
  await page.setViewportSize({ width: 430, height: 900 });
  await page.click('#msgs img >> nth=1');
  await until(() => page.evaluate(() => document.querySelector('#viewer img')?.naturalWidth > 0), 'our picture');
  await screenshot(page, 'media-viewer-430.png');
  await page.mouse.click(10, 880);
  assert.equal(await page.locator('#viewer').count(), 0);
  await t.close();
});

// Drops `files` ([{name, type, bytes}]) on the conversation as a desktop would.
function drop(page, files) {
  return page.evaluate((list) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([new Uint8Array(f.bytes)], f.name, { type: f.type }));
    const target = document.querySelector('#msgs');
    for (const type of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
    }
  }, files);
}

test('drop and paste: the confirmation names the file and its size, and only "Отправить" sends it', async () => {
  const core = new FakeCore();
  const t = await inChat(core);
  const { page } = t;
  core.on('sendFile', (args) => {
    core.histories[CONV].push(msgView({ seq: 50 + core.callsOf('sendFile').length, mine: true, kind: 'file',
      attach: 'x', name: args[2], size: Buffer.from(args[3], 'base64').length, at: Date.now() }));
    return okText({ kind: 'file', seq: 50 });
  });
  const bytes = Array.from({ length: 1500 }, (_, i) => (i * 7) % 256);

  await drop(page, [{ name: 'отчёт.pdf', type: 'application/pdf', bytes }]);
  await until(async () => (await text(page, '#sheet-title')).length > 0, 'the question');
  assert.equal(await text(page, '#sheet-title'), 'Отправить «отчёт.pdf», 1,5 КБ?');
  assert.deepEqual(await page.$$eval('#sheet .sheet-item', (l) => l.map((n) => n.textContent)), ['Отправить', 'Отмена']);
  await page.click('#sheet .sheet-item >> text=Отмена');
  await drop(page, [{ name: 'отчёт.pdf', type: 'application/pdf', bytes }]);
  await page.click('#sheet .sheet-item >> text=Отправить');
  await until(() => core.callsOf('sendFile').length === 1, 'the send');
  const [conv, path, name, data] = core.callsOf('sendFile')[0].args;
  assert.deepEqual([conv, path, name], [CONV, '', 'отчёт.pdf']);
  assert.deepEqual(Array.from(Buffer.from(data, 'base64')), bytes);
  await until(async () => (await text(page, '#msgs')).includes('📄 отчёт.pdf'), 'the sent file in the history');

  // A pasted picture without a name gets one from its type; text pastes as text.
  await page.focus('#msg-text');
  await page.evaluate((b) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(b)], '', { type: 'image/png' }));
    document.querySelector('#msg-text').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true,
      cancelable: true }));
  }, bytes.slice(0, 100));
  await until(async () => (await text(page, '#sheet-title')) === 'Отправить «картинка.png», 100 Б?', 'the paste question');
  await screenshot(page, 'media-paste-confirm-430.png');
  await page.keyboard.press('Enter');
  await until(() => core.callsOf('sendFile').length === 2, 'the pasted picture sent');
  assert.equal(core.callsOf('sendFile')[1].args[2], 'картинка.png');

  // Two files are asked about once and go out in order; one too big is refused before any call.
  await drop(page, [{ name: 'a.txt', type: 'text/plain', bytes: [65] }, { name: 'b.txt', type: 'text/plain', bytes: [66, 66] }]);
  await until(async () => (await text(page, '#sheet-title')) === 'Отправить файлы: «a.txt», 1 Б; «b.txt», 2 Б?', 'two');
  await page.click('#sheet .sheet-item >> text=Отправить');
  await until(() => core.callsOf('sendFile').length === 4, 'both sent');
  assert.deepEqual(core.callsOf('sendFile').slice(2).map((c) => c.args[2]), ['a.txt', 'b.txt']);
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(41943041)], 'big.iso'));
    const target = document.querySelector('#msgs');
    target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await until(async () => (await text(page, '#toast')) === 'Не отправлено: «big.iso» больше 40 МБ', 'the refusal');
  assert.equal(core.callsOf('sendFile').length, 4);

  // A refusal from the program is said, as for a file picked from disk.
  core.on('sendFile', () => errText('файл больше 40 МБ'));
  await drop(page, [{ name: 'c.txt', type: 'text/plain', bytes: [67] }]);
  await page.click('#sheet .sheet-item >> text=Отправить');
  await until(async () => (await text(page, '#toast')) === 'Не отправлено: файл больше 40 МБ', 'the error');
  await t.close();
});

test('an expired session returns to sign-in with the login and the server kept', async () => {
  const core = new FakeCore();
  core.login = 'anna';
  core.on('appInfo', () => okText({ server: 'http://127.0.0.1:8787', state: core.state, vault: true, version: '0.2.6' }));
  const t = await inChat(core);
  const { page } = t;
  await page.fill('#msg-text', 'черновик');
  t.server.push('sessionExpired', {});
  await until(async () => (await visibleScreen(page))[0] === 'screen-auth', 'the sign-in page');
  await until(async () => (await text(page, '#auth-err')) === 'сессия истекла — войдите заново', 'the line');
  assert.equal(await page.inputValue('#auth-login'), 'anna');
  assert.equal(await page.inputValue('#auth-pass'), '');
  assert.equal(core.callsOf('logout').length, 1);
  // The vault's sign-in was at another server than the default: the next one goes there too.
  assert.equal(await page.inputValue('#auth-server'), 'https://zivra.test');
  assert.equal(await page.$eval('#auth-more', (d) => d.open), true);
  await screenshot(page, 'media-session-expired-430.png');
  await page.fill('#auth-pass', 'correct horse battery');
  // The program repeats it at each refusal still on its way: the form being filled stays as it is.
  t.server.push('sessionExpired', {});
  await until(() => t.server.queue.length === 0, 'the repeat delivered');
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(await page.inputValue('#auth-pass'), 'correct horse battery');
  assert.equal(core.callsOf('logout').length, 1);
  await page.press('#auth-pass', 'Enter');
  await until(async () => (await visibleScreen(page))[0] === 'screen-chats', 'the chat list again');
  assert.deepEqual(core.callsOf('quickLogin')[0].args, ['anna', 'correct horse battery', '', 'login', 'https://zivra.test']);
  await page.click('#chat-list .row');
  await until(async () => (await page.inputValue('#msg-text')) === 'черновик', 'the draft kept');
  await t.close();
});

test('"Дополнительно" holds the server: empty means the default, and the program judges what is typed', async () => {
  const core = new FakeCore();
  core.on('appInfo', () => okText({ server: 'http://127.0.0.1:8787', state: core.state, vault: false, version: '0.2.6' }));
  core.on('quickLogin', (args) => (args[4] && !/^https?:\/\//.test(args[4])
    ? errText('адрес сервера начинается с http:// или https://, например https://example.org')
    : okText({ login: args[0] })));
  const t = await openPage(browser, { core });
  const { page } = t;
  await until(async () => (await page.getAttribute('#auth-server', 'placeholder')) === 'http://127.0.0.1:8787', 'the default');
  assert.equal(await page.$eval('#auth-more', (d) => d.open), false);
  assert.equal(await page.isVisible('#auth-server'), false);
  await page.click('#auth-more summary');
  await page.fill('#auth-login', 'vera');
  await page.fill('#auth-pass', 'correct horse battery');
  await page.fill('#auth-server', '  chat.example.org ');
  await page.press('#auth-server', 'Enter');
  await until(async () => (await text(page, '#auth-err')).startsWith('адрес сервера'), 'the refusal');
  assert.equal(core.callsOf('quickLogin')[0].args[4], 'chat.example.org');
  await page.setViewportSize({ width: 1280, height: 800 });
  await screenshot(page, 'media-server-choice-1280.png');

  await page.fill('#auth-server', '');
  await page.click('#auth-go');
  await until(() => core.callsOf('quickLogin').length === 2, 'the second sign-in');
  assert.deepEqual(core.callsOf('quickLogin')[1].args, ['vera', 'correct horse battery', '', 'login']);
  await t.close();
});
