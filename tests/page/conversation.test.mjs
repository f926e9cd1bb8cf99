import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, closeLeftovers, openPage, openSignedIn, FakeCore, chatView, msgView, syncEvent, okText, errText, until, visibleScreen, text,
  screenshot, PICTURE, MIN, HOUR, DAY,
} from './harness.mjs';
import { dayLabel } from '../../page/format.mjs';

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

const bubbles = (page) => page.$$eval('#msgs > *', (list) => list.map((n) => (['day', 'notice'].some((c) => n.classList.contains(c))
  ? [n.className, n.textContent]
  : [n.classList.contains('mine') ? 'mine' : 'theirs',
    ...Array.from(n.children).map((c) => (c.querySelector('img') ? 'img' : c.textContent))])));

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
    msgView({ seq: 10, kind: 'notice', body: 'не удалось расшифровать сообщение от @boris', at: may6 + 7 * MIN }),
  ];
  // The fake server has the picture of seq 3 only; seq 4 answers 404 "нет файла".
  core.pictures.set(`${CONV}/3`, PICTURE);
  const t = await inChat(core, { allow: [/status of 404/] });
  await until(async () => (await text(t.page, '#msgs')).includes('📷 Фотография'), 'the picture fallback');
  await until(() => t.page.evaluate(() => document.querySelector('#msgs img').complete), 'the picture');

  assert.deepEqual(await bubbles(t.page), [
    ['day', '5 МАЯ'],
    ['theirs', 'Привет!\nКак ты?', '09:30'],
    ['mine', '⏱ 1 ч', 'Отлично', '10:30 ✓'],
    ['day', '6 МАЯ'],
    ['theirs', 'img', '00:10'],
    ['theirs', '📷 Фотография', '00:11'],
    ['mine', '📄 отчёт.pdf', '00:12 ✓'],
    ['theirs', '📄 файл', '00:13'],
    ['theirs', '🎤 Голосовое сообщение', '00:14'],
    ['theirs', 'Сообщение удалено', '00:15'],
    ['theirs', '', '00:16'],
    // The program's own word in the chat: a line of its own, no bubble, no time.
    ['notice', 'не удалось расшифровать сообщение от @boris'],
  ]);
  // Both pictures were asked for with the key; only seq 3's came, as a blob: address.
  assert.deepEqual(t.server.attachLoads.sort(), [`${CONV}/3`, `${CONV}/4`]);
  assert.match(await t.page.$eval('#msgs img', (img) => img.getAttribute('src')), /^blob:http:\/\/127\.0\.0\.1:\d+\//);
  assert.equal(await t.page.$eval('#msgs .notice', (n) => getComputedStyle(n).alignSelf), 'center');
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

test('time-to-live: each choice once, the current one marked, the label shown once', async () => {
  const core = new FakeCore();
  core.ttls[CONV] = 0;
  const t = await inChat(core);
  const { page } = t;
  const items = () => page.$$eval('#sheet .sheet-item', (l) => l.map((n) => n.textContent));
  const ttlButton = () => page.evaluate(() => [document.getElementById('btn-ttl').textContent,
    getComputedStyle(document.getElementById('btn-ttl')).color,
    getComputedStyle(document.getElementById('hdr-ttl')).color]);
  const MUTED = 'rgb(158, 164, 172)';
  const ACCENT = 'rgb(226, 104, 60)';

  const [label, color, header] = await ttlButton();
  assert.equal(label, '⏱1 д');
  assert.equal(color, MUTED);
  assert.notEqual(header, ACCENT);

  await page.click('#hdr-ttl');
  assert.equal(await text(page, '#sheet-title'), 'Срок хранения сообщений');
  // The server's default (0) is a day: marked there, not listed twice.
  assert.deepEqual(await items(), ['30 с', '5 мин', '1 ч', '✓ 1 д', '1 нед', 'выкл.']);
  await screenshot(page, 'ttl-sheet.png');

  const histories = core.callsOf('phoneHistory').length;
  await page.click('#sheet .sheet-item >> nth=5');
  await until(() => core.callsOf('phoneHistory').length > histories, 'the history reload');
  assert.deepEqual(core.callsOf('phoneSetTTL').map((c) => c.args), [[CONV, '-1']]);
  assert.deepEqual(core.callsOf('phoneTTL').map((c) => c.args), [[CONV], [CONV]]);
  await until(async () => (await ttlButton())[0] === '⏱выкл.', 'the new label');
  assert.deepEqual((await ttlButton()).slice(1), [ACCENT, ACCENT]);

  await page.click('#btn-ttl');
  assert.deepEqual(await items(), ['30 с', '5 мин', '1 ч', '1 д', '1 нед', '✓ выкл.']);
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
  const [conv, sent, cid] = core.callsOf('send')[0].args;
  assert.deepEqual([conv, sent], [CONV, 'первая\nвторая']);
  assert.match(cid, /^[0-9a-f]{32}$/);
  assert.equal(await page.inputValue('#msg-text'), '');
  assert.deepEqual(await shown(), [true, false]);
  assert.equal(await height(), oneRow);
  await until(async () => (await text(page, '#msgs')).includes('первая\nвторая'), 'the sent message');

  await page.fill('#msg-text', 'a\nb\nc\nd\ne\nf\ng\nh\ni');
  assert.equal(await height(), 110, 'the field stops growing at 110 px');
  await page.click('#btn-send');
  await until(() => core.callsOf('send').length === 2, 'send by button');
  assert.notEqual(core.callsOf('send')[1].args[2], cid, 'every text has an id of its own');
  await t.close();
});

test('a failed send puts the text back, or keeps it in a bubble with "Повторить"; microphone and file button', async () => {
  const core = new FakeCore();
  const t = await inChat(core);
  const { page } = t;
  core.on('send', () => errText('нет связи с сервером: сервер не отвечает'));
  await page.fill('#msg-text', '  привет\nкак ты ');
  await page.press('#msg-text', 'Enter');
  await until(async () => (await text(page, '#toast')) !== '', 'the toast');
  assert.equal(await text(page, '#toast'), 'Не отправлено: нет связи с сервером: сервер не отвечает');
  await until(async () => (await page.inputValue('#msg-text')) === '  привет\nкак ты ', 'the text back in the composer');
  assert.ok(await page.locator('#btn-send').isVisible());
  assert.equal(await page.locator('#msgs .bubble').count(), 0);
  await screenshot(page, 'send-failed.png');

  // Typed on meanwhile: the failed text waits in its own bubble instead.
  let fail;
  core.on('send', () => new Promise((resolve) => { fail = () => resolve(errText('сервер не ответил вовремя')); }));
  await page.press('#msg-text', 'Enter');
  await until(() => fail, 'the held send');
  assert.equal(await page.inputValue('#msg-text'), '', 'emptied while the text is shown on its way');
  assert.deepEqual(await bubbles(page), [['mine', 'привет\nкак ты', 'отправляется…']]);
  await page.type('#msg-text', 'новое');
  fail();
  await until(async () => (await page.locator('.bubble.failed').count()) === 1, 'the failed bubble');
  assert.equal(await page.inputValue('#msg-text'), 'новое');
  assert.deepEqual(await bubbles(page), [['mine', 'привет\nкак ты', 'не отправленоПовторитьУбрать']]);
  await screenshot(page, 'send-pending-retry.png');
  delete core.handlers.send;
  await page.click('text=Повторить');
  await until(async () => /^\d\d:\d\d ✓$/.test(await text(page, '#msgs .bubble .foot')), 'the text sent');
  assert.equal(await page.locator('#msgs .bubble').count(), 1);
  const sends = core.callsOf('send');
  assert.deepEqual(sends.at(-1).args, sends.at(-2).args, 'sent again under the same id');
  assert.deepEqual(sends.at(-1).args.slice(0, 2), [CONV, 'привет\nкак ты']);
  assert.equal(await page.inputValue('#msg-text'), 'новое');

  await page.fill('#msg-text', '');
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

test('a send whose answer was lost waits as "ожидает отправки" and "Повторить" confirms it once', async () => {
  const core = new FakeCore();
  const t = await inChat(core);
  const { page } = t;
  // The program kept the text as unconfirmed: the request left, no answer came.
  core.on('send', (args) => {
    const list = (core.histories[args[0]] ||= []);
    list.push(msgView({ seq: 0, mine: true, body: args[1], at: Date.now(), cid: args[2], unconfirmed: true }));
    return errText('нет связи с сервером: соединение прервано');
  });
  await page.fill('#msg-text', 'дошло ли?');
  await page.press('#msg-text', 'Enter');
  await until(async () => (await text(page, '#msgs')).includes('ожидает отправки'), 'the waiting message');
  assert.deepEqual((await bubbles(page)).filter((b) => b[0] !== 'day'), [['mine', 'дошло ли?', 'ожидает отправкиПовторить']]);
  assert.equal(await text(page, '#toast'), '', 'it waits in the outbox: nothing to report');
  assert.equal(await page.inputValue('#msg-text'), '', 'not put back: it may have arrived');
  await screenshot(page, 'send-unconfirmed.png');

  delete core.handlers.send;
  await page.click('text=Повторить');
  await until(async () => /^\d\d:\d\d ✓$/.test(await text(page, '#msgs .bubble .foot')), 'the text confirmed');
  assert.equal(await page.locator('#msgs .bubble').count(), 1);
  const cid = core.callsOf('send')[0].args[2];
  assert.deepEqual(core.callsOf('resend').map((c) => c.args), [[CONV, cid]]);
  await t.close();
});

test('clearing asks first: cancel keeps the chat, confirming clears it', async () => {
  const core = new FakeCore();
  core.histories[CONV] = [msgView({ seq: 1, body: 'раз', at: Date.now() })];
  const t = await inChat(core);
  const { page } = t;
  await until(async () => (await text(page, '#msgs')).includes('раз'), 'the message');
  await page.click('#chat-more');
  assert.equal(await text(page, '#sheet-title'), 'Чат');
  assert.deepEqual(await page.$$eval('#sheet .sheet-item', (l) => l.map((n) => [n.textContent, n.classList.contains('danger')])),
    [['Обновить', false], ['Код безопасности', false], ['Очистить переписку', true]]);
  await page.click('text=Очистить переписку');
  assert.equal(await text(page, '#sheet-title'), 'Очистить переписку? Сообщения исчезнут и у вас, и у собеседника.');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Отмена', 'the way back is focused');
  await screenshot(page, 'clear-confirm.png');
  await page.click('#sheet .sheet-item >> text=Отмена');
  await page.click('#chat-more');
  await page.click('text=Очистить переписку');
  await page.keyboard.press('Escape');
  assert.ok(!(await page.locator('#sheet-back').isVisible()), 'Escape cancels too');
  assert.equal(core.callsOf('clearChat').length, 0);
  assert.ok((await text(page, '#msgs')).includes('раз'));

  await page.click('#chat-more');
  await page.click('text=Очистить переписку');
  await page.click('text=Очистить у обоих');
  await until(async () => (await text(page, '#msgs')) === 'Сообщений пока нет — напишите первым.', 'the empty conversation');
  assert.deepEqual(core.callsOf('clearChat').map((c) => c.args), [[CONV]]);

  await page.click('#back');
  await until(async () => (await visibleScreen(page))[0] === 'screen-chats', 'the list');
  await t.close();
});

test('message menu: delete an own message for all by mouse or keyboard, copy any text', async () => {
  const core = new FakeCore();
  const at = Date.now();
  core.histories[CONV] = [
    msgView({ seq: 1, body: 'от Бориса', at }),
    msgView({ seq: 2, mine: true, body: 'моё первое', at }),
    msgView({ seq: 3, mine: true, body: 'моё второе', at }),
    msgView({ seq: 4, mine: true, kind: 'file', name: 'a.pdf', at }),
  ];
  const t = await inChat(core);
  const { page, context } = t;
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const bubble = (n) => page.locator('#msgs .bubble').nth(n);
  const items = () => page.$$eval('#sheet .sheet-item', (l) => l.map((n) => n.textContent));
  await until(async () => (await page.locator('#msgs .bubble').count()) === 4, 'the history');

  await bubble(0).click({ button: 'right' });
  assert.deepEqual(await items(), ['Ответить', 'Копировать текст'], "the peer's message cannot be deleted");
  await page.click('text=Копировать текст');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'от Бориса');
  assert.equal(await text(page, '#toast'), 'Текст скопирован');

  await bubble(3).click({ button: 'right' });
  assert.deepEqual(await items(), ['Ответить', 'Удалить у всех'], 'a file has no text to copy');
  await page.keyboard.press('Escape');

  await bubble(1).click({ button: 'right' });
  assert.deepEqual(await items(), ['Ответить', 'Изменить', 'Копировать текст', 'Удалить у всех']);
  await screenshot(page, 'message-menu.png');
  await page.click('text=Удалить у всех');
  // Asked once; Escape and "Отмена" (focused first) keep the message.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Отмена');
  await page.keyboard.press('Enter');
  assert.equal(core.callsOf('deleteMessage').length, 0, 'cancelled: nothing deleted');
  await bubble(1).click({ button: 'right' });
  await page.click('text=Удалить у всех');
  await page.click('#sheet .sheet-item.danger >> text=Удалить у всех');
  await until(async () => (await bubbles(page))[2][1] === 'Сообщение удалено', 'the deleted message');

  // Keyboard only: focus the message, Enter opens the menu, Tab and Enter choose.
  await bubble(2).focus();
  await page.keyboard.press('Enter');
  for (let i = 0; i < 3; i++) await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter');
  await until(async () => (await bubbles(page))[3][1] === 'Сообщение удалено', 'the second deletion');
  assert.deepEqual(core.callsOf('deleteMessage').map((c) => c.args), [[CONV, '2'], [CONV, '3']]);

  // A deleted message offers nothing; a failed deletion says why.
  await bubble(1).click({ button: 'right' });
  assert.equal(await page.locator('#sheet-back').isVisible(), false);
  core.on('deleteMessage', () => errText('нет связи с сервером: сервер не отвечает'));
  await bubble(3).click({ button: 'right' });
  await page.click('text=Удалить у всех');
  await page.click('#sheet .sheet-item.danger >> text=Удалить у всех');
  await until(async () => (await text(page, '#toast')).startsWith('Не удалено'), 'the failure');
  await t.close();
});

test('a received file or picture is saved where the save dialog says; cancel saves nothing', async () => {
  const core = new FakeCore();
  const at = Date.now();
  core.histories[CONV] = [
    msgView({ seq: 1, kind: 'file', attach: 'f1', name: 'отчёт.pdf', at }),
    msgView({ seq: 2, kind: 'image', attach: 'gone', at }),
  ];
  const t = await inChat(core, { allow: [/status of 404/] });
  const { page } = t;
  const bubble = (n) => page.locator('#msgs .bubble').nth(n);
  await until(async () => (await page.locator('#msgs .bubble').count()) === 2, 'the history');

  core.on('saveDialog', () => okText(''));
  await bubble(0).click({ button: 'right' });
  assert.deepEqual(await page.$$eval('#sheet .sheet-item', (l) => l.map((n) => n.textContent)), ['Ответить', 'Сохранить…']);
  await page.click('#sheet >> text=Сохранить…');
  await until(() => core.callsOf('saveDialog').length === 1, 'the save dialog');

  core.on('saveDialog', () => okText('/home/u/Downloads/отчёт.pdf'));
  core.on('saveAttachment', (args) => okText({ path: args[2] }));
  await bubble(0).click({ button: 'right' });
  await page.click('#sheet >> text=Сохранить…');
  await until(async () => (await text(page, '#toast')).startsWith('Сохранено'), 'the saved toast');
  assert.equal(await text(page, '#toast'), 'Сохранено: /home/u/Downloads/отчёт.pdf');

  core.on('saveAttachment', () => errText('нет места на диске'));
  await bubble(1).click({ button: 'right' });
  await page.click('#sheet >> text=Сохранить…');
  await until(async () => (await text(page, '#toast')).startsWith('Не сохранено'), 'the failure toast');
  assert.equal(await text(page, '#toast'), 'Не сохранено: нет места на диске');

  assert.deepEqual(core.callsOf('saveDialog').map((c) => c.args), [['отчёт.pdf'], ['отчёт.pdf'], ['']]);
  assert.deepEqual(core.callsOf('saveAttachment').map((c) => c.args),
    [[CONV, '1', '/home/u/Downloads/отчёт.pdf'], [CONV, '2', '/home/u/Downloads/отчёт.pdf']]);
  await t.close();
});

test('live timers: chips count down to seconds and an expired message leaves the view', async () => {
  const T = Date.now();
  const core = new FakeCore().signIn('anna');
  core.chats = [chatView({ conv: CONV, login: 'boris' })];
  core.histories[CONV] = [
    msgView({ seq: 1, body: 'остаётся', at: T - MIN }),
    msgView({ seq: 2, body: 'исчезнет', at: T - MIN, expires_at: T + 2 * MIN + 30 * 1000 }),
  ];
  const t = await openPage(browser, { core, goto: false, clock: { time: T } });
  const { page } = t;
  await page.goto(t.server.url);
  await page.clock.pauseAt(T + 1000);
  await until(async () => (await page.locator('#chat-list .row').count()) === 1, 'the list');
  await page.click('#chat-list .row');
  await until(async () => (await page.locator('#msgs .bubble').count()) === 2, 'the history');
  const chip = () => text(page, '#msgs .chip');
  assert.equal(await chip(), '⏱ 2 мин');
  await page.clock.runFor(60 * 1000);
  assert.equal(await chip(), '⏱ 1 мин');
  await page.clock.runFor(40 * 1000);
  // The chips follow a once-a-second beat, so a second either way is fine.
  assert.match(await chip(), /^⏱ (49|50) с$/);
  await screenshot(page, 'timer-seconds.png');
  await page.clock.runFor(51 * 1000);
  assert.deepEqual((await bubbles(page)).map((b) => b[1]), [dayLabel(T - MIN).toUpperCase(), 'остаётся']);
  assert.equal(core.callsOf('phoneHistory').length, 1, 'gone without asking the program');
  await t.close();
});

test('reading scrolled up: new messages keep the place and show the pill; the bottom stays the bottom', async () => {
  const core = new FakeCore();
  const at = Date.now();
  core.histories[CONV] = Array.from({ length: 40 }, (_, i) => msgView({ seq: i + 1, body: 'строка ' + (i + 1), at }));
  const t = await inChat(core);
  const { page, server } = t;
  const view = () => page.$eval('#msgs', (n) => ({ top: Math.round(n.scrollTop), gap: Math.round(n.scrollHeight - n.scrollTop - n.clientHeight) }));
  await until(async () => (await view()).top > 0, 'the view at the bottom');
  assert.equal((await view()).gap, 0);

  await page.$eval('#msgs', (n) => { n.scrollTop = 200; });
  await until(async () => (await view()).top === 200, 'scrolled up');
  core.histories[CONV].push(msgView({ seq: 41, body: 'новое', at }));
  server.push('sync', syncEvent([{ conv: CONV, unread: 1 }], [CONV]));
  await until(async () => (await text(page, '#msgs')).includes('новое'), 'the new message');
  assert.equal((await view()).top, 200, 'the place is kept');
  assert.ok(await page.locator('#new-pill').isVisible());
  assert.equal(await text(page, '#new-pill'), 'новые сообщения ↓');
  await screenshot(page, 'new-messages-pill.png');
  await page.click('#new-pill');
  await until(async () => (await view()).gap === 0, 'the bottom');
  assert.ok(!(await page.locator('#new-pill').isVisible()));

  // At the bottom, a new message and a smaller window both keep it there.
  core.histories[CONV].push(msgView({ seq: 42, body: 'ещё', at }));
  server.push('sync', syncEvent([], [CONV]));
  await until(async () => (await text(page, '#msgs')).includes('ещё'), 'the next message');
  assert.equal((await view()).gap, 0);
  assert.ok(!(await page.locator('#new-pill').isVisible()));
  await page.setViewportSize({ width: 430, height: 500 });
  await until(async () => (await view()).gap === 0, 'the bottom after the resize');
  await t.close();
});

test('scrolled to the top, the older page comes in above without moving the view, until a page comes back short', async () => {
  const core = new FakeCore();
  const at = Date.now();
  core.histories[CONV] = Array.from({ length: 250 }, (_, i) => msgView({ seq: i + 1, body: 'строка ' + (i + 1), at }));
  const t = await inChat(core);
  const { page } = t;
  const bodies = () => page.$$eval('#msgs .bubble .body', (list) => list.map((n) => n.textContent));
  // Where the message `body` stands from the top of the view.
  const offsetOf = (body) => page.$$eval('#msgs .bubble .body', (list, b) => {
    const n = list.find((x) => x.textContent === b);
    return Math.round(n.getBoundingClientRect().top - document.querySelector('#msgs').getBoundingClientRect().top);
  }, body);
  await until(async () => (await bodies()).length === 100, 'the newest page');
  assert.deepEqual((await bodies()).slice(0, 1), ['строка 151']);
  assert.deepEqual(core.callsOf('phoneHistory').map((c) => c.args), [[CONV]]);

  const scrolledTop = (await offsetOf('строка 151')) + (await page.$eval('#msgs', (n) => n.scrollTop));
  await page.$eval('#msgs', (n) => { n.scrollTop = 0; });
  await until(async () => (await bodies()).length === 200, 'the older page');
  assert.deepEqual(core.callsOf('phoneHistory')[1].args, [CONV, '151']);
  assert.equal((await bodies())[0], 'строка 51');
  assert.ok(Math.abs((await offsetOf('строка 151')) - scrolledTop) <= 1, 'the message read stays where it was');

  // The next page is short: the oldest; nothing is asked after it.
  await page.$eval('#msgs', (n) => { n.scrollTop = 0; });
  await until(async () => (await bodies()).length === 250, 'the oldest page');
  assert.deepEqual(core.callsOf('phoneHistory')[2].args, [CONV, '51']);
  await page.$eval('#msgs', (n) => { n.scrollTop = 10; });
  await page.$eval('#msgs', (n) => { n.scrollTop = 0; });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(core.callsOf('phoneHistory').length, 3);

  // A new message reads the newest page again; the older ones stay drawn.
  core.histories[CONV].push(msgView({ seq: 251, body: 'новое', at }));
  t.server.push('sync', syncEvent([], [CONV]));
  await until(async () => (await bodies()).includes('новое'), 'the new message');
  assert.equal((await bodies()).length, 251);
  assert.equal((await bodies())[0], 'строка 1');
  await t.close();
});

test('a message in another chat shows on the back button and in the title', async () => {
  const core = new FakeCore();
  const t = await inChat(core);
  const { page, server } = t;
  assert.ok(!(await page.locator('#back-badge').isVisible()));
  assert.equal(await page.title(), 'Zivra');
  server.push('sync', syncEvent([{ conv: CONV, unread: 2 }, { conv: 'c2', unread: 3 }, { conv: 'c3', unread: 0 }], ['c2']));
  await until(async () => (await page.title()) === 'Zivra (3)', 'the title');
  assert.equal(await text(page, '#back-badge'), '3', 'the open chat does not count');
  await screenshot(page, 'unread-elsewhere.png');
  server.push('sync', syncEvent([{ conv: CONV, unread: 0 }, { conv: 'c2', unread: 0 }], ['c2']));
  await until(async () => (await page.title()) === 'Zivra', 'the plain title');
  assert.ok(!(await page.locator('#back-badge').isVisible()));
  await t.close();
});
