// A picture between two people, with the real program on both sides: one
// pastes it into the composer and confirms, the other sees it arrive and
// opens it in the viewer. A file dropped on the conversation goes the same
// road and shows its size at the peer.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  openPeople, registerAccount, assertCleanConsoles, screenshot, visibleScreens, bubbles, settle, textOf,
} from './e2e-support.mjs';

const PASSWORD = 'korova-moloko-42';

let people;
let vera;
let gleb;

before(async () => {
  people = await openPeople('vera', 'gleb');
  [vera, gleb] = people.views;
});

after(async () => {
  if (people) await people.end();
});

const register = (view, login) => registerAccount(view, login, PASSWORD);

// A 300×200 PNG drawn in the page and pasted into the composer, as a
// screenshot tool's copy would arrive.
function pastePicture(page) {
  return page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 300;
    canvas.height = 200;
    const g = canvas.getContext('2d');
    g.fillStyle = '#2f6f8f';
    g.fillRect(0, 0, 300, 200);
    g.fillStyle = '#f2c14e';
    g.beginPath();
    g.arc(220, 60, 30, 0, 2 * Math.PI);
    g.fill();
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    const dt = new DataTransfer();
    dt.items.add(new File([blob], 'снимок.png', { type: 'image/png' }));
    const field = document.querySelector('#msg-text');
    field.focus();
    field.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    return blob.size;
  });
}

test('a pasted picture reaches the peer and opens in the viewer there', async () => {
  await register(vera, 'vera');
  await register(gleb, 'gleb');

  await vera.page.click('#new-chat');
  await vera.page.fill('#sheet .sheet-input', 'gleb');
  await vera.page.click('#sheet .sheet-btn');
  await settle(() => visibleScreens(vera.page), ['screen-chat'], "vera's conversation");

  const size = await pastePicture(vera.page);
  await settle(() => textOf(vera.page, '#sheet-title'), /^Отправить «снимок\.png», \d+(,\d)? (Б|КБ)\?$/, 'the question');
  await vera.page.locator('#sheet .sheet-item', { hasText: 'Отправить' }).click();
  await settle(() => vera.page.evaluate(() => document.querySelector('#msgs .bubble.mine img')?.naturalWidth ?? 0),
    300, "vera's own picture in her conversation");

  await settle(() => gleb.page.locator('#chat-list .row').count(), 1, "gleb's new chat");
  await gleb.page.click('#chat-list .row');
  await settle(() => gleb.page.evaluate(() => document.querySelector('#msgs .bubble img')?.naturalWidth ?? 0),
    300, 'the picture at gleb');
  await gleb.page.click('#msgs .bubble img');
  await settle(() => gleb.page.evaluate(() => document.querySelector('#viewer img')?.naturalWidth ?? 0), 300,
    'the picture in the viewer');
  assert.equal(await textOf(gleb.page, '#viewer .viewer-name'), 'снимок.png');
  await screenshot(gleb.page, 'e2e-media-viewer-430.png');
  await gleb.page.setViewportSize({ width: 1280, height: 800 });
  await screenshot(gleb.page, 'e2e-media-viewer-1280.png');
  await gleb.page.keyboard.press('Escape');
  assert.equal(await gleb.page.locator('#viewer').count(), 0);

  // A dropped file shows at the peer with its size and a save button.
  await vera.page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(2560)], 'смета.xlsx'));
    const target = document.querySelector('#msgs');
    for (const type of ['dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
    }
  });
  await settle(() => textOf(vera.page, '#sheet-title'), 'Отправить «смета.xlsx», 2,5 КБ?', 'the drop question');
  await vera.page.keyboard.press('Enter');
  await settle(() => gleb.page.$$eval('.file-body', (l) => l.map((b) => b.innerText.replace(/\s+/g, ' ').trim())),
    ['📄 смета.xlsx 2,5 КБ Сохранить…'], 'the file at gleb');
  await screenshot(gleb.page, 'e2e-media-file-1280.png');
  const seen = await bubbles(vera.page);
  assert.equal(seen.length, 2);
  assert.ok(size > 0);
  assertCleanConsoles(vera, gleb);
});
