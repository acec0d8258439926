// The login panel: tabs, account and phone sign-in, the SMS countdown, the
// settings and remembered credentials, automatic sign-in, logout, the user
// agreement, the real-name page and QR sign-in, with the account commands and
// events of the core faked under the real bridge.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import zlib from 'node:zlib';
import { startServer, openLauncher } from './lib/launcher.mjs';
import { pageSuite, inModule } from './lib/suite.mjs';
import { userLoginData, userData, qrData, qrDataStatus } from './lib/fixtures.mjs';

const AGREED = { agree_user_protocol: '1' };
const QR_ON = { has_func_switch: { value: true } };

const suite = pageSuite();

// The started page for test t, with the page events login and logout recorded.
// options: those of openLauncher, and server (another page server).
async function open(t, options = {}) {
  const launcher = await openLauncher(suite.browser, options.server || suite.server, options);
  launcher.page.setDefaultTimeout(5000);
  t.after(async () => {
    await launcher.close();
    assert.deepEqual(launcher.pageErrors, [], 'uncaught errors in the page');
  });
  await launcher.started();
  await spyOnBus(launcher);
  return launcher;
}

const loginState = (l) => inModule(l, '/login.js', (m) => m.state.loginState());
const startLogin = (l) => inModule(l, '/login.js', (m) => m.StartLogin());
const settle = (l, ms = 60) => l.page.waitForTimeout(ms);
const stored = (l) => l.page.evaluate(() => Object.fromEntries(window.__STUB__.store));
const setStored = (l, key, value) => l.page.evaluate(([k, v]) => window.__STUB__.store.set(k, v), [key, value]);
const checked = (l, id) => l.page.evaluate((i) => document.getElementById(i).checked, id);
const setValue = (l, id, v) => l.page.evaluate(([i, x]) => (document.getElementById(i).value = x), [id, v]);
const value = (l, id) => l.page.evaluate((i) => document.getElementById(i).value, id);
const waitDisplay = (l, id, display) =>
  l.page.waitForFunction(([i, d]) => document.getElementById(i).style.display === d, [id, display], { polling: 20, timeout: 5000 });

// Records the page events login and logout: [name, account or null].
async function spyOnBus(launcher) {
  await launcher.page.evaluate(async () => {
    const { eventManager, EVENT_TYPES } = await import('/launcher_state.js');
    window.__bus = [];
    for (const name of [EVENT_TYPES.LOGIN, EVENT_TYPES.LOGOUT]) {
      eventManager.on(name, (n, data) => window.__bus.push([n, data ? data.account : null]));
    }
  });
}
const bus = (l) => l.page.evaluate(() => window.__bus.slice());

async function signIn(l, fields = {}) {
  await l.fire('update_user_data', userLoginData(fields));
  await waitDisplay(l, 'logoutForm', 'flex');
}

async function selectTab(l, tab) {
  await l.page.click('#btn-' + tab + '-login');
}

// A small PNG of a QR-like pattern, as base64.
function qrPng() {
  const n = 29;
  const scale = 4;
  const size = n * scale;
  const dark = (x, y) => {
    const finder = (fx, fy) => {
      const dx = x - fx;
      const dy = y - fy;
      if (dx < 0 || dy < 0 || dx > 6 || dy > 6) return null;
      return dx === 0 || dy === 0 || dx === 6 || dy === 6 || (dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4);
    };
    for (const [fx, fy] of [[0, 0], [n - 7, 0], [0, n - 7]]) {
      const f = finder(fx, fy);
      if (f !== null) return f;
    }
    return ((x * 7 + y * 13 + x * y) % 5) < 2;
  };
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size);
    for (let x = 0; x < size; x++) row[1 + x] = dark(Math.floor(x / scale), Math.floor(y / scale)) ? 0 : 255;
    rows.push(row);
  }
  const crcTable = Array.from({ length: 256 }, (_, k) => {
    let c = k;
    for (let i = 0; i < 8; i++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // greyscale
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
  return png.toString('base64');
}
const QR_IMAGE = qrPng();
const qrAnswer = (fields = {}) => ({ value: JSON.stringify(qrData({ base64_qr: QR_IMAGE, ...fields })) });

// ---------------------------------------------------------------------------

test('tabs: the phone tab first; the QR tab follows the switch on every check_update', async (t) => {
  const l = await open(t, { answers: { has_func_switch: [{ value: true }, { value: false }, { reject: 'no switch' }, { value: true }], on_click_qr: qrAnswer() } });
  const layout = () =>
    l.page.evaluate(() => ({
      bar: document.querySelector('.login-methods').className,
      qr: document.getElementById('btn-qr-login').style.display,
      mobile: document.getElementById('mobileLoginForm').style.display,
      account: document.getElementById('accountLoginForm').style.display,
      qrBody: document.getElementById('qrCodeForm').style.display,
      pressed: ['mobile', 'account', 'qr'].map((n) => document.getElementById('btn-' + n + '-login').getAttribute('aria-pressed')),
    }));
  assert.deepEqual(await l.calls('has_func_switch'), [{ switchName: 'qrLogin' }]);
  assert.deepEqual(await layout(), {
    bar: 'login-methods login-methods-3',
    qr: 'block',
    mobile: 'block',
    account: 'none',
    qrBody: 'none',
    pressed: ['true', 'false', 'false'],
  });

  await selectTab(l, 'qr');
  await l.waitForLog('QR code login initialized');
  await l.fire('check_update');
  await l.waitForCall('stop_qr_request');
  let now = await layout();
  assert.equal(now.bar, 'login-methods login-methods-2');
  assert.deepEqual([now.qr, now.mobile, now.qrBody], ['none', 'block', 'none'], 'switch off: back on the phone tab');
  assert.deepEqual(now.pressed, ['true', 'false', 'false']);

  await l.fire('check_update');
  await l.waitForCall('has_func_switch', 3);
  await settle(l);
  assert.equal((await layout()).qr, 'none', 'a refused switch query hides the QR tab');
  await l.fire('check_update');
  await l.waitForCall('has_func_switch', 4);
  await settle(l);
  now = await layout();
  assert.deepEqual([now.qr, now.bar, now.mobile], ['block', 'login-methods login-methods-3', 'block']);
});

test('account sign-in: checks, agreement, rejections and what is sent', async (t) => {
  const cases = [
    { name: 'empty account', account: '', password: 'secret1', label: '账号或密码不能为空。' },
    { name: 'empty password', account: 'player01', password: '', label: '账号或密码不能为空。' },
    { name: 'agreement missing', account: 'player01', password: 'secret1', cache: {}, dialog: true },
    {
      name: 'rejection with the argument prefix',
      account: 'p',
      password: 'secret1',
      reject: '参数错误：账号长度为6到18位，参数错误：',
      label: '账号长度为6到18位，参数错误：',
    },
    { name: 'rejection with markup', account: 'player01', password: 'secret1', reject: '<img src=x onerror="window.__xss=1">错误', label: '<img src=x onerror="window.__xss=1">错误' },
    { name: 'accepted, over-long fields go as typed', account: 'a'.repeat(40), password: ' pw '.repeat(10), sent: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const answers = { on_click_login: c.reject ? { reject: c.reject } : { value: JSON.stringify(userLoginData()) } };
      const l = await open(t, { answers, cache: c.cache || AGREED });
      await selectTab(l, 'account');
      await l.page.fill('#accinput', c.account);
      await l.page.fill('#pwdinput', c.password);
      await l.page.press('#pwdinput', 'Enter');
      await settle(l);
      assert.equal(l.page.url(), l.url, 'Enter does not submit the form');
      await l.page.click('#button-login');
      await settle(l);
      const sent = await l.calls('on_click_login');
      if (c.label) {
        assert.equal(await l.display('login-error'), 'block');
        assert.equal(await l.text('login-error'), c.label);
        assert.equal(await l.page.evaluate(() => document.querySelectorAll('#login-error *').length), 0, 'no markup');
        assert.equal(await l.page.evaluate(() => window.__xss), undefined);
      } else {
        assert.equal(await l.display('login-error'), 'none');
      }
      assert.equal(await l.display('dialogPanel'), c.dialog ? 'block' : 'none');
      assert.equal(sent.length, c.dialog || c.label === '账号或密码不能为空。' ? 0 : 1);
      if (c.reject) assert.ok((await l.logTexts('error')).includes('登录失败: ' + c.reject));
      if (c.sent) assert.deepEqual(sent, [{ account: c.account, password: c.password, format: '' }]);
      assert.equal(await l.display('login-overlay'), 'none');
    });
  }
});

test('the busy overlay covers the panel while a sign-in runs', async (t) => {
  const l = await open(t, { answers: { on_mobile_login: { pending: true } }, cache: AGREED });
  await l.page.fill('#mobileinput', '13812345678');
  await l.page.fill('#codeinput', '1234');
  await l.page.click('#mobile-button-login');
  await l.waitForPending('on_mobile_login');
  assert.equal(await l.display('login-overlay'), 'flex');
  assert.equal(await l.page.evaluate(() => document.querySelector('.login-loading-text').textContent), '正在登录中...');
  await l.reject('on_mobile_login', '验证码错误');
  await waitDisplay(l, 'login-overlay', 'none');
  assert.equal(await l.text('login-mobile-error'), '验证码错误');
  assert.ok((await l.logTexts('error')).includes('登录失败: 验证码错误'));
});

test('phone sign-in: checks, the remembered number and the agreement', async (t) => {
  const cases = [
    { name: 'empty phone', phone: '', code: '1234', label: '手机或验证码不能为空', stored: undefined },
    { name: 'empty code', phone: '13812345678', code: '', label: '手机或验证码不能为空', stored: undefined },
    { name: 'agreement refused', phone: '13812345678', code: '1234', cache: {}, refuse: true, stored: '13812345678' },
    { name: 'rejected', phone: '1381234', code: '1234', reject: '参数错误：手机号格式错误', label: '手机号格式错误', stored: '1381234' },
    { name: 'accepted', phone: '13812345678', code: '123456', sent: true, stored: '13812345678' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const answers = { on_mobile_login: c.reject ? { reject: c.reject } : { value: JSON.stringify(userLoginData()) } };
      const l = await open(t, { answers, cache: c.cache || AGREED });
      await l.page.fill('#mobileinput', c.phone);
      await l.page.fill('#codeinput', c.code);
      await l.page.click('#mobile-button-login');
      await settle(l);
      if (c.refuse) {
        assert.equal(await l.display('dialogPanel'), 'block');
        await l.page.click('#btn-dialog-no');
        await settle(l);
        assert.equal(await checked(l, 'agreeCheckbox'), false);
      }
      assert.equal((await stored(l)).LOGIN_PHONE, c.stored);
      const sent = await l.calls('on_mobile_login');
      assert.deepEqual(sent, c.sent || c.reject ? [{ phone: c.phone, code: c.code }] : []);
      if (c.label) assert.equal(await l.text('login-mobile-error'), c.label);
      else assert.equal(await l.display('login-mobile-error'), 'none');
    });
  }
  await t.test('the next start shows the remembered number', async (t) => {
    const l = await open(t, { cache: { LOGIN_PHONE: '13912345678' } });
    assert.equal(await value(l, 'mobileinput'), '13912345678');
  });
});

test('SMS code: the number rule and rejections; the agreement does not gate it', async (t) => {
  const cases = [
    { phone: '', label: '请输入手机号' },
    { phone: '12812345678', label: '请输入正确的手机号' },
    { phone: '1381234567', label: '请输入正确的手机号' },
    { phone: '138123456789', label: '请输入正确的手机号' },
    { phone: ' 13812345678', label: '请输入正确的手机号' },
    { phone: '1381234567a', label: '请输入正确的手机号' },
    { phone: '19912345678', reject: '参数错误：发送过于频繁', label: '发送过于频繁' },
  ];
  // Refused requests start no countdown, so the cases share one page.
  const l = await open(t, { answers: { get_mobile_code: { reject: '参数错误：发送过于频繁' } } });
  for (const c of cases) {
    await l.page.fill('#mobileinput', c.phone);
    await l.page.click('#mobile-button-code');
    await settle(l);
    const button = await l.page.evaluate(() => {
      const b = document.getElementById('mobile-button-code');
      return { text: b.textContent, disabled: b.disabled };
    });
    assert.equal(await l.text('login-mobile-error'), c.label, JSON.stringify(c.phone));
    assert.deepEqual(button, { text: '获取验证码', disabled: false });
    assert.ok((await l.logTexts('error')).includes('发送验证码失败: ' + (c.reject || c.label)));
  }
  assert.deepEqual(await l.calls('get_mobile_code'), [{ phone: '19912345678' }]);
  assert.equal(await l.display('dialogPanel'), 'none');

  await t.test('a good number is sent and the code field emptied', async (t) => {
    const l = await open(t, { answers: { get_mobile_code: { value: '' } } });
    await l.page.fill('#mobileinput', '13812345678');
    await l.page.fill('#codeinput', 'old');
    await l.page.click('#mobile-button-code');
    await l.page.waitForFunction(() => document.getElementById('mobile-button-code').disabled);
    assert.deepEqual(await l.calls('get_mobile_code'), [{ phone: '13812345678' }]);
    assert.equal(await l.text('mobile-button-code'), '60秒后重试');
    assert.equal(await value(l, 'codeinput'), '');
    assert.equal(await l.display('dialogPanel'), 'none', 'no agreement asked');
  });
});

test('SMS code: the button counts down 60 s and is usable again', async (t) => {
  const l = await open(t, { clock: { time: Date.parse('2026-01-01T00:00:00Z') }, answers: { get_mobile_code: { value: '' } } });
  const button = () =>
    l.page.evaluate(() => {
      const b = document.getElementById('mobile-button-code');
      return [b.textContent, b.disabled, b.style.opacity];
    });
  await l.page.fill('#mobileinput', '13812345678');
  await l.page.click('#mobile-button-code');
  await l.page.waitForFunction(() => document.getElementById('mobile-button-code').disabled);
  assert.deepEqual(await button(), ['60秒后重试', true, '0.5']);
  await l.page.clock.runFor(1000);
  assert.deepEqual(await button(), ['59秒后重试', true, '0.5']);
  await selectTab(l, 'account');
  await l.page.clock.runFor(58000);
  assert.deepEqual(await button(), ['1秒后重试', true, '0.5'], 'changing tabs does not stop it');
  await l.page.clock.runFor(1000);
  assert.deepEqual(await button(), ['获取验证码', false, '1']);
  await l.page.clock.runFor(5000);
  assert.deepEqual(await button(), ['获取验证码', false, '1']);
});

test('settings: stored values at start and the coupling of the boxes', async (t) => {
  const starts = [
    { cache: { autoLogin: '1', savePwd: '1', agree_user_protocol: '1' }, boxes: [true, true, true, true] },
    { cache: { autoLogin: '0', savePwd: '2', agree_user_protocol: '2' }, boxes: [false, false, true, false] },
    { cache: { autoLogin: 'yes', savePwd: '', agree_user_protocol: 'x' }, boxes: [false, false, false, false] },
    { cache: {}, boxes: [false, false, false, false] },
  ];
  const boxes = (l) => Promise.all(['autoLogin', 'mobile-autoLogin', 'savePassword', 'agreeCheckbox'].map((id) => checked(l, id)));
  for (const s of starts) {
    await t.test('start with ' + JSON.stringify(s.cache), async (t) => {
      const l = await open(t, { cache: s.cache });
      assert.deepEqual(await boxes(l), s.boxes);
    });
  }
  const changes = [
    { name: 'ticking auto login on the phone tab', cache: {}, tab: 'mobile', click: 'mobile-autoLogin', boxes: [true, true, true, false], store: { autoLogin: '1', savePwd: '1' } },
    { name: 'ticking auto login on the account tab', cache: {}, tab: 'account', click: 'autoLogin', boxes: [true, true, true, false], store: { autoLogin: '1', savePwd: '1' } },
    { name: 'unticking save password', cache: { autoLogin: '1', savePwd: '1' }, tab: 'account', click: 'savePassword', boxes: [false, false, false, false], store: { autoLogin: '0', savePwd: '0' } },
    { name: 'unticking auto login keeps save password', cache: { autoLogin: '1', savePwd: '1' }, tab: 'account', click: 'autoLogin', boxes: [false, false, true, false], store: { autoLogin: '0', savePwd: '1' } },
    { name: 'ticking the agreement', cache: {}, tab: 'mobile', click: 'agreeCheckbox', boxes: [false, false, false, true], store: { agree_user_protocol: '1' } },
    { name: 'unticking the agreement', cache: { agree_user_protocol: '1' }, tab: 'mobile', click: 'agreeCheckbox', boxes: [false, false, false, false], store: { agree_user_protocol: '0' } },
  ];
  for (const c of changes) {
    await t.test(c.name, async (t) => {
      const l = await open(t, { cache: c.cache });
      await selectTab(l, c.tab);
      await l.page.click('#' + c.click);
      await settle(l);
      assert.deepEqual(await boxes(l), c.boxes);
      const now = await stored(l);
      for (const [k, v] of Object.entries(c.store)) assert.equal(now[k], v, k);
    });
  }
});

test('remembered credentials: the stored digest goes with format "m" until the player types', async (t) => {
  const l = await open(t, { cache: { ...AGREED, savePwd: '1' }, answers: { on_click_login: { value: '{}' } } });
  await setValue(l, 'accinput', 'typed');
  await l.page.evaluate(() => {
    const e = document.getElementById('login-error');
    e.style.display = 'block';
  });
  await l.fire('update_login_user', userData());
  await l.page.waitForFunction(() => document.getElementById('pwdinput').value !== '');
  assert.equal(await value(l, 'accinput'), 'player01');
  assert.equal(await value(l, 'pwdinput'), userData().user_token);
  assert.equal(await l.display('login-error'), 'none', 'the tab error labels are hidden');
  await selectTab(l, 'account');
  await l.page.click('#button-login');
  await l.waitForCall('on_click_login');
  await l.page.focus('#pwdinput');
  await l.page.keyboard.press('End');
  await l.page.keyboard.type('x');
  await l.page.click('#button-login');
  await l.waitForCall('on_click_login', 2);
  assert.deepEqual(await l.calls('on_click_login'), [
    { account: 'player01', password: userData().user_token, format: 'm' },
    { account: 'player01', password: userData().user_token + 'x', format: '' },
  ]);

  await t.test('without save password only the account is filled', async (t) => {
    const l = await open(t, { cache: { savePwd: '0' } });
    await l.fire('update_login_user', userData());
    await l.page.waitForFunction(() => document.getElementById('accinput').value === 'player01');
    await settle(l);
    assert.equal(await value(l, 'pwdinput'), '');
  });
  await t.test('an empty user name fills nothing', async (t) => {
    const l = await open(t, { cache: { savePwd: '1' } });
    await l.fire('update_login_user', userData({ user_name: '' }));
    await settle(l);
    assert.deepEqual([await value(l, 'accinput'), await value(l, 'pwdinput')], ['', '']);
  });
});

test('applying a sign-in: the strip, the bus, the patch query and the QR poll stop', async (t) => {
  const cases = [
    { is_cert: '1', strip: 'flex', realName: 'none', state: 0, shared: true },
    { is_cert: '0', strip: 'none', realName: 'flex', state: 2, shared: false },
    { is_cert: '', strip: 'flex', realName: 'none', state: 2, shared: true },
  ];
  for (const c of cases) {
    await t.test('is_cert ' + JSON.stringify(c.is_cert), async (t) => {
      const l = await open(t);
      await l.fire('update_user_data', userLoginData({ is_cert: c.is_cert, account: '<b>ann</b>' }));
      await l.waitForCall('stop_qr_request');
      await settle(l);
      assert.equal(await l.display('logoutForm'), c.strip);
      assert.equal(await l.display('realNamePage'), c.realName);
      assert.equal(await loginState(l), c.state);
      assert.equal(await l.text('loginPlayerName'), '玩家 <b>ann</b>');
      assert.equal(await l.page.evaluate(() => document.querySelectorAll('#loginPlayerName *').length), 0);
      const shared = await l.page.evaluate(async () => (await import('/launcher_state.js')).LauncherState.loginState);
      assert.equal(shared, c.shared);
      assert.deepEqual(await bus(l), c.shared ? [['login', '<b>ann</b>']] : []);
      assert.equal((await l.calls('query_launcher_patch')).length, c.shared ? 1 : 0);
      if (c.shared) assert.equal(await l.display('login-main'), 'none');
    });
  }
  await t.test('unreadable login data changes nothing', async (t) => {
    const l = await open(t);
    await l.fireRaw('update_user_data', 'not a record');
    await l.waitForLog('update_user_data: unreadable login data', { level: 'error' });
    assert.equal(await l.display('login-main'), 'block');
    assert.equal(await loginState(l), 1);
  });
  await t.test('a rejected stop_qr_request is only logged', async (t) => {
    const l = await open(t, { answers: { stop_qr_request: { reject: 'stop failed' } } });
    await signIn(l);
    await l.waitForLog('stopQrTask: stop failed', { level: 'error' });
    assert.equal(await loginState(l), 0);
  });
});

test('a sign-in that arrives while the page still starts is applied after the start', async (t) => {
  // The fourth listen call (on_qr_status_changed) fires update_user_data before initLogin.
  const listen = [1, 2, 3].map((i) => ({ value: i }));
  listen.push({ value: 4, before: [['update_user_data', userLoginData()]] });
  listen.push({ value: 5 });
  const l = await open(t, { answers: { 'plugin:event|listen': listen } });
  await waitDisplay(l, 'logoutForm', 'flex');
  assert.equal(await l.display('login-main'), 'none');
  assert.equal(await loginState(l), 0);
});

test('real-name verification: checks, a pending submission, rejection, success and back', async (t) => {
  const l = await open(t, { answers: { on_click_auth: [{ reject: '参数错误：身份证号长度错误' }, { pending: true }] } });
  await l.fire('update_user_data', userLoginData({ is_cert: '0' }));
  await waitDisplay(l, 'realNamePage', 'flex');
  assert.deepEqual(
    [await l.display('loginForm'), await l.display('login-main'), await l.display('logoutForm')],
    ['none', 'block', 'none']
  );
  assert.ok((await l.logTexts('info')).includes('打开实名认证面板'));
  const buttons = () =>
    l.page.evaluate(() => ['realname-submit', 'realname-back'].map((i) => [document.getElementById(i).textContent, document.getElementById(i).disabled]));

  await l.page.fill('#realname-name', '   ');
  await l.page.fill('#realname-id', '110101199001011234');
  await l.page.click('#realname-submit');
  await settle(l);
  assert.equal(await l.text('realname-error'), '真实姓名和身份证号不能为空');
  assert.deepEqual(await l.calls('on_click_auth'), []);
  assert.deepEqual(await buttons(), [['提交认证', false], ['返回', false]]);

  await l.page.fill('#realname-name', '  张三 ');
  await l.page.fill('#realname-id', ' 11010119900101123 ');
  await l.page.click('#realname-submit');
  await l.waitForLog('实名认证失败: 参数错误：身份证号长度错误', { level: 'error' });
  assert.equal(await l.text('realname-error'), '身份证号长度错误');
  assert.deepEqual(await buttons(), [['提交认证', false], ['返回', false]]);

  await l.page.fill('#realname-id', '110101199001011234');
  await l.page.click('#realname-submit');
  await l.waitForPending('on_click_auth');
  assert.deepEqual(await buttons(), [['提交中...', true], ['返回', true]]);
  assert.equal(await l.display('login-overlay'), 'flex');
  assert.equal(await l.page.evaluate(() => document.querySelector('.login-loading-text').textContent), '正在提交实名认证...');
  assert.equal(await l.display('realname-error'), 'none');
  await l.resolve('on_click_auth', JSON.stringify({ is_cert: '1', birth_date: '1990-01-01', left_play_time: 0, age: 35, is_adult: 1 }));
  await l.waitForLog('实名认证成功，等待用户数据更新事件...');
  assert.deepEqual((await l.calls('on_click_auth')).at(-1), { realName: '张三', idCard: '110101199001011234' });
  assert.equal(await l.display('realNamePage'), 'flex', 'the page waits for the login data');
  assert.equal(await l.display('login-overlay'), 'none');

  await l.fire('update_user_data', userLoginData({ is_cert: '0' }));
  await settle(l);
  assert.equal(await l.display('realNamePage'), 'flex', 'still unverified: the page stays');
  await l.fire('update_user_data', userLoginData({ is_cert: '1' }));
  await waitDisplay(l, 'realNamePage', 'none');
  await waitDisplay(l, 'logoutForm', 'flex');
  assert.equal(await loginState(l), 0);
  assert.deepEqual(await bus(l), [['login', 'player01'], ['login', 'player01']], 'LOGIN once more after the verification');

  await t.test('back with an unverified account brings the login form back', async (t) => {
    const l = await open(t);
    await l.fire('update_user_data', userLoginData({ is_cert: '0' }));
    await waitDisplay(l, 'realNamePage', 'flex');
    await l.page.fill('#realname-name', '张三');
    await l.page.click('#realname-back');
    assert.deepEqual(
      [await l.display('realNamePage'), await l.display('loginForm'), await l.display('logoutForm')],
      ['none', 'block', 'none']
    );
    assert.equal(await loginState(l), 2);
    assert.equal(await value(l, 'realname-name'), '张三', 'the fields keep their text');
  });
});

test('automatic sign-in: when it runs, success, and a rejection is not retried', async (t) => {
  const skips = [
    { name: 'signed in', cache: { autoLogin: '1', USER_INFO: 'abcdef' }, signedIn: true, log: '已经登录，跳过自动登录' },
    { name: 'awaiting verification', cache: { autoLogin: '1', USER_INFO: 'abcdef' }, signedIn: { is_cert: '0' }, log: '已经登录，跳过自动登录' },
    { name: 'auto login off', cache: { autoLogin: '0', USER_INFO: 'abcdef' }, log: '未启用自动登录，跳过自动登录' },
    { name: 'no token', cache: { autoLogin: '1' }, log: '没有 token 或 token 无效，无法自动登录' },
    { name: 'a token of 5 characters', cache: { autoLogin: '1', USER_INFO: '12345' }, log: '没有 token 或 token 无效，无法自动登录' },
  ];
  for (const s of skips) {
    await t.test('skipped: ' + s.name, async (t) => {
      const l = await open(t, { cache: s.cache });
      if (s.signedIn === true) await signIn(l);
      else if (s.signedIn) {
        await l.fire('update_user_data', userLoginData(s.signedIn));
        await waitDisplay(l, 'realNamePage', 'flex');
      }
      await startLogin(l);
      assert.ok((await l.logTexts('info')).includes(s.log));
      assert.deepEqual(await l.calls('on_auto_login'), []);
    });
  }

  await t.test('success: the panel hides, the overlay shows, update_user_data signs in', async (t) => {
    const l = await open(t, { cache: { autoLogin: '1', USER_INFO: 'abcdef' }, answers: { on_auto_login: { pending: true } } });
    const run = startLogin(l);
    await l.waitForPending('on_auto_login');
    assert.deepEqual([await l.display('login-main'), await l.display('login-overlay')], ['none', 'flex']);
    assert.equal(await l.page.evaluate(() => document.querySelector('.login-loading-text').textContent), '正在自动登录中...');
    assert.ok((await l.logTexts('info')).includes('检测到 token 且启用自动登录，开始自动登录'));
    await l.resolve('on_auto_login', JSON.stringify(userLoginData()));
    await run;
    assert.equal(await l.display('login-overlay'), 'none');
    await signIn(l);
  });

  await t.test('a rejection brings the panel back once; later checks do not retry until a sign-out', async (t) => {
    const l = await open(t, { cache: { autoLogin: '1', USER_INFO: 'abcdef' }, answers: { on_auto_login: { reject: '登录已过期' } } });
    await selectTab(l, 'account');
    await Promise.all([startLogin(l), startLogin(l)]);
    assert.equal((await l.calls('on_auto_login')).length, 1, 'overlapping checks share one attempt');
    assert.ok((await l.logTexts('error')).includes('fail to auto login 登录已过期'));
    assert.deepEqual(
      [await l.display('login-main'), await l.display('loginForm'), await l.display('accountLoginForm'), await l.display('login-overlay')],
      ['block', 'block', 'block', 'none']
    );
    await startLogin(l);
    await startLogin(l);
    assert.equal((await l.calls('on_auto_login')).length, 1, 'not retried on later checks');

    // The player signs in and out; a token stored again is tried again.
    await signIn(l);
    await l.page.click('#logoutButton');
    await waitDisplay(l, 'login-main', 'block');
    await setStored(l, 'USER_INFO', 'abcdef');
    await startLogin(l);
    assert.equal((await l.calls('on_auto_login')).length, 2);
  });
});

test('logout: with and without a running game, refusals, and the native sign-out', async (t) => {
  const runGame = (l) =>
    inModule(l, '/launcher_state.js', (m) => {
      m.LauncherState.launchState = { launch_mode: 1, games: [{ pid: 7, name: 'Tessarine' }] };
    });
  const cases = [
    { name: 'no game, save password off', savePwd: '0', password: '', out: true },
    { name: 'no game, save password on', savePwd: '1', password: 'digest', out: true },
    { name: 'game running, confirmed', game: true, confirm: true, password: '', out: true, kill: true },
    { name: 'game running, refused', game: true, confirm: false, password: 'digest', out: false },
    { name: 'logout rejected', reject: '网络错误', password: 'digest', out: false, log: '登出失败: 网络错误' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const answers = c.reject ? { on_click_logout: { reject: c.reject } } : {};
      const l = await open(t, { cache: { savePwd: c.savePwd || '0', USER_INFO: 'tokentoken' }, answers });
      await setValue(l, 'pwdinput', 'digest');
      await signIn(l);
      if (c.game) await runGame(l);
      let asked = null;
      l.page.once('dialog', (d) => {
        asked = d.message();
        return c.confirm ? d.accept() : d.dismiss();
      });
      await l.page.click('#logoutButton');
      await settle(l, 150);
      assert.equal(asked, c.game ? '此操作会关闭正在运行中的游戏, 确定要退出登录吗？' : null);
      const cmds = (await l.commands()).filter((x) => ['kill_game_if_exist', 'on_click_logout'].includes(x));
      assert.deepEqual(cmds, c.kill ? ['kill_game_if_exist', 'on_click_logout'] : c.game && !c.confirm ? [] : ['on_click_logout']);
      assert.equal(await l.display('logoutForm'), c.out ? 'none' : 'flex');
      assert.equal(await l.display('login-main'), c.out ? 'block' : 'none');
      assert.equal((await stored(l)).USER_INFO, c.out ? undefined : 'tokentoken');
      assert.equal(await value(l, 'pwdinput'), c.password);
      assert.equal(await loginState(l), c.out ? 1 : 0);
      if (c.out) {
        assert.ok((await l.logTexts('info')).includes('用户已登出，USER_INFO token已清除'));
        assert.deepEqual((await bus(l)).at(-1), ['logout', null]);
      }
      if (c.log) assert.ok((await l.logTexts('error')).includes(c.log));
      assert.equal(await l.page.evaluate(() => document.getElementById('logoutButton').disabled), false);
    });
  }

  await t.test('clear_user_data signs the page out and keeps the password field', async (t) => {
    const l = await open(t, { cache: { USER_INFO: 'tokentoken' } });
    await setValue(l, 'pwdinput', 'digest');
    await signIn(l);
    await l.fire('clear_user_data');
    await waitDisplay(l, 'login-main', 'block');
    await settle(l);
    assert.equal(await l.display('logoutForm'), 'none');
    assert.equal((await stored(l)).USER_INFO, undefined);
    assert.equal(await value(l, 'pwdinput'), 'digest');
    assert.deepEqual(await bus(l), [['login', 'player01'], ['logout', null], ['logout', null]]);
    assert.equal(await inModule(l, '/login.js', (m) => m.state.loginUser.user_token), null);
  });
});

test('the agreement dialog: agree, refuse and close', async (t) => {
  const cases = [
    { button: 'btn-dialog-yes', start: {}, box: true, stored: '1' },
    { button: 'btn-dialog-no', start: { agree_user_protocol: '0' }, box: false, stored: '0' },
    { button: 'btn-dialog-close', start: {}, box: false, stored: undefined },
  ];
  for (const c of cases) {
    await t.test(c.button, async (t) => {
      const l = await open(t, { cache: c.start, answers: { on_click_login: { value: '{}' } } });
      await selectTab(l, 'account');
      await l.page.fill('#accinput', 'player01');
      await l.page.fill('#pwdinput', 'secret1');
      await l.page.click('#button-login');
      await waitDisplay(l, 'dialogPanel', 'block');
      const dialog = await l.page.evaluate(() => ({
        title: document.getElementById('text-title').textContent,
        message: document.getElementById('text-message').textContent,
        shown: ['btn-dialog-yes', 'btn-dialog-no', 'btn-dialog-ok', 'btn-dialog-close'].map((i) => [
          document.getElementById(i).textContent,
          document.getElementById(i).style.display,
        ]),
      }));
      assert.deepEqual(dialog, {
        title: '温馨提示',
        message: '尊敬的用户，你需要详细阅读并勾选同意《游戏许可及服务协议》《隐私保护指引》《儿童隐私保护指引》才可进入游戏',
        shown: [['同意', 'block'], ['拒绝', 'block'], ['确定', 'none'], ['', 'block']],
      });
      await l.page.click('#' + c.button);
      await settle(l);
      assert.equal(await l.display('dialogPanel'), 'none');
      assert.equal(await checked(l, 'agreeCheckbox'), c.box);
      assert.equal((await stored(l)).agree_user_protocol, c.stored === undefined ? c.start.agree_user_protocol : c.stored);
      assert.deepEqual(await l.calls('on_click_login'), [], 'agreeing does not send the sign-in');
      if (c.box) {
        await l.page.click('#button-login');
        await l.waitForCall('on_click_login');
      }
    });
  }
});

test('the agreement links carry the build host and open in the system browser', async (t) => {
  const own = await startServer({ settings: { LAUNCHER_AGREEMENT_HOST: 'terms.example.test:8443', LAUNCHER_ACCOUNT_APP_ID: 'abcdefgh12345678' } });
  t.after(() => own.close());
  const l = await open(t, { server: own });
  const hrefs = await l.page.$$eval('.privicy-form .external-link', (links) => links.map((a) => a.href));
  const query = '?app_id=abcdefgh12345678&package_name=com.velkor.brenthaven.pc&channel_id=pty71736';
  assert.deepEqual(hrefs, ['Agreement', 'privacy', 'Children'].map((p) => 'https://terms.example.test:8443/v19/' + p + query));
  await l.page.click('text=儿童隐私保护指引');
  await l.waitForCall('open_url');
  assert.deepEqual(await l.calls('open_url'), [{ url: hrefs[2] }]);
  assert.equal(l.page.url(), l.url);
});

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
  for (const c of bad) {
    await t.test(c.name, async (t) => {
      const l = await open(t, { answers: { ...QR_ON, on_click_qr: c.answer } });
      await selectTab(l, 'qr');
      await l.waitForLog('Failed to initialize QR login: ' + c.log, { level: 'error' });
      await waitDisplay(l, 'mobileLoginForm', 'block');
      assert.deepEqual(
        [await l.display('qrCodeForm'), await l.display('btn-qr-login'), await l.display('qrRefreshOverlay')],
        ['none', 'block', 'none']
      );
      assert.equal(await l.page.getAttribute('#qrCodeImage', 'src'), '');
    });
  }
});

test('QR sign-in: the status table on the QR tab', async (t) => {
  const cases = [
    { status: 1, image: true },
    { status: 2, image: true },
    { status: 4, image: false, log: '二维码已过期' },
    { status: 0, image: false, log: '二维码已过期' },
    { status: 9, image: true },
  ];
  for (const c of cases) {
    await t.test('status ' + c.status, async (t) => {
      const l = await open(t, { answers: { ...QR_ON, on_click_qr: qrAnswer() } });
      await selectTab(l, 'qr');
      await l.waitForLog('QR code login initialized');
      await l.page.evaluate(() => (document.getElementById('qrRefreshOverlay').style.display = 'flex'));
      await l.fire('on_qr_status_changed', qrDataStatus(c.status));
      await waitDisplay(l, 'qrRefreshOverlay', 'none');
      const src = await l.page.getAttribute('#qrCodeImage', 'src');
      assert.equal(src, c.image ? 'data:image/png;base64,' + QR_IMAGE : '');
      assert.equal(await inModule(l, '/login.js', (m) => m.state.qrCodeStatus.status), c.status);
      assert.equal((await l.logTexts('info')).includes('二维码已过期'), !!c.log);
      assert.equal(await l.display('qrCodeForm'), 'block');
      assert.equal(await loginState(l), 1);
    });
  }
  await t.test('an unreadable status is logged and dropped', async (t) => {
    const l = await open(t, { answers: { ...QR_ON, on_click_qr: qrAnswer() } });
    await selectTab(l, 'qr');
    await l.waitForLog('QR code login initialized');
    await l.fireRaw('on_qr_status_changed', '{"status":');
    await l.waitForLog('on_qr_status_changed: unreadable status', { level: 'error' });
    assert.equal(await inModule(l, '/login.js', (m) => m.state.qrCodeStatus), null);
  });
});

test('QR sign-in: a scan signs in, with the agreement asked first when needed', async (t) => {
  const cases = [
    { name: 'agreement given', cache: AGREED, signedIn: true },
    { name: 'agreement asked, agreed', cache: {}, click: 'btn-dialog-yes', signedIn: true },
    { name: 'agreement asked, refused: the core is signed out too', cache: {}, click: 'btn-dialog-no', signedIn: false, logout: true },
    { name: 'agreement dialog closed: the core is signed out too', cache: {}, click: 'btn-dialog-close', signedIn: false, logout: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const l = await open(t, { cache: c.cache, answers: { ...QR_ON, on_click_qr: qrAnswer() } });
      await selectTab(l, 'qr');
      await l.waitForLog('QR code login initialized');
      await l.fire('on_qr_status_changed', qrDataStatus(3, userLoginData({ account: 'scanner', is_cert: '0' })));
      if (c.click) {
        await waitDisplay(l, 'dialogPanel', 'block');
        await l.page.click('#' + c.click);
      }
      await settle(l, 120);
      assert.equal(await l.display('logoutForm'), c.signedIn ? 'flex' : 'none');
      assert.equal(await l.display('realNamePage'), 'none', 'no real-name check on the QR tab');
      assert.equal(await loginState(l), c.signedIn ? 2 : 1);
      assert.deepEqual(await l.calls('stop_qr_request'), []);
      assert.equal((await l.calls('on_click_logout')).length, c.logout ? 1 : 0);
      if (c.signedIn) assert.equal(await l.text('loginPlayerName'), '玩家 scanner');
      else assert.equal(await l.display('qrCodeForm'), 'block', 'the page stays on the QR tab');
    });
  }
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

test('screens', async (t) => {
  const l = await open(t, { cache: { savePwd: '1', autoLogin: '1' }, answers: { ...QR_ON, on_click_qr: qrAnswer(), on_mobile_login: { value: '{}' } } });
  await l.page.fill('#mobileinput', '13812345678');
  await l.page.fill('#codeinput', '123456');
  await l.page.click('#mobile-button-login');
  await waitDisplay(l, 'dialogPanel', 'block');
  await l.screenshot('login-agreement-dialog');
  await l.page.click('#btn-dialog-close');
  await l.screenshot('login-phone-tab');
  await selectTab(l, 'account');
  await l.fire('update_login_user', userData());
  await l.page.waitForFunction(() => document.getElementById('pwdinput').value !== '');
  await l.screenshot('login-account-tab');
  await selectTab(l, 'qr');
  await l.waitForLog('QR code login initialized');
  await l.screenshot('login-qr-tab');
  await selectTab(l, 'account');
  await l.fire('update_user_data', userLoginData({ is_cert: '0' }));
  await waitDisplay(l, 'realNamePage', 'flex');
  await l.screenshot('login-real-name');
  await l.fire('update_user_data', userLoginData({ is_cert: '1' }));
  await waitDisplay(l, 'logoutForm', 'flex');
  await l.screenshot('login-signed-in');
});
