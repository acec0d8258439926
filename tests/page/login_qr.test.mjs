// QR sign-in (the code, the status events, the agreement after a scan, leaving
// the tab) and checked screenshots of the login panel's screens.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { inModule } from './lib/suite.mjs';
import { checkPicture } from './lib/picture.mjs';
import { userLoginData, userData, qrDataStatus } from './lib/fixtures.mjs';
import {
  AGREED,
  QR_ON,
  loginState,
  settle,
  value,
  waitDisplay,
  QR_IMAGE,
  qrAnswer,
  selectTab,
  waitForLogCount,
  bus,
  loginSuite,
} from './lib/login.mjs';

const { open } = loginSuite();

test('QR sign-in: fetching the code, and answers that are refused', async (t) => {
  await t.test('a good answer shows the image; pressing the tab again asks again', async (t) => {
    const l = await open(t, { answers: { ...QR_ON, on_click_qr: qrAnswer() } });
    await selectTab(l, 'qr');
    await l.waitForLog('QR code login initialized');
    assert.equal(await l.page.getAttribute('#qrCodeImage', 'src'), 'data:image/png;base64,' + QR_IMAGE);
    assert.equal(await l.display('qrRefreshOverlay'), 'none');
    assert.equal(await inModule(l, '/login.js', (m) => m.state.qrCodeData.code), 'qr-code-1');
    await selectTab(l, 'qr');
    await l.waitForCall('on_click_qr', 2);
    assert.deepEqual(await l.calls('stop_qr_request'), [], 'staying on the tab does not stop the poll');
  });
  await t.test('while the code is fetched the image is hidden, not a broken picture', async (t) => {
    const l = await open(t, { answers: { ...QR_ON, on_click_qr: { pending: true } } });
    const visibility = () => l.page.$eval('#qrCodeImage', (e) => getComputedStyle(e).visibility);
    await selectTab(l, 'qr');
    await l.waitForPending('on_click_qr');
    assert.equal(await visibility(), 'hidden');
    await l.resolve('on_click_qr', qrAnswer().value);
    await l.waitForLog('QR code login initialized');
    assert.equal(await visibility(), 'visible');
  });
  const bad = [
    { name: 'rejected', answer: { reject: '获取二维码失败' }, log: '获取二维码失败' },
    { name: 'empty', answer: { value: '' }, log: 'the answer is empty' },
    { name: 'not JSON', answer: { value: '<html>' }, log: 'the answer is not JSON' },
    { name: 'no image', answer: { value: JSON.stringify({ code: 'c' }) }, log: 'the answer holds no QR code' },
    { name: 'image not base64', answer: qrAnswer({ base64_qr: 'abc"><script>' }), log: 'the QR image is not base64' },
    { name: 'image with a data: prefix', answer: qrAnswer({ base64_qr: 'data:image/png;base64,iVBORw0KGgo=' }), log: 'the QR image is not base64' },
    { name: 'image with a line break', answer: qrAnswer({ base64_qr: 'iVBO\nRw0KGgo=' }), log: 'the QR image is not base64' },
    { name: 'image of wrong length', answer: qrAnswer({ base64_qr: 'iVBORw0KGg' }), log: 'the QR image is not base64' },
  ];
  // Each refused answer sends the player back to the phone tab; the next press
  // of the QR tab fetches the next answer.
  const l = await open(t, { answers: { ...QR_ON, on_click_qr: [...bad.map((c) => c.answer), qrAnswer()] } });
  const seen = new Map();
  for (const c of bad) {
    const line = 'Failed to initialize QR login: ' + c.log;
    seen.set(line, (seen.get(line) || 0) + 1);
    await selectTab(l, 'qr');
    await waitForLogCount(l, line, seen.get(line));
    await waitDisplay(l, 'mobileLoginForm', 'block');
    assert.deepEqual(
      [await l.display('qrCodeForm'), await l.display('btn-qr-login'), await l.display('qrRefreshOverlay')],
      ['none', 'block', 'none'],
      c.name
    );
    assert.equal(await l.page.getAttribute('#qrCodeImage', 'src'), '', c.name);
  }
  await selectTab(l, 'qr');
  await l.waitForLog('QR code login initialized');
  assert.equal(await l.page.getAttribute('#qrCodeImage', 'src'), 'data:image/png;base64,' + QR_IMAGE);
});

test('QR sign-in: the status table on the QR tab', async (t) => {
  const cases = [
    { status: 1, image: true },
    { status: 2, image: true },
    { status: 4, image: false, log: '二维码已过期' },
    { status: 0, image: false, log: '二维码已过期' },
    { status: 9, image: true },
  ];
  // One page: each case starts from a fresh code (a press of the QR tab).
  const l = await open(t, { answers: { ...QR_ON, on_click_qr: qrAnswer() } });
  for (const [i, c] of cases.entries()) {
    await selectTab(l, 'qr');
    await l.waitForCall('on_click_qr', i + 1);
    await l.page.waitForFunction(() => document.getElementById('qrCodeImage').getAttribute('src') !== '');
    const expiredBefore = (await l.logTexts('info')).filter((m) => m === '二维码已过期').length;
    await l.page.evaluate(() => (document.getElementById('qrRefreshOverlay').style.display = 'flex'));
    await l.fire('on_qr_status_changed', qrDataStatus(c.status));
    await waitDisplay(l, 'qrRefreshOverlay', 'none');
    const label = 'status ' + c.status;
    const src = await l.page.getAttribute('#qrCodeImage', 'src');
    assert.equal(src, c.image ? 'data:image/png;base64,' + QR_IMAGE : '', label);
    assert.equal(await inModule(l, '/login.js', (m) => m.state.qrCodeStatus.status), c.status, label);
    const expired = (await l.logTexts('info')).filter((m) => m === '二维码已过期').length - expiredBefore;
    assert.equal(expired, c.log ? 1 : 0, label);
    assert.equal(await l.display('qrCodeForm'), 'block', label);
    assert.equal(await loginState(l), 1, label);
  }
  assert.deepEqual(await l.calls('stop_qr_request'), []);

  await l.fireRaw('on_qr_status_changed', '{"status":');
  await l.waitForLog('on_qr_status_changed: unreadable status', { level: 'error' });
  assert.equal(await inModule(l, '/login.js', (m) => m.state.qrCodeStatus.status), 9, 'an unreadable status is dropped');
});

test('QR sign-in: a scan signs in, with the agreement asked first when needed', async (t) => {
  // state: 0 signed in with the player strip; 2 the real-name page, as for any
  // other sign-in of an unverified account; 1 still signed out on the QR tab.
  const cases = [
    { name: 'agreement given', cache: AGREED, is_cert: '1', state: 0 },
    { name: 'agreement given, not verified: the real-name page', cache: AGREED, is_cert: '0', state: 2 },
    { name: 'agreement given, empty is_cert: the real-name page', cache: AGREED, is_cert: '', state: 2 },
    { name: 'agreement asked, agreed', cache: {}, click: 'btn-dialog-yes', is_cert: '1', state: 0 },
    { name: 'agreement asked, agreed, not verified: the real-name page', cache: {}, click: 'btn-dialog-yes', is_cert: '0', state: 2 },
    { name: 'agreement asked, refused: the core is signed out too', cache: {}, click: 'btn-dialog-no', is_cert: '0', state: 1, logout: true },
    { name: 'agreement dialog closed: the core is signed out too', cache: {}, click: 'btn-dialog-close', is_cert: '0', state: 1, logout: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const l = await open(t, { cache: c.cache, answers: { ...QR_ON, on_click_qr: qrAnswer() } });
      await selectTab(l, 'qr');
      await l.waitForLog('QR code login initialized');
      await l.fire('on_qr_status_changed', qrDataStatus(3, userLoginData({ account: 'scanner', is_cert: c.is_cert })));
      if (c.click) {
        await waitDisplay(l, 'dialogPanel', 'block');
        await l.page.click('#' + c.click);
      }
      await settle(l, 120);
      assert.equal(await l.display('logoutForm'), c.state === 0 ? 'flex' : 'none');
      assert.equal(await l.display('realNamePage'), c.state === 2 ? 'flex' : 'none');
      assert.equal(await l.display('loginForm'), c.state === 1 ? 'block' : 'none');
      assert.equal(await l.display('login-main'), c.state === 0 ? 'none' : 'block');
      assert.equal(await loginState(l), c.state);
      assert.deepEqual(await bus(l), c.state === 0 ? [['login', 'scanner']] : []);
      assert.deepEqual(await l.calls('stop_qr_request'), []);
      assert.equal((await l.calls('on_click_logout')).length, c.logout ? 1 : 0);
      if (c.state !== 1) assert.equal(await l.text('loginPlayerName'), '玩家 scanner');
      else assert.equal(await l.display('qrCodeForm'), 'block', 'the page stays on the QR tab');
    });
  }
  await t.test('a verification after a QR sign-in brings the player strip and the login event', async (t) => {
    const l = await open(t, { cache: AGREED, answers: { ...QR_ON, on_click_qr: qrAnswer() } });
    await selectTab(l, 'qr');
    await l.waitForLog('QR code login initialized');
    await l.fire('on_qr_status_changed', qrDataStatus(3, userLoginData({ account: 'scanner', is_cert: '0' })));
    await waitDisplay(l, 'realNamePage', 'flex');
    // The core's answer to a passed verification.
    await l.fire('update_user_data', userLoginData({ account: 'scanner', is_cert: '1' }));
    await waitDisplay(l, 'logoutForm', 'flex');
    await settle(l);
    assert.equal(await l.display('realNamePage'), 'none');
    assert.equal(await loginState(l), 0);
    assert.deepEqual(await bus(l), [['login', 'scanner'], ['login', 'scanner']]);
  });
});

test('QR sign-in: leaving the tab stops the poll; events for another tab are dropped', async (t) => {
  await t.test('leaving the tab sends stop_qr_request', async (t) => {
    const l = await open(t, { answers: { ...QR_ON, on_click_qr: qrAnswer() } });
    await selectTab(l, 'qr');
    await l.waitForLog('QR code login initialized');
    await selectTab(l, 'account');
    await l.waitForCall('stop_qr_request');
    await selectTab(l, 'mobile');
    await settle(l);
    assert.equal((await l.calls('stop_qr_request')).length, 1, 'only leaving the QR tab stops the poll');
  });
  await t.test('a code that arrives after the tab was left is dropped and its poll stopped', async (t) => {
    const l = await open(t, { answers: { ...QR_ON, on_click_qr: { pending: true } } });
    await selectTab(l, 'qr');
    await l.waitForPending('on_click_qr');
    await selectTab(l, 'account');
    await l.resolve('on_click_qr', qrAnswer().value);
    await l.waitForCall('stop_qr_request', 2);
    assert.equal(await l.page.getAttribute('#qrCodeImage', 'src'), '');
    assert.equal(await l.display('accountLoginForm'), 'block');
    assert.equal(await l.display('qrRefreshOverlay'), 'none');
  });
  const dropped = [
    { status: 1, logout: false },
    { status: 4, logout: false },
    { status: 3, logout: true },
  ];
  for (const c of dropped) {
    await t.test('status ' + c.status + ' on the phone tab', async (t) => {
      const l = await open(t, { cache: AGREED, answers: QR_ON });
      await l.fire('on_qr_status_changed', qrDataStatus(c.status, c.status === 3 ? userLoginData() : null));
      await settle(l);
      assert.equal(await l.display('logoutForm'), 'none');
      assert.equal(await loginState(l), 1);
      assert.equal(await inModule(l, '/login.js', (m) => m.state.qrCodeStatus), null);
      assert.equal((await l.calls('on_click_logout')).length, c.logout ? 1 : 0);
      if (c.logout) {
        // The core answers the sign-out with clear_user_data; the page stays signed out.
        await l.fire('clear_user_data');
        await settle(l);
        assert.equal(await l.display('mobileLoginForm'), 'block');
      }
    });
  }
});

// The login panel's screens as the player meets them, each kept as a picture
// and checked for what it shows.
test('screens', async (t) => {
  const l = await open(t, { cache: { savePwd: '1', autoLogin: '1' }, answers: { ...QR_ON, on_click_qr: qrAnswer(), on_mobile_login: { value: '{}' } } });
  // The selected tab's button shows its light image, the others their dark one.
  const tabs = (selected) =>
    ['mobile', 'account', 'qr'].map((tab) => ({ of: '#btn-' + tab + '-login', x: 6, ...(tab === selected ? { atLeast: 170 } : { atMost: 110 }) }));
  // The pointer leaves what it pressed (a hovered button is darker) before each picture.
  const picture = async (name, want) => {
    await l.page.mouse.move(5, 5);
    await checkPicture(l, name, want);
  };
  const finder = [
    { of: '#qrCodeImage', x: 3, y: 3, rgb: [0, 0, 0], tolerance: 40 },
    { of: '#qrCodeImage', x: 10, y: 10, rgb: [255, 255, 255], tolerance: 40 },
    { of: '#qrCodeImage', x: 24, y: 24, rgb: [0, 0, 0], tolerance: 40 },
  ];

  await l.page.fill('#mobileinput', '13812345678');
  await l.page.fill('#codeinput', '123456');
  await l.page.click('#mobile-button-login');
  await waitDisplay(l, 'dialogPanel', 'block');
  await picture('login-agreement-dialog', {
    seen: ['.dialog-box', '#btn-dialog-close', '#text-title', '#text-message', '#btn-dialog-no', '#btn-dialog-yes'],
    unseen: ['#btn-dialog-ok'],
    covered: ['#mobile-button-login', '#agreeCheckbox'],
    texts: {
      '#text-title': '温馨提示',
      '#text-message': '尊敬的用户，你需要详细阅读并勾选同意《游戏许可及服务协议》《隐私保护指引》《儿童隐私保护指引》才可进入游戏',
      '#btn-dialog-yes': '同意',
      '#btn-dialog-no': '拒绝',
    },
    pixels: [{ of: '#btn-dialog-yes', x: 4, rgb: [255, 255, 255] }, { of: '#btn-dialog-no', x: 4, rgb: [255, 255, 255] }],
    inks: [{ of: '#text-title', rgb: [255, 255, 255] }, { of: '#text-message', rgb: [255, 255, 255] }],
  });
  assert.deepEqual(await l.calls('on_mobile_login'), [], 'nothing is sent without the agreement');

  await l.page.click('#btn-dialog-close');
  await picture('login-phone-tab', {
    seen: ['#btn-mobile-login', '#mobileinput', '#codeinput', '#mobile-button-code', '#login-mobile-tip', '#mobile-button-login', '#mobile-autoLogin', '#agreeCheckbox'],
    unseen: ['#dialogPanel', '#accountLoginForm', '#qrCodeForm', '#login-mobile-error', '#logoutForm'],
    values: { '#mobileinput': '13812345678', '#codeinput': '123456' },
    pixels: tabs('mobile'),
  });
  assert.deepEqual([await l.page.isChecked('#agreeCheckbox'), await l.page.isChecked('#mobile-autoLogin')], [false, true]);

  await selectTab(l, 'account');
  await l.fire('update_login_user', userData());
  await l.page.waitForFunction(() => document.getElementById('pwdinput').value !== '');
  await picture('login-account-tab', {
    seen: ['#btn-account-login', '#accinput', '#pwdinput', '#button-login', '#savePassword', '#autoLogin', '#agreeCheckbox'],
    unseen: ['#mobileLoginForm', '#qrCodeForm', '#login-error'],
    values: { '#accinput': 'player01', '#pwdinput': userData().user_token },
    pixels: [...tabs('account'), { of: '#button-login', x: 8, rgb: [255, 255, 255] }],
  });
  assert.deepEqual([await l.page.isChecked('#savePassword'), await l.page.isChecked('#autoLogin')], [true, true]);

  await selectTab(l, 'qr');
  await l.waitForLog('QR code login initialized');
  await picture('login-qr-tab', {
    seen: ['#btn-qr-login', '#qrCode', '#qrCodeImage'],
    unseen: ['#qrRefreshOverlay', '#mobileLoginForm', '#accountLoginForm'],
    boxes: { '#qrCodeImage': { width: 197, height: 197 } },
    pixels: [...tabs('qr'), { of: '#qrCode', x: 4, rgb: [255, 255, 255] }, ...finder],
  });
  assert.equal(await l.page.getAttribute('#qrCodeImage', 'src'), 'data:image/png;base64,' + QR_IMAGE);

  await selectTab(l, 'account');
  await l.fire('update_user_data', userLoginData({ is_cert: '0' }));
  await waitDisplay(l, 'realNamePage', 'flex');
  await picture('login-real-name', {
    seen: ['#login-main', '.register-title', '#realname-name', '#realname-id', '#realname-submit', '#realname-back'],
    unseen: ['#loginForm', '#logoutForm', '#realname-error'],
    texts: { '.register-title': '实名认证', '#realname-submit': '提交认证', '#realname-back': '返回' },
    inks: [{ of: '.register-title', rgb: [0xf8, 0xf8, 0xf8] }],
  });

  await l.fire('update_user_data', userLoginData({ is_cert: '1' }));
  await waitDisplay(l, 'logoutForm', 'flex');
  await picture('login-signed-in', {
    seen: ['#loginPlayerName', '#logoutButton'],
    unseen: ['#login-main', '#realNamePage'],
    texts: { '#loginPlayerName': '玩家 player01', '#logoutButton': '退出登录' },
    boxes: { '#logoutForm': { right: 1060, bottom: 540 } },
    pixels: [{ of: '#loginPlayerName', x: 6, atMost: 90 }, { of: '#logoutButton', x: 4, rgb: [255, 255, 255] }],
    inks: [{ of: '#loginPlayerName', rgb: [255, 255, 255] }],
  });
});
