// The page on a desktop: a draft kept per chat, two panes on a wide window,
// menus at the pointer, and what a screen reader or a weak eye gets.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, closeLeftovers, openSignedIn, FakeCore, chatView, msgView, syncEvent, errText, until, visibleScreen, text,
  screenshot, MIN,
} from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await closeLeftovers(); await browser.close(); });

const WIDE = { width: 1280, height: 800 };
const NARROW = { width: 430, height: 900 };

function twoChats() {
  const core = new FakeCore();
  core.chats = [chatView({ conv: 'd-alice', login: 'alice', last: 'привет' }), chatView({ conv: 'd-dave', login: 'dave' })];
  core.histories['d-alice'] = [msgView({ seq: 1, body: 'привет', at: Date.now() - MIN })];
  core.histories['d-dave'] = [];
  return core;
}

async function openRow(t, login) {
  const before = t.core.callsOf('phoneHistory').length;
  await t.page.click(`#chat-list .row:has-text("${login}")`);
  await until(() => t.core.callsOf('phoneHistory').length > before, `${login}'s history`);
  await until(async () => (await text(t.page, '#chat-peer')) === login, `${login}'s header`);
}

async function backToList(t) {
  if ((await visibleScreen(t.page)).includes('screen-chats')) return;
  await t.page.click('#back');
  await until(async () => (await visibleScreen(t.page))[0] === 'screen-chats', 'the list');
}

// Typing in one chat, moving to another and back: each keeps its own text,
// and Enter sends only what was typed for the chat on screen.
async function checkDrafts(t) {
  const { page, core } = t;
  await openRow(t, 'alice');
  await page.fill('#msg-text', 'для Алисы');
  await backToList(t);
  await openRow(t, 'dave');
  assert.equal(await page.inputValue('#msg-text'), '', "alice's draft does not follow into dave's chat");
  assert.ok(await page.locator('#btn-mic').isVisible(), 'an empty composer offers the microphone');
  await page.fill('#msg-text', 'для Дэйва');
  await page.press('#msg-text', 'Enter');
  await until(() => core.callsOf('send').length === 1, 'the send');
  assert.deepEqual(core.callsOf('send')[0].args.slice(0, 2), ['d-dave', 'для Дэйва']);
  await backToList(t);
  await openRow(t, 'alice');
  assert.equal(await page.inputValue('#msg-text'), 'для Алисы');
  assert.ok(await page.locator('#btn-send').isVisible(), 'a restored draft can be sent at once');
  await backToList(t);
  await openRow(t, 'dave');
  assert.equal(await page.inputValue('#msg-text'), '', 'a sent text leaves no draft');
}

test('a draft stays with its chat, and outlives a restart of the page', async () => {
  const t = await openSignedIn(browser, twoChats());
  await checkDrafts(t);

  // The program started again: the page comes back on the same address.
  t.server.launchKey = 'a1b2c3';
  await t.page.goto(`${t.server.origin}?again#k=a1b2c3`);
  await until(async () => (await visibleScreen(t.page))[0] === 'screen-chats', 'the list after the restart');
  await openRow(t, 'alice');
  assert.equal(await t.page.inputValue('#msg-text'), 'для Алисы');

  // A failed send puts its text back as the draft.
  t.core.on('send', () => errText('нет связи с сервером'));
  await t.page.fill('#msg-text', 'не ушло');
  await t.page.press('#msg-text', 'Enter');
  await until(async () => (await t.page.inputValue('#msg-text')) === 'не ушло', 'the text back in the composer');
  await backToList(t);
  await openRow(t, 'alice');
  assert.equal(await t.page.inputValue('#msg-text'), 'не ушло');

  // Signing out leaves nothing typed behind for the next person.
  await t.page.click('#back');
  await t.page.click('#list-more');
  await t.page.click('text=Выйти из аккаунта');
  await t.page.click('#sheet .sheet-item >> text=Выйти');
  await until(async () => (await visibleScreen(t.page))[0] === 'screen-auth', 'the sign-in screen');
  assert.deepEqual(await t.page.evaluate(() => Object.keys(localStorage)), []);
  await t.close();
});

test('without page storage (the embedded window) drafts are kept in memory', async () => {
  const t = await openSignedIn(browser, twoChats(), {
    init: () => Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('off', 'SecurityError'); } }),
  });
  await checkDrafts(t);
  await t.close();
});

const box = (page, selector) => page.locator(selector).first().boundingBox();

test('two panes from 800 px: the list beside the conversation, lines kept readable; one column below', async () => {
  const core = twoChats();
  const long = 'Очень длинное сообщение, которое на широком экране не должно растянуться во всю ширину окна. '.repeat(4);
  core.histories['d-alice'].push(msgView({ seq: 2, mine: true, body: long, at: Date.now() }));
  const t = await openSignedIn(browser, core);
  const { page } = t;
  await page.setViewportSize(WIDE);
  await until(async () => (await visibleScreen(page)).length === 2, 'both panes');
  assert.equal(await text(page, '#chat-idle'), 'Выберите собеседника в списке слева');
  const list = await box(page, '#screen-chats');
  assert.ok(Math.abs(list.width - 320) <= 2, `the list is ${list.width} px wide`);

  await openRow(t, 'alice');
  assert.deepEqual(await visibleScreen(page), ['screen-chats', 'screen-chat'], 'the list stays beside the chat');
  assert.equal(await page.locator('#back').isVisible(), false, 'no way "back" where the list is in view');
  assert.equal(await page.getAttribute('#chat-list .row.current', 'aria-current'), 'true');
  assert.equal(await text(page, '#chat-list .row.current .row-name'), 'alice');
  const own = await box(page, '#msgs .bubble.mine');
  const theirs = await box(page, '#msgs .bubble:not(.mine)');
  assert.ok(own.width <= 680, `an own bubble is ${own.width} px wide`);
  assert.ok(own.x + own.width - theirs.x <= 780, 'the two sides stay within a reading column');
  await screenshot(page, 'desktop-1280x800.png');

  // The list follows the sync beside the open chat, without asking again.
  const loads = core.callsOf('phoneChats').length;
  t.server.push('sync', syncEvent([...core.chats, chatView({ conv: 'd-erin', login: 'erin', last: 'я тут', unread: 2 })], []));
  await until(async () => (await page.locator('#chat-list .row').count()) === 3, 'the new chat in the list');
  assert.equal(core.callsOf('phoneChats').length, loads);
  assert.equal(await text(page, '#chat-list .row.current .row-name'), 'alice', 'the open chat stays marked');

  // A right-click menu stands at the pointer; a question stands in the middle.
  const at = await box(page, '#msgs .bubble.mine');
  await page.mouse.click(at.x + 20, at.y + 10, { button: 'right' });
  const menu = await box(page, '#sheet');
  assert.ok(Math.abs(menu.x - (at.x + 20)) <= 1 || menu.x + menu.width <= WIDE.width - 7, 'the menu is at the pointer');
  assert.ok(menu.y <= at.y + 10 + 1 && menu.width < 400, `a small menu near the pointer: ${JSON.stringify(menu)}`);
  await page.click('text=Удалить у всех');
  const question = await box(page, '#sheet');
  assert.ok(Math.abs(question.x + question.width / 2 - WIDE.width / 2) <= 2, 'the question is centred');
  await screenshot(page, 'desktop-confirm-1280x800.png');
  await page.keyboard.press('Escape');

  // Narrow again: one column, the conversation over the list, menus as sheets.
  await page.setViewportSize(NARROW);
  assert.deepEqual(await visibleScreen(page), ['screen-chat']);
  assert.ok(await page.locator('#back').isVisible());
  await page.locator('#msgs .bubble.mine').click({ button: 'right' });
  const sheet = await box(page, '#sheet');
  assert.equal(sheet.width, NARROW.width, 'a sheet across the window');
  assert.ok(Math.abs(sheet.y + sheet.height - NARROW.height) <= 1, 'standing at the bottom');
  await page.keyboard.press('Escape');
  await screenshot(page, 'desktop-430x900.png');
  await page.click('#back');
  await until(async () => (await visibleScreen(page))[0] === 'screen-chats', 'the list');
  assert.deepEqual(await visibleScreen(page), ['screen-chats']);
  await t.close();
});

test('the history is a feed of articles naming sender and time', async () => {
  const core = twoChats();
  const at = new Date(2024, 4, 5, 9, 30).getTime();
  core.histories['d-alice'] = [
    msgView({ seq: 1, body: 'привет', at }),
    msgView({ seq: 2, mine: true, body: 'и тебе', at: at + MIN }),
    { seq: 3, kind: 'notice', body: 'Сообщение не удалось прочитать', at: at + 2 * MIN, time: '09:32' },
  ];
  const t = await openSignedIn(browser, core);
  await openRow(t, 'alice');
  await until(async () => (await t.page.locator('#msgs article').count()) === 3, 'the articles');
  assert.equal(await t.page.getAttribute('#msgs', 'role'), 'feed');
  assert.deepEqual(await t.page.$$eval('#msgs article', (l) => l.map((n) => n.getAttribute('aria-label'))),
    ['alice, 5 мая 09:30', 'Вы, 5 мая 09:31', 'Zivra, 5 мая 09:32']);
  assert.equal(await t.page.getAttribute('#msgs .day', 'aria-hidden'), 'true', 'the day is said with each message');
  await t.close();
});

// Every piece of text on screen against what is drawn under it.
function lowContrast() {
  const parse = (c) => {
    const p = (c.match(/rgba?\(([^)]+)\)/) || [, ''])[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return p.length >= 3 ? { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 } : { r: 0, g: 0, b: 0, a: 0 };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a), a: 1,
  });
  const background = (node) => {
    const layers = [];
    for (let n = node; n; n = n.parentElement) {
      const bg = parse(getComputedStyle(n).backgroundColor);
      if (bg.a > 0) layers.push(bg);
      if (bg.a >= 1) break;
    }
    let colour = { r: 0, g: 0, b: 0, a: 1 };
    for (const layer of layers.reverse()) colour = over(layer, colour);
    return colour;
  };
  const opacity = (node) => {
    let o = 1;
    for (let n = node; n; n = n.parentElement) o *= Number(getComputedStyle(n).opacity);
    return o;
  };
  const lum = ({ r, g, b }) => {
    const f = (v) => { const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const bad = [];
  for (const node of document.querySelectorAll('body *')) {
    const own = Array.from(node.childNodes).some((c) => c.nodeType === 3 && c.textContent.trim());
    if (!own || node.getClientRects().length === 0 || node.closest('[hidden]') || node.disabled) continue;
    const style = getComputedStyle(node);
    if (style.visibility === 'hidden') continue;
    const under = background(node);
    const fg = parse(style.color);
    const seen = over({ ...fg, a: fg.a * opacity(node) }, under);
    const [hi, lo] = [lum(seen), lum(under)].sort((x, y) => y - x);
    const ratio = (hi + 0.05) / (lo + 0.05);
    if (ratio < 4.5) bad.push(`${node.className || node.tagName} "${node.textContent.trim().slice(0, 30)}": ${ratio.toFixed(2)}`);
  }
  return bad;
}

test('text stands out at 4.5:1 or more on every screen', async () => {
  const core = twoChats();
  core.chats[0].unread = 3;
  core.chats[0].expires_at = Date.now() + 90 * MIN;
  core.histories['d-alice'] = [
    msgView({ seq: 1, body: 'привет', at: Date.now() - 2 * MIN }),
    msgView({ seq: 2, mine: true, body: 'и тебе', at: Date.now() - MIN, expires_at: Date.now() + 90 * MIN }),
    msgView({ seq: 0, mine: true, body: 'в пути', at: Date.now(), cid: 'c1', unconfirmed: true }),
    msgView({ seq: 3, body: '', deleted: true, at: Date.now() }),
  ];
  const t = await openSignedIn(browser, core);
  const { page } = t;
  await page.setViewportSize(WIDE);
  t.server.push('newDevice');
  t.server.push('saveState', { ok: false, error: 'диск заполнен' });
  await until(() => page.locator('#save-banner').isVisible(), 'the banners');
  await openRow(t, 'dave');
  await page.fill('#msg-text', 'черновик');
  await openRow(t, 'alice');
  await until(async () => (await text(page, '#msgs')).includes('ожидает отправки'), 'the history');
  assert.deepEqual(await page.evaluate(lowContrast), [], 'list and conversation');
  await page.click('#chat-more');
  assert.deepEqual(await page.evaluate(lowContrast), [], 'a menu');
  await page.keyboard.press('Escape');
  await page.click('#list-more');
  await page.click('text=Выйти из аккаунта');
  await page.click('#sheet .sheet-item >> text=Выйти');
  await until(async () => (await visibleScreen(page))[0] === 'screen-auth', 'the sign-in screen');
  assert.deepEqual(await page.evaluate(lowContrast), [], 'the sign-in screen');
  await t.close();
});
