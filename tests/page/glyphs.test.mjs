// Everything the page draws must show on a plain desktop install: control
// icons are inline drawings that need no font, and every character the page
// writes (and emoji a peer may send) must come from a font the machine has,
// never the empty missing-glyph box.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  ROOT, launch, closeLeftovers, openPage, openSignedIn, FakeCore, chatView, msgView, until, text,
} from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await closeLeftovers(); await browser.close(); });

// What a peer commonly sends: plain, with a variation selector, with a skin
// tone, a flag and a joined family.
const EMOJI = ['😀', '👍', '❤️', '🎉', '😂', '🙏', '🔥', '👋🏽', '🇷🇺', '👨‍👩‍👧'];

// Every character outside ASCII that the page and its formats module carry,
// so a symbol added to either later is checked too.
function pageGlyphs() {
  const source = ['index.html', 'format.mjs']
    .map((name) => fs.readFileSync(path.join(ROOT, 'page', name), 'utf8')).join('');
  // Line by line: no grapheme spans a line break, and the segmenter slows
  // down far more than in proportion on one long text.
  const segmenter = new Intl.Segmenter('ru', { granularity: 'grapheme' });
  const graphemes = source.split('\n').flatMap((line) => Array.from(segmenter.segment(line), (g) => g.segment));
  return [...new Set(graphemes)]
    .filter((g) => /[^\x00-\x7f]/.test(g) && !/^\s+$/u.test(g));
}

// Draws each text in the body's font and names those that come out as the
// missing-glyph box (the same pixels as a code point no font has) or as
// nothing at all.
function unrendered(page, texts) {
  return page.evaluate((list) => {
    const canvas = document.createElement('canvas');
    canvas.width = 200;
    canvas.height = 64;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.font = `32px ${getComputedStyle(document.body).fontFamily}`;
    const draw = (s) => {
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      ctx.fillText(s, 8, 44);
      return ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    };
    const box = draw('\u{10FFFD}');
    const isBox = (pixels) => pixels.every((v, i) => v === box[i]);
    const isBlank = (pixels) => pixels.every((v) => v === 0);
    const name = (s) => Array.from(s, (c) => 'U+' + c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')).join(' ');
    return list.filter((s) => { const p = draw(s); return isBox(p) || isBlank(p); })
      .map((s) => `${s} (${name(s)})`);
  }, texts);
}

test('every character the page writes and common emoji are drawn from an installed font', async () => {
  const t = await openPage(browser);
  // The check itself: a letter is drawn, an unassigned code point is not.
  assert.deepEqual(await unrendered(t.page, ['Ж', '\u0378']), ['\u0378 (U+0378)']);

  const glyphs = pageGlyphs();
  for (const must of ['⏱', '✓', '＋', '↓', '…', '—']) assert.ok(glyphs.includes(must), must);
  assert.deepEqual(await unrendered(t.page, [...glyphs, ...EMOJI]), [], 'drawn as the missing-glyph box');
  await t.close();
});

// Each icon button on screen: a drawing that needs no font, with a real box,
// painted only in the button's own colour, and no loose text beside it.
function visibleIcons(page) {
  return page.$$eval('button.icon-btn, button.round', (buttons) => buttons
    .filter((b) => b.getClientRects().length > 0)
    .map((b) => {
      const svg = b.querySelector(':scope > svg');
      const colour = getComputedStyle(b).color;
      const loose = Array.from(b.childNodes).filter((n) => n.nodeType === Node.TEXT_NODE)
        .map((n) => n.textContent.trim()).join('');
      if (!svg) return { id: b.id, svg: false, loose };
      const box = svg.getBoundingClientRect();
      const drawn = svg.getBBox();
      const paints = Array.from(svg.querySelectorAll('path, circle, rect, line, polyline, polygon, ellipse'), (shape) => {
        const style = getComputedStyle(shape);
        return [style.stroke, style.fill];
      });
      const inked = paints.length > 0 && paints.every((pair) =>
        pair.every((p) => p === 'none' || p === colour) && pair.includes(colour));
      return {
        id: b.id,
        svg: true,
        loose,
        sized: box.width >= 16 && box.height >= 16,
        drawn: drawn.width > 0 && drawn.height > 0,
        inked,
      };
    }));
}

test('control icons are inline drawings in the button colour, and still work by click and keyboard', async () => {
  const core = new FakeCore();
  core.chats = [chatView({ conv: 'c1', login: 'boris', last: 'привет' })];
  // A chat with its own storage time: the header timer is tinted, and its
  // drawing must follow the tint.
  core.ttls.c1 = 3600;
  core.histories.c1 = [msgView({ seq: 1, body: 'привет', at: Date.now() })];
  const t = await openSignedIn(browser, core);
  const { page } = t;
  const all = await page.$$eval('button.icon-btn, button.round', (l) => l.map((b) => b.id));
  const seen = new Set();
  const check = async (state) => {
    for (const icon of await visibleIcons(page)) {
      seen.add(icon.id);
      assert.deepEqual(icon, { id: icon.id, svg: true, loose: '', sized: true, drawn: true, inked: true }, state);
    }
  };

  await until(() => page.locator('#chat-list .row').count(), 'the chat row');
  await check('the chat list');
  await page.focus('#new-chat');
  await page.keyboard.press('Enter');
  await until(async () => (await text(page, '#sheet-title')) === 'Новый чат', 'the new chat sheet by keyboard');
  await page.keyboard.press('Escape');
  await until(async () => (await page.locator('#sheet-back.open').count()) === 0, 'the sheet closed');

  await page.click('#chat-list .row');
  await until(() => page.locator('#hdr-ttl.on').count(), 'the tinted timer');
  await check('an empty composer');
  await page.fill('#msg-text', 'x');
  await check('a composer with text');
  await page.click('#msgs .bubble', { button: 'right' });
  await page.click('#sheet .sheet-item >> text=Ответить');
  await check('the reply bar');
  await page.keyboard.press('Control+f');
  await until(() => page.locator('#find-bar').isVisible(), 'the search bar');
  await check('the search bar');
  await page.keyboard.press('Escape');
  await until(() => t.server.waiting.length === 1, 'a waiting poll');
  t.server.push('newDevice', { at: Date.now() });
  await until(() => page.locator('#device-banner').isVisible(), 'the new-device banner');
  await check('the new-device banner');

  assert.deepEqual([...seen].sort(), [...all].sort(), 'every icon button was seen on screen');
  await page.click('#back');
  await until(async () => (await page.locator('#screen-chats.on').count()) === 1, 'back to the list by click');
  await t.close();
});

test('the fonts the page needs are installed by the setup script', () => {
  const fonts = fs.readFileSync(path.join(ROOT, 'packaging', 'fonts.txt'), 'utf8').trim().split(/\s+/);
  const setup = fs.readFileSync(path.join(ROOT, 'scripts', 'install-deps.sh'), 'utf8').replace(/#.*$/gm, '');
  assert.ok(fonts.includes('fonts-noto-color-emoji'), fonts.join(' '));
  for (const font of fonts) assert.match(setup, new RegExp(`\\s${font}(\\s|$)`, 'm'), font);
});
