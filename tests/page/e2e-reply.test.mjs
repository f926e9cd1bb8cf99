// Two people with the real program, a real Chromium and the local messaging
// server: a reply quoted on both sides, an edit seen by the peer, the typing
// sign in the peer's header, a word found in the history, and a draft that
// stays with its own chat when another one opens.
//
// One story: each test starts where the previous one left both pages.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  openPeople, registerAccount, ProgramCopy, openCopyPage, assertCleanConsoles, screenshot, visibleScreens, bubbles,
  settle, textOf, storySteps,
} from './e2e-support.mjs';

const PASSWORD = 'korova-moloko-42';

let people;
let anna; // { page, context, errors, copy }
let boris;
let vika; // a third person, for the draft's second chat

before(async () => {
  people = await openPeople('anna', 'boris');
  [anna, boris] = people.views;
});

after(async () => {
  if (people) await people.end();
});

const step = storySteps(() => [anna, boris, vika]);

const register = (view, login) => registerAccount(view, login, PASSWORD);

const bubbleWith = (view, words) => view.page.locator('#msgs .bubble', { hasText: words }).first();

async function fromMenu(view, words, item) {
  await bubbleWith(view, words).click({ button: 'right' });
  await view.page.locator('#sheet .sheet-item', { hasText: item }).click();
}

async function send(view, text) {
  await view.page.fill('#msg-text', text);
  await view.page.press('#msg-text', 'Enter');
}

const quoteOf = (view, words) => bubbleWith(view, words).locator('.quote').innerText();
const bodies = async (view) => (await bubbles(view.page)).map((b) => b.body);

test('two people open a conversation', step(async () => {
  await register(anna, 'anna');
  await register(boris, 'boris');
  await anna.page.click('#new-chat');
  await anna.page.fill('#sheet .sheet-input', 'boris');
  await anna.page.click('#sheet .sheet-btn');
  await settle(() => visibleScreens(anna.page), ['screen-chat'], "anna's conversation");
  await send(anna, 'Во сколько встречаемся?');
  await settle(() => boris.page.locator('#chat-list .row').count(), 1, "boris's chat row");
  await boris.page.click('#chat-list .row');
  await settle(() => bodies(boris), ['Во сколько встречаемся?'], "boris's history");
}));

test("boris typing shows in anna's header for a while", step(async () => {
  await settle(() => textOf(anna.page, '#chat-line'), 'шифрование включено', "anna's quiet header");
  await boris.page.type('#msg-text', 'В сем');
  await settle(() => textOf(anna.page, '#chat-line'), 'печатает…', "anna's header while boris types");
  await boris.page.fill('#msg-text', '');
  // Six seconds from the last sign; the wait allows for the polls on the way.
  await settle(() => textOf(anna.page, '#chat-line'), 'шифрование включено', 'the sign run out', 15000);
  assert.deepEqual(await bodies(anna), ['Во сколько встречаемся?'], 'the sign is no message');
}));

test('a reply is quoted over the answer on both sides, and the quote leads to the original', step(async () => {
  await fromMenu(boris, 'Во сколько встречаемся?', 'Ответить');
  await settle(() => textOf(boris.page, '#compose-bar'), /anna[\s\S]*Во сколько встречаемся\?/, 'the quote bar');
  await send(boris, 'В семь, у входа');
  await settle(() => bodies(anna), ['Во сколько встречаемся?', 'В семь, у входа'], "the answer at anna's");
  assert.equal(await quoteOf(anna, 'В семь, у входа'), 'Вы\nВо сколько встречаемся?');
  await settle(() => quoteOf(boris, 'В семь, у входа'), 'anna\nВо сколько встречаемся?', "boris's own quote");
  await bubbleWith(anna, 'В семь, у входа').locator('.quote').click();
  await settle(() => bubbleWith(anna, 'Во сколько').evaluate((b) => b.classList.contains('flash')), true,
    'the original marked');
}));

test('an edit changes the text at both ends and is marked there', step(async () => {
  await fromMenu(anna, 'Во сколько встречаемся?', 'Изменить');
  assert.equal(await anna.page.inputValue('#msg-text'), 'Во сколько встречаемся?');
  await send(anna, 'Во сколько встречаемся завтра?');
  await settle(() => bodies(anna), ['Во сколько встречаемся завтра?', 'В семь, у входа'], "anna's copy");
  await settle(() => bodies(boris), ['Во сколько встречаемся завтра?', 'В семь, у входа'], "boris's copy");
  for (const view of [anna, boris]) {
    assert.match(await bubbleWith(view, 'завтра').locator('.foot').innerText(), /^изменено · /);
  }
  // The quote follows the text it quotes.
  await settle(() => quoteOf(boris, 'В семь, у входа'), 'anna\nВо сколько встречаемся завтра?', "boris's quote");
}));

test('search finds a word in the conversation, on a wide window and a narrow one', step(async () => {
  await send(anna, 'До завтра!');
  await settle(() => bodies(boris), ['Во сколько встречаемся завтра?', 'В семь, у входа', 'До завтра!'],
    'the last text');
  for (const [view, size, name] of [[anna, { width: 1280, height: 800 }, 'e2e-reply-1280.png'],
    [boris, { width: 430, height: 900 }, 'e2e-reply-430.png']]) {
    await view.page.setViewportSize(size);
    await view.page.locator('#msgs').click({ position: { x: 5, y: 5 } });
    await view.page.keyboard.press('Control+f');
    await view.page.keyboard.type('завтра');
    await settle(() => textOf(view.page, '#find-count'), '1 из 2', `${view.copy.name}'s matches`);
    await view.page.keyboard.press('Enter');
    await settle(() => textOf(view.page, '#find-count'), '2 из 2', `${view.copy.name}'s step back`);
    assert.equal(await view.page.locator('mark.found.current').innerText(), 'завтра');
    await screenshot(view.page, name);
    await view.page.keyboard.press('Escape');
    await settle(() => view.page.locator('mark').count(), 0, 'the marks gone');
  }
  assertCleanConsoles(anna, boris);
}));

test('a draft stays with its chat: another chat opens empty, and nothing of it is sent', step(async () => {
  vika = await openCopyPage(people.browser, await ProgramCopy.start('vika'));
  people.views.push(vika);
  await register(vika, 'vika');
  const draft = 'Черновик для Бориса';
  await anna.page.fill('#msg-text', draft);
  await anna.page.click('#new-chat');
  await anna.page.fill('#sheet .sheet-input', 'vika');
  await anna.page.click('#sheet .sheet-btn');
  await settle(() => textOf(anna.page, '#chat-peer'), 'vika', "anna's chat with vika");
  assert.equal(await anna.page.inputValue('#msg-text'), '', 'a new chat starts with its own empty composer');
  await send(anna, 'Привет, Вика');
  await settle(() => vika.page.locator('#chat-list .row').count(), 1, "vika's chat row");
  await anna.page.locator('#chat-list .row', { hasText: 'boris' }).click();
  await settle(() => textOf(anna.page, '#chat-peer'), 'boris', "anna back with boris");
  assert.equal(await anna.page.inputValue('#msg-text'), draft, 'the draft came back with its chat');
  assert.deepEqual(await bodies(boris), ['Во сколько встречаемся завтра?', 'В семь, у входа', 'До завтра!'],
    'boris got nothing of the draft');
  assertCleanConsoles(anna, boris, vika);
}));
