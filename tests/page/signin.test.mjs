import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, closeLeftovers, openPage, FakeCore, okText, errText, until, visibleScreen, text, screenshot,
} from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await closeLeftovers(); await browser.close(); });

const PASS = '0123456789';

test('start-up state line follows appInfo', async () => {
  const cases = [
    [okText({ state: '/home/u/.config/Zivra/state.bin', vault: true, version: '0.2.6' }), 'Хранилище на этом компьютере: готово'],
    // The path is always there; only the vault member says a file is.
    [okText({ state: '/home/u/.config/Zivra/state.bin', vault: false, version: '0.2.6' }), 'Хранилище создастся при первом входе'],
    [okText({ state: '/home/u/.config/Zivra/state.bin', version: '0.2.6' }), 'Хранилище создастся при первом входе'],
    ['<html>502</html>', 'Ядро недоступно: некорректный ответ ядра'],
    ['null', 'Ядро недоступно: некорректный ответ ядра'],
    [errText(''), 'Ядро недоступно: ошибка'],
    [errText('внутренняя ошибка: boom'), 'Ядро недоступно: внутренняя ошибка: boom'],
  ];
  for (const [answer, want] of cases) {
    const core = new FakeCore().on('appInfo', () => answer);
    const t = await openPage(browser, { core });
    await until(() => core.callsOf('me').length, 'me after appInfo');
    assert.equal(await text(t.page, '#auth-state'), want, answer);
    assert.deepEqual(await visibleScreen(t.page), ['screen-auth']);
    assert.equal(await text(t.page, '#auth-err'), '', 'a failed me shows nothing');
    await t.close();
  }
});

test('an account already signed in opens the chat list at start-up', async () => {
  const core = new FakeCore().signIn('marta');
  const t = await openPage(browser, { core });
  await until(async () => (await text(t.page, '#me-login')) === 'marta', 'own login');
  assert.deepEqual(await visibleScreen(t.page), ['screen-chats']);
  assert.equal(await text(t.page, '#me-ava'), 'M');
  assert.deepEqual(core.calls.slice(0, 2).map((c) => c.method), ['appInfo', 'me']);
  await t.close();
});

test('sign-in refuses bad input before calling, then sends the normalised login', async () => {
  const core = new FakeCore();
  let release;
  core.on('quickLogin', (args) => new Promise((resolve) => {
    release = () => { core.signIn(args[0]); resolve(okText({ login: args[0] })); };
  }));
  const t = await openPage(browser, { core });
  const { page } = t;
  await until(async () => (await text(page, '#auth-state')) !== 'Проверяю состояние…', 'state line');
  await screenshot(page, 'signin.png');

  const refused = [
    ['ab', PASS, 'Логин — минимум 3 символа'],
    ['  Ab  ', PASS, 'Логин — минимум 3 символа'],
    ['ivan-1', PASS, 'В логине только латиница в нижнем регистре, цифры и _'],
    ['иван', PASS, 'В логине только латиница в нижнем регистре, цифры и _'],
    ['ivan', '012345678', 'Пароль аккаунта — минимум 10 символов'],
  ];
  for (const [login, pass, want] of refused) {
    await page.fill('#auth-login', login);
    await page.fill('#auth-pass', pass);
    await page.click('#auth-go');
    assert.equal(await text(page, '#auth-err'), want, login);
  }

  await page.fill('#auth-login', ' Ivan_1 ');
  await page.fill('#auth-pass', ' ' + PASS);
  await page.press('#auth-pass', 'Enter');
  await until(() => release, 'quickLogin');
  assert.equal(await text(page, '#auth-err'), '', 'the error line is cleared');
  assert.ok(await page.locator('#auth-go').isDisabled());
  assert.equal(await text(page, '#auth-go'), 'Соединяюсь…');
  release();

  await until(async () => (await visibleScreen(page))[0] === 'screen-chats', 'chat list');
  await until(async () => (await text(page, '#me-login')) === 'ivan_1', 'own login');
  // The password goes as typed, blanks included; only the refused attempts never left the page.
  assert.deepEqual(core.callsOf('quickLogin').map((c) => c.args), [['ivan_1', ' ' + PASS, '', 'login']]);
  assert.equal(await page.inputValue('#auth-pass'), '');
  assert.equal(await page.inputValue('#auth-login'), ' Ivan_1 ');
  assert.ok(await page.locator('#auth-go').isEnabled());
  assert.equal(await text(page, '#auth-go'), 'Войти');
  await t.close();
});

test('register mode: texts, the mode sent, and a failure in the error line', async () => {
  const core = new FakeCore().on('quickLogin', () => errText('такой логин уже занят, выберите другой'));
  const t = await openPage(browser, { core });
  const { page } = t;
  const texts = async () => Promise.all(['#auth-title', '#auth-sub', '#auth-go', '#auth-swap'].map((s) => text(page, s)));

  assert.deepEqual(await texts(), ['Zivra', 'Войдите тем же логином, что и на телефоне.', 'Войти', 'Нет аккаунта? Создать новый']);
  await page.click('#auth-swap');
  assert.deepEqual(await texts(), ['Новый аккаунт', 'Придумайте логин и пароль — код приглашения больше не нужен.',
    'Создать аккаунт', 'У меня уже есть аккаунт — войти']);

  await page.fill('#auth-login', 'olga');
  await page.fill('#auth-pass', PASS);
  await page.press('#auth-login', 'Enter');
  await until(async () => (await text(page, '#auth-err')) !== '', 'the failure');
  assert.equal(await text(page, '#auth-err'), 'такой логин уже занят, выберите другой');
  assert.deepEqual(core.callsOf('quickLogin')[0].args, ['olga', PASS, '', 'register']);
  assert.equal(await text(page, '#auth-go'), 'Создать аккаунт');
  assert.ok(await page.locator('#auth-go').isEnabled());
  assert.equal(await page.inputValue('#auth-pass'), PASS, 'a failed sign-in keeps the password');
  assert.deepEqual(await visibleScreen(page), ['screen-auth']);

  await page.click('#auth-swap');
  assert.deepEqual(await texts(), ['Zivra', 'Войдите тем же логином, что и на телефоне.', 'Войти', 'Нет аккаунта? Создать новый']);
  assert.equal(await text(page, '#auth-err'), '', 'switching mode clears the error');
  await t.close();
});

test('reset link asks first, then forgets the sign-in and switches to register mode', async () => {
  const core = new FakeCore();
  const t = await openPage(browser, { core });
  const { page } = t;
  const asked = [];
  let agree = false;
  page.on('dialog', (d) => { asked.push([d.type(), d.message()]); agree ? d.accept() : d.dismiss(); });
  await page.fill('#auth-login', 'ivan');
  await page.fill('#auth-pass', PASS);
  await page.fill('#auth-login', 'ab');
  await page.click('#auth-go');

  await page.click('#auth-forgot');
  assert.equal(asked.length, 1);
  assert.equal(await text(page, '#auth-err'), '', 'the error line is cleared before asking');
  assert.equal(core.callsOf('forgetLogin').length, 0, 'declined: nothing forgotten');
  assert.equal(await page.inputValue('#auth-login'), 'ab');

  agree = true;
  await page.click('#auth-forgot');
  await until(async () => (await text(page, '#auth-err')) !== '', 'the reset message');
  assert.equal(await text(page, '#auth-err'), 'Локальный вход сброшен. Создайте аккаунт по коду приглашения.');
  assert.equal(core.callsOf('forgetLogin').length, 1);
  assert.equal(await text(page, '#auth-go'), 'Создать аккаунт');
  assert.equal(await page.inputValue('#auth-login'), '');
  assert.equal(await page.inputValue('#auth-pass'), '');
  assert.deepEqual(asked[1], ['confirm', 'Сбросить вход на этом компьютере?\n\n' +
    'Пароль аккаунта восстановить нельзя — сервер хранит только его хэш. ' +
    'Откроется создание новой учётной записи по коду приглашения. ' +
    'Переписка останется на сервере и подтянется в новую учётную запись, ' +
    'если вы войдёте под тем же логином на телефоне.']);
  await t.close();
});
