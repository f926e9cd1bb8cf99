import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, closeLeftovers, openSignedIn, FakeCore, chatView, msgView, okText, errText, until, visibleScreen, text,
  screenshot, PICTURE, MIN, HOUR, DAY,
} from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await closeLeftovers(); await browser.close(); });

const CONV = 'conv/1 ?&';

// Opens the conversation with `peer` from the chat list.
async function inChat(core, options = {}) {
  core.chats = [chatView({ conv: CONV, login: 'boris', last: 'x' })];
  core.histories[CONV] ||= [];
  const t = await openSignedIn(browser, core, options);
  await t.page.click('#chat-list .row');
  await until(() => core.callsOf('phoneHistory').length, 'the history');
  await until(() => t.page.evaluate(() => document.activeElement.id === 'msg-text'), 'focus in the composer');
  return t;
}

const bubbles = (page) => page.$$eval('#msgs > *', (list) => list.map((n) => (n.classList.contains('day')
  ? ['day', n.textContent]
  : [n.classList.contains('mine') ? 'mine' : 'theirs',
    ...Array.from(n.children).map((c) => (c.querySelector('img') ? 'img:' + c.querySelector('img').getAttribute('src') : c.textContent))])));

test('history: day labels, bubble bodies, chips, footers and picture fallback', async () => {
  const core = new FakeCore();
  const may5 = new Date(2024, 4, 5, 9, 30).getTime();
  const may6 = new Date(2024, 4, 6, 0, 10).getTime();
  const soon = Date.now() + 90 * MIN;
  core.histories[CONV] = [
    msgView({ seq: 1, body: 'Привет!\nКак ты?', at: may5 }),
    msgView({ seq: 2, mine: true, body: 'Отлично', at: may5 + HOUR, expires_at: soon }),
    msgView({ seq: 3, kind: 'image', attach: 'a3', mime: 'image/png', at: may6 }),
    msgView({ seq: 4, kind: 'image', attach: 'gone', at: may6 + MIN }),
    msgView({ seq: 5, mine: true, kind: 'file', name: 'отчёт.pdf', at: may6 + 2 * MIN }),
    msgView({ seq: 6, kind: 'file', at: may6 + 3 * MIN }),
    msgView({ seq: 7, kind: 'voice', at: may6 + 4 * MIN }),
    msgView({ seq: 8, kind: 'image', body: 'img', deleted: true, at: may6 + 5 * MIN }),
    msgView({ seq: 9, kind: 'image', at: may6 + 6 * MIN }),
  ];
  // The fake server has the picture of seq 3 only; seq 4 answers 404 "нет файла".
  core.pictures.set(`${CONV}/3`, PICTURE);
  const t = await inChat(core, { allow: [/status of 404/] });
  await until(async () => (await text(t.page, '#msgs')).includes('📷 Фотография'), 'the picture fallback');
  await until(() => t.page.evaluate(() => document.querySelector('#msgs img').complete), 'the picture');

  const pic = '/attach?conv=' + encodeURIComponent(CONV) + '&seq=';
  assert.deepEqual(await bubbles(t.page), [
    ['day', '5 МАЯ'],
    ['theirs', 'Привет!\nКак ты?', '09:30'],
    ['mine', '⏱ 1ч', 'Отлично', '10:30 ✓✓'],
    ['day', '6 МАЯ'],
    ['theirs', 'img:' + pic + '3', '00:10'],
    ['theirs', '📷 Фотография', '00:11'],
    ['mine', '📄 отчёт.pdf', '00:12 ✓✓'],
    ['theirs', '📄 файл', '00:13'],
    ['theirs', '🎤 Голосовое сообщение', '00:14'],
    ['theirs', 'Сообщение удалено', '00:15'],
    ['theirs', '', '00:16'],
  ]);
  assert.equal(await t.page.$eval('#msgs img', (img) => img.alt), 'фотография');
  assert.ok(await t.page.$eval('#msgs img', (img) => img.naturalWidth > 0), 'the picture loaded');
  assert.ok(await t.page.$eval('#msgs img', (img) => img.getBoundingClientRect().width <= 200));
  const deleted = await t.page.$eval('.body.deleted', (n) => getComputedStyle(n).fontStyle);
  assert.equal(deleted, 'italic');
  const sides = await t.page.$$eval('#msgs .bubble', (l) => l.slice(0, 2).map((b) => getComputedStyle(b).alignSelf));
  assert.deepEqual(sides, ['flex-start', 'flex-end']);
  await t.close();
});

test('conversation screenshot', async () => {
  const core = new FakeCore();
  const now = Date.now();
  const yesterday = now - DAY;
  core.ttls[CONV] = 3600;
  core.histories[CONV] = [
    msgView({ seq: 1, body: 'Привет! Ты уже дома?', at: yesterday }),
    msgView({ seq: 2, mine: true, body: 'Да, только что пришёл.\nСкинь фото с поездки', at: yesterday + MIN }),
    msgView({ seq: 3, kind: 'image', attach: 'a3', at: now - 2 * HOUR, expires_at: now + 58 * MIN }),
    msgView({ seq: 4, mine: true, body: 'Красота!', at: now - HOUR, expires_at: now + HOUR + MIN }),
    msgView({ seq: 5, kind: 'file', name: 'маршрут.gpx', at: now - 30 * MIN }),
    msgView({ seq: 6, mine: true, body: 'старое', deleted: true, at: now - 10 * MIN }),
  ];
  core.pictures.set(`${CONV}/3`, PICTURE);
  const t = await inChat(core);
  await until(() => t.page.evaluate(() => { const i = document.querySelector('#msgs img'); return i && i.complete && i.naturalWidth > 0; }), 'the picture');
  await t.page.fill('#msg-text', 'Сейчас пришлю ещё');
  await screenshot(t.page, 'conversation.png');
  await t.close();
});

test('time-to-live sheet: five items, one check mark, choosing sets and rereads', async () => {
  const core = new FakeCore();
  core.ttls[CONV] = 0;
  const t = await inChat(core);
  const { page } = t;
  const items = () => page.$$eval('#sheet .sheet-item', (l) => l.map((n) => n.textContent));
  const ttlButton = () => page.evaluate(() => [document.getElementById('btn-ttl').textContent,
    getComputedStyle(document.getElementById('btn-ttl')).color,
    getComputedStyle(document.getElementById('hdr-ttl')).color]);
  const MUTED = 'rgb(124, 130, 138)';
  const ACCENT = 'rgb(226, 104, 60)';

  const [label, color, header] = await ttlButton();
  assert.equal(label, '⏱24ч');
  assert.equal(color, MUTED);
  assert.notEqual(header, ACCENT);

  await page.click('#hdr-ttl');
  assert.equal(await text(page, '#sheet-title'), 'Срок хранения сообщений');
  assert.deepEqual(await items(), ['Хранить 1ч', 'Хранить 24ч', 'Хранить 7д', 'Хранить ∞', '✓ Хранить 24ч']);
  await screenshot(page, 'ttl-sheet.png');

  const histories = core.callsOf('phoneHistory').length;
  await page.click('#sheet .sheet-item >> nth=3');
  await until(() => core.callsOf('phoneHistory').length > histories, 'the history reload');
  assert.deepEqual(core.callsOf('phoneSetTTL').map((c) => c.args), [[CONV, '-1']]);
  assert.deepEqual(core.callsOf('phoneTTL').map((c) => c.args), [[CONV], [CONV]]);
  await until(async () => (await ttlButton())[0] === '∞∞', 'the new label');
  assert.deepEqual((await ttlButton()).slice(1), [ACCENT, ACCENT]);

  await page.click('#btn-ttl');
  assert.deepEqual(await items(), ['Хранить 1ч', 'Хранить 24ч', 'Хранить 7д', '✓ Хранить ∞', 'Хранить 24ч']);
  core.on('phoneSetTTL', () => errText('чат не найден'));
  await page.click('#sheet .sheet-item >> nth=1');
  await until(async () => (await text(page, '#toast')) === 'чат не найден', 'the failure toast');
  await t.close();
});

test('composer: Enter sends the trimmed text, Shift+Enter breaks the line, blanks send nothing', async () => {
  const core = new FakeCore();
  const t = await inChat(core);
  const { page } = t;
  const shown = () => page.evaluate(() => [!document.getElementById('btn-mic').hidden, !document.getElementById('btn-send').hidden]);
  const height = () => page.$eval('#msg-text', (n) => n.getBoundingClientRect().height);

  assert.deepEqual(await shown(), [true, false]);
  const oneRow = await height();
  await page.type('#msg-text', '   ');
  await page.press('#msg-text', 'Enter');
  assert.deepEqual(await shown(), [true, false], 'blank text keeps the microphone');

  await page.fill('#msg-text', '');
  await page.type('#msg-text', '  первая');
  assert.deepEqual(await shown(), [false, true]);
  await page.press('#msg-text', 'Shift+Enter');
  await page.type('#msg-text', 'вторая  ');
  assert.equal(await page.inputValue('#msg-text'), '  первая\nвторая  ');
  assert.ok((await height()) > oneRow, 'the field grows with its text');
  assert.equal(core.callsOf('send').length, 0);

  await page.press('#msg-text', 'Enter');
  await until(() => core.callsOf('send').length, 'send');
  assert.deepEqual(core.callsOf('send')[0].args, [CONV, 'первая\nвторая']);
  assert.equal(await page.inputValue('#msg-text'), '');
  assert.deepEqual(await shown(), [true, false]);
  assert.equal(await height(), oneRow);
  await until(async () => (await text(page, '#msgs')).includes('первая\nвторая'), 'the sent message');

  await page.fill('#msg-text', 'a\nb\nc\nd\ne\nf\ng\nh\ni');
  assert.equal(await height(), 110, 'the field stops growing at 110 px');
  await page.click('#btn-send');
  await until(() => core.callsOf('send').length === 2, 'send by button');
  await t.close();
});

test('failed sends toast with a prefix and do not restore the text; microphone and file button', async () => {
  const core = new FakeCore();
  const t = await inChat(core);
  const { page } = t;
  core.on('send', () => errText('сервер недоступен'));
  await page.fill('#msg-text', 'привет');
  await page.press('#msg-text', 'Enter');
  await until(async () => (await text(page, '#toast')) !== '', 'the toast');
  assert.equal(await text(page, '#toast'), 'Не отправлено: сервер недоступен');
  assert.equal(await page.inputValue('#msg-text'), '');

  await page.click('#btn-mic');
  assert.equal(await text(page, '#toast'), 'Голосовые — в приложении на телефоне');

  // An empty path from the picker means nothing was chosen.
  await page.click('#btn-attach');
  await until(() => core.callsOf('pickFile').length, 'pickFile');
  core.on('pickFile', () => okText('/home/u/фото.jpg'));
  core.on('sendFile', () => errText('файл слишком большой'));
  await page.click('#btn-attach');
  await until(async () => (await text(page, '#toast')).startsWith('Не отправлено'), 'the toast');
  assert.equal(await text(page, '#toast'), 'Не отправлено: файл слишком большой');
  assert.deepEqual(core.callsOf('sendFile').map((c) => c.args), [[CONV, '/home/u/фото.jpg']]);
  await t.close();
});

test('chat menu clears the conversation; back returns to the list', async () => {
  const core = new FakeCore();
  core.histories[CONV] = [msgView({ seq: 1, body: 'раз', at: Date.now() })];
  const t = await inChat(core);
  const { page } = t;
  await until(async () => (await text(page, '#msgs')).includes('раз'), 'the message');
  await page.click('#chat-more');
  assert.equal(await text(page, '#sheet-title'), 'Чат');
  assert.deepEqual(await page.$$eval('#sheet .sheet-item', (l) => l.map((n) => [n.textContent, n.classList.contains('danger')])),
    [['Обновить', false], ['Очистить переписку', true]]);
  await page.click('text=Очистить переписку');
  await until(async () => (await text(page, '#msgs')) === '', 'the cleared history');
  assert.deepEqual(core.callsOf('clearChat').map((c) => c.args), [[CONV]]);

  await page.click('#back');
  await until(async () => (await visibleScreen(page))[0] === 'screen-chats', 'the list');
  await t.close();
});
