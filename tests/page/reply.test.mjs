// Replies, edits, the typing sign and search, against the fake core: what
// the composer sends, what the history draws, and what the keys do.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, closeLeftovers, openPage, openSignedIn, FakeCore, chatView, msgView, okText, errText, until, text, screenshot, MIN,
  PICTURE,
} from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await closeLeftovers(); await browser.close(); });

const CONV = 'd-alice';
const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A reply as the program's history carries it: the seq answered and, while
// the chat holds it, the message quoted.
const replyView = (fields, quoted) => ({ ...msgView(fields), reply_to: quoted.seq,
  reply: { seq: quoted.seq, mine: quoted.mine === true, kind: 'text', body: quoted.body, deleted: false } });

function aliceCore(history) {
  const core = new FakeCore();
  core.chats = [chatView({ conv: CONV, login: 'alice', last: 'привет' })];
  core.histories[CONV] = history;
  // Edits as the program makes them: the own text changed and marked.
  core.on('editMessage', ([conv, seq, body]) => {
    const m = (core.histories[conv] || []).find((x) => x.mine && String(x.seq) === seq);
    if (!m) return JSON.stringify({ error: 'сообщение не найдено', ok: false });
    Object.assign(m, { body, edited: true });
    return okText({ ok: true });
  });
  core.on('typing', () => okText({ ok: true }));
  return core;
}

async function openAlice(t) {
  await t.page.click('#chat-list .row');
  await until(async () => (await t.page.locator('#msgs .bubble').count()) > 0, 'the history');
}

async function menuOn(page, seq, item) {
  await page.click(`#msgs .bubble[data-seq="${seq}"]`, { button: 'right' });
  const items = await page.locator('#sheet-items .sheet-item').allInnerTexts();
  if (item) await page.click(`#sheet-items .sheet-item:text-is("${item}")`);
  return items;
}

const composeBar = (page) => page.evaluate(() => (document.getElementById('compose-bar').hidden ? null : document.getElementById('compose-bar').innerText));

test('a reply quotes its message above the composer, goes out with reply_to and is drawn over the answer', async () => {
  const at = Date.now() - MIN;
  const core = aliceCore([
    msgView({ seq: 1, body: 'как дела?', at }),
    msgView({ seq: 2, mine: true, body: 'норм', at }),
  ]);
  const t = await openSignedIn(browser, core);
  const { page } = t;
  await openAlice(t);

  await menuOn(page, 1, 'Ответить');
  assert.match(await composeBar(page), /alice[\s\S]*как дела\?/);
  await page.keyboard.press('Escape');
  assert.equal(await composeBar(page), null, 'Escape drops the quote');
  await menuOn(page, 1, 'Ответить');
  await page.click('#compose-drop');
  assert.equal(await composeBar(page), null, 'so does the cross');

  // A reply the program refuses comes back to the composer with its quote.
  core.on('send', () => errText('сообщение слишком длинное'));
  await menuOn(page, 1, 'Ответить');
  await page.fill('#msg-text', 'хорошо');
  await page.press('#msg-text', 'Enter');
  await until(async () => (await page.inputValue('#msg-text')) === 'хорошо', 'the text back');
  assert.match(await composeBar(page), /alice[\s\S]*как дела\?/, 'the quote back');
  delete core.handlers.send;

  await page.press('#msg-text', 'Enter');
  await until(() => core.callsOf('send').length === 2, 'the send');
  assert.deepEqual(core.callsOf('send')[1].args.map(String).filter((a, i) => i !== 2), [CONV, 'хорошо', '1']);
  assert.equal(await composeBar(page), null, 'the quote goes with the send');
  await page.fill('#msg-text', 'ещё');
  await page.press('#msg-text', 'Enter');
  await until(() => core.callsOf('send').length === 3, 'a plain send');
  assert.equal(core.callsOf('send')[2].args[3], '', 'a later text answers nothing');

  // The program's history now holds the answers, one of them quoting ours.
  core.histories[CONV].push(replyView({ seq: 3, body: 'а у тебя?', at }, { seq: 2, mine: true, body: 'норм' }));
  await page.click('#chat-more');
  await page.click('#sheet-items .sheet-item:text-is("Обновить")');
  await until(async () => (await page.locator('.bubble[data-seq="3"] .quote').count()) === 1, 'the quote');
  assert.equal(await text(page, '.bubble[data-seq="3"] .quote'), 'Вы\nнорм');
  await page.click('.bubble[data-seq="3"] .quote');
  await until(() => page.evaluate(() => document.querySelector('.bubble[data-seq="2"]').classList.contains('flash')),
    'the original marked');
  await t.close();
});

test('a quote whose original is on an older page reads back to it; one the chat lost says so and goes nowhere', async () => {
  const at = Date.now() - 60 * MIN;
  const history = Array.from({ length: 150 }, (_, i) => msgView({ seq: i + 1, body: 'строка ' + (i + 1), at }));
  history.push(replyView({ seq: 151, body: 'про первую', at }, { seq: 1, body: 'строка 1' }));
  history.push({ ...msgView({ seq: 152, body: 'про пропавшую', at }), reply_to: 999 });
  const core = aliceCore(history);
  const t = await openSignedIn(browser, core);
  const { page } = t;
  await openAlice(t);
  assert.equal(await page.locator('.bubble[data-seq="1"]').count(), 0, 'the first page is not drawn yet');

  const reads = core.callsOf('phoneHistory').length;
  await page.click('.bubble[data-seq="151"] .quote');
  await until(() => page.evaluate(() => {
    const b = document.querySelector('.bubble[data-seq="1"]');
    if (!b || !b.classList.contains('flash')) return false;
    const r = b.getBoundingClientRect();
    const area = document.getElementById('msgs').getBoundingClientRect();
    return r.top >= area.top && r.bottom <= area.bottom;
  }), 'the original in view');
  assert.equal(core.callsOf('phoneHistory').length, reads + 1, 'one older page read');

  assert.equal(await text(page, '.bubble[data-seq="152"] .quote'), 'Ответ\nсообщение недоступно');
  await page.click('.bubble[data-seq="152"] .quote');
  await settle(300);
  assert.equal(core.callsOf('phoneHistory').length, reads + 1, 'the whole history is drawn: nothing more to read');
  await t.close();
});

test('an own text is edited in the composer; Escape gives the draft back; both sides show "изменено"', async () => {
  const at = Date.now() - MIN;
  const core = aliceCore([
    { ...msgView({ seq: 1, body: 'првиет', at }), edited: true },
    msgView({ seq: 2, mine: true, body: 'превед', at }),
    msgView({ seq: 3, mine: true, kind: 'image', attach: 'a1', name: 'x.png', at }),
  ]);
  core.pictures.set(`${CONV}/3`, PICTURE);
  const t = await openSignedIn(browser, core);
  const { page } = t;
  await openAlice(t);
  assert.match(await text(page, '.bubble[data-seq="1"] .foot'), /^изменено · /, "the peer's edit is marked");
  assert.ok(!(await menuOn(page, 1)).includes('Изменить'), "the peer's words are not ours to change");
  await page.keyboard.press('Escape');
  assert.ok(!(await menuOn(page, 3)).includes('Изменить'), 'a picture has no text to change');
  await page.keyboard.press('Escape');

  await page.fill('#msg-text', 'черновик');
  await menuOn(page, 2, 'Изменить');
  assert.equal(await page.inputValue('#msg-text'), 'превед');
  assert.match(await composeBar(page), /Изменение[\s\S]*превед/);
  await page.keyboard.press('Escape');
  assert.equal(await page.inputValue('#msg-text'), 'черновик', 'the draft comes back');
  assert.equal(await composeBar(page), null);

  await menuOn(page, 2, 'Изменить');
  await page.fill('#msg-text', 'привет');
  await page.press('#msg-text', 'Enter');
  await until(() => core.callsOf('editMessage').length === 1, 'the edit');
  assert.deepEqual(core.callsOf('editMessage')[0].args, [CONV, '2', 'привет']);
  assert.equal(core.callsOf('send').length, 0, 'an edit is no new message');
  await until(async () => /^изменено · /.test(await text(page, '.bubble[data-seq="2"] .foot')), 'our copy marked');
  assert.equal(await text(page, '.bubble[data-seq="2"] .body'), 'привет');
  assert.equal(await page.inputValue('#msg-text'), 'черновик');
  await screenshot(page, 'reply-edit-430.png');
  await t.close();
});

test('typing: said at most every 5 s while typing, shown for 6 s from the peer, never in another chat', async () => {
  const T = Date.now();
  const core = aliceCore([msgView({ seq: 1, body: 'привет', at: T - MIN })]);
  core.chats.push(chatView({ conv: 'd-dave', login: 'dave' }));
  core.signIn('anna');
  const t = await openPage(browser, { core, goto: false, clock: { time: T } });
  const { page, server } = t;
  await page.goto(server.url);
  await page.clock.pauseAt(T + 1000);
  await until(async () => (await page.locator('#chat-list .row').count()) === 2, 'the list');
  await page.click('#chat-list .row:has-text("alice")');
  await until(async () => (await page.locator('#msgs .bubble').count()) === 1, 'the history');

  await page.type('#msg-text', 'абв');
  await until(() => core.callsOf('typing').length === 1, 'the first sign');
  assert.deepEqual(core.callsOf('typing')[0].args, [CONV]);
  await page.clock.runFor(3000);
  await page.type('#msg-text', 'где');
  await settle(200);
  assert.equal(core.callsOf('typing').length, 1, 'no second sign within 5 s');
  await page.clock.runFor(2500);
  await page.type('#msg-text', 'ж');
  await until(() => core.callsOf('typing').length === 2, 'the next sign');

  const line = () => text(page, '#chat-line');
  server.push('typing', { conv: 'd-dave' });
  await settle(300);
  assert.equal(await line(), 'шифрование включено', "dave's typing is not alice's");
  server.push('typing', { conv: CONV });
  await until(async () => (await line()) === 'печатает…', 'the sign shown');
  await page.clock.runFor(4000);
  server.push('typing', { conv: CONV });
  await settle(300);
  await page.clock.runFor(4000);
  assert.equal(await line(), 'печатает…', 'a new sign keeps it 6 s from the last');
  await page.clock.runFor(2500);
  await until(async () => (await line()) === 'шифрование включено', 'the sign gone');
  assert.equal(core.callsOf('phoneHistory').length, 1, 'a sign reads no history');
  await t.close();
});

test('the chat list filters by login as it is typed', async () => {
  const core = new FakeCore();
  core.chats = ['alice', 'dave', 'Alina'].map((login) => chatView({ conv: 'd-' + login, login }));
  const t = await openSignedIn(browser, core);
  const { page } = t;
  const rows = () => page.locator('#chat-list .row .row-name').allInnerTexts();
  const cases = [['al', ['alice', 'Alina']], ['@AL', ['alice', 'Alina']], ['dav', ['dave']], ['', ['alice', 'dave', 'Alina']]];
  for (const [typed, shown] of cases) {
    await page.fill('#chat-filter', typed);
    assert.deepEqual(await rows(), shown, typed);
  }
  await page.fill('#chat-filter', 'zz');
  assert.equal(await text(page, '#chat-list'), 'Никого не нашлось');
  await page.press('#chat-filter', 'Escape');
  assert.equal((await rows()).length, 3, 'Escape clears the filter');
  await t.close();
});

test('Ctrl+F finds words in the loaded history, steps with Enter and Shift+Enter and closes with Escape', async () => {
  const at = Date.now() - MIN;
  const core = aliceCore([
    msgView({ seq: 1, body: 'кот пришёл', at }),
    msgView({ seq: 2, mine: true, body: 'собака', at }),
    msgView({ seq: 3, body: 'Кот и кот', at }),
    msgView({ seq: 4, body: 'мышь', at }),
  ]);
  const t = await openSignedIn(browser, core);
  const { page } = t;
  await page.setViewportSize({ width: 1280, height: 800 });
  await openAlice(t);
  await page.keyboard.press('Control+f');
  await until(() => page.evaluate(() => !document.getElementById('find-bar').hidden && document.activeElement === document.getElementById('find-text')),
    'the search bar');
  await page.keyboard.type('кот');
  const current = () => page.evaluate(() => {
    const mark = document.querySelector('mark.found.current');
    const seq = mark && mark.closest('.bubble').dataset.seq;
    const within = mark ? Array.from(mark.parentNode.querySelectorAll('mark')).indexOf(mark) : -1;
    return [document.getElementById('find-count').textContent, seq, within];
  });
  await until(async () => (await current())[0] === '1 из 3', 'the matches');
  assert.equal(await page.locator('mark.found').count(), 3);
  // Newest first, back in time with Enter, round again, and forward with Shift+Enter.
  const steps = [
    ['', ['1 из 3', '3', 1]],
    ['Enter', ['2 из 3', '3', 0]],
    ['Enter', ['3 из 3', '1', 0]],
    ['Enter', ['1 из 3', '3', 1]],
    ['Shift+Enter', ['3 из 3', '1', 0]],
  ];
  for (const [key, want] of steps) {
    if (key) await page.keyboard.press(key);
    assert.deepEqual(await current(), want, key);
  }
  await screenshot(page, 'search-1280.png');
  await page.fill('#find-text', 'жираф');
  assert.equal(await text(page, '#find-count'), 'нет совпадений');
  await page.keyboard.press('Escape');
  assert.ok(await page.evaluate(() => document.getElementById('find-bar').hidden), 'Escape closes the bar');
  assert.equal(await page.locator('mark').count(), 0, 'and takes the marks away');
  assert.equal(await text(page, '.bubble[data-seq="3"] .body'), 'Кот и кот');
  await t.close();
});
