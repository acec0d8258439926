// The login panel's forms: the tabs and the QR switch, account and phone sign-in
// with their checks and rejections, the busy overlay, the SMS code and its countdown.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { userLoginData } from './lib/fixtures.mjs';
import {
  AGREED,
  settle,
  stored,
  checked,
  value,
  waitDisplay,
  qrAnswer,
  selectTab,
  loginSuite,
} from './lib/login.mjs';

const { open } = loginSuite();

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
      // Enter in the password field is the login button's click.
      await l.page.press('#pwdinput', 'Enter');
      await settle(l);
      assert.equal(l.page.url(), l.url, 'Enter does not submit the form');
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

test('Enter: the SMS code field signs in by phone, the real-name fields submit; an input method keeps its own Enter', async (t) => {
  const answers = {
    on_mobile_login: { reject: '验证码错误' },
    on_click_login: { reject: '密码错误' },
    on_click_auth: { reject: '身份证号应为18位' },
  };
  const l = await open(t, { answers, cache: AGREED });
  // The Enter that ends a composition (isComposing, key code 229) is the input method's.
  const composingEnter = (id) =>
    l.page.evaluate((i) => {
      const field = document.getElementById(i);
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true }));
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', keyCode: 229, bubbles: true }));
    }, id);

  await l.page.fill('#mobileinput', '13812345678');
  await l.page.fill('#codeinput', '246810');
  await composingEnter('codeinput');
  await l.page.press('#mobileinput', 'Enter');
  await settle(l);
  assert.deepEqual(await l.calls('on_mobile_login'), [], 'only the code field presses 登录');
  await l.page.press('#codeinput', 'Enter');
  await l.waitForCall('on_mobile_login');
  assert.deepEqual(await l.calls('on_mobile_login'), [{ phone: '13812345678', code: '246810' }]);
  await waitDisplay(l, 'login-mobile-error', 'block');

  await selectTab(l, 'account');
  await l.page.fill('#accinput', 'player01');
  await l.page.fill('#pwdinput', 'secret1');
  await composingEnter('pwdinput');
  await settle(l);
  assert.deepEqual(await l.calls('on_click_login'), []);
  await l.page.press('#pwdinput', 'Enter');
  await l.waitForCall('on_click_login');
  assert.deepEqual(await l.calls('on_click_login'), [{ account: 'player01', password: 'secret1', format: '' }]);

  await l.fire('update_user_data', userLoginData({ is_cert: '0' }));
  await waitDisplay(l, 'realNamePage', 'flex');
  await l.page.fill('#realname-name', '张三');
  await composingEnter('realname-name');
  await settle(l);
  assert.equal(await l.display('realname-error'), 'none');
  await l.page.press('#realname-name', 'Enter');
  await waitDisplay(l, 'realname-error', 'block');
  assert.equal(await l.text('realname-error'), '真实姓名和身份证号不能为空', 'the page\'s own check ran');
  await l.page.fill('#realname-id', '11010119900101');
  await l.page.press('#realname-id', 'Enter');
  await l.waitForCall('on_click_auth');
  await l.page.waitForFunction(() => document.getElementById('realname-error').textContent === '身份证号应为18位');
  await l.page.press('#realname-name', 'Enter');
  await l.waitForCall('on_click_auth', 2);
  assert.deepEqual(await l.calls('on_click_auth'), [
    { realName: '张三', idCard: '11010119900101' },
    { realName: '张三', idCard: '11010119900101' },
  ]);
  assert.equal(l.page.url(), l.url, 'no form was submitted');
});

// A player who clicks "提交认证" again on the same spot after a failure meets it again.
test('real-name page: the buttons stay where they are when the error line shows', async (t) => {
  const l = await open(t, { answers: { on_click_auth: { reject: '身份证号应为18位' } }, cache: AGREED });
  await l.fire('update_user_data', userLoginData({ is_cert: '0' }));
  await waitDisplay(l, 'realNamePage', 'flex');
  const boxes = () =>
    l.page.evaluate(() =>
      Object.fromEntries(
        ['realname-submit', 'realname-back', 'realname-error'].map((id) => {
          const r = document.getElementById(id).getBoundingClientRect();
          return [id, { x: r.x, y: r.y, width: r.width, height: r.height, bottom: r.bottom }];
        })
      )
    );
  const before = await boxes();
  for (const [name, id] of [['', ''], ['张三', '11010119900101']]) {
    await l.page.fill('#realname-name', name);
    await l.page.fill('#realname-id', id);
    const submit = before['realname-submit'];
    await l.page.mouse.click(submit.x + submit.width / 2, submit.y + submit.height / 2);
    await waitDisplay(l, 'realname-error', 'block');
    await l.page.waitForFunction(() => !document.getElementById('realname-submit').disabled);
    const now = await boxes();
    assert.deepEqual([now['realname-submit'], now['realname-back']], [before['realname-submit'], before['realname-back']], name);
    const line = now['realname-error'];
    assert.ok(line.height > 0 && line.y >= submit.bottom && line.bottom <= 640, 'the line shows under the buttons: ' + JSON.stringify(line));
  }
  assert.equal((await l.calls('on_click_auth')).length, 1, 'the second click met the button');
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
  const l = await open(t, { clock: { time: Date.parse('2026-01-01T00:00:00Z'), paused: true }, answers: { get_mobile_code: { value: '' } } });
  const button = () =>
    l.page.evaluate(() => {
      const b = document.getElementById('mobile-button-code');
      return [b.textContent, b.disabled, b.style.opacity];
    });
  // The button and the code field keep their widths whatever the button says.
  const widths = () =>
    l.page.evaluate(() => ['mobile-button-code', 'codeinput'].map((id) => document.getElementById(id).getBoundingClientRect().width));
  await l.page.fill('#mobileinput', '13812345678');
  const before = await widths();
  await l.page.click('#mobile-button-code');
  await l.page.waitForFunction(() => document.getElementById('mobile-button-code').disabled);
  assert.deepEqual(await button(), ['60秒后重试', true, '0.5']);
  assert.deepEqual(await widths(), before);
  await l.page.clock.runFor(1000);
  assert.deepEqual(await button(), ['59秒后重试', true, '0.5']);
  assert.deepEqual(await widths(), before);
  await l.page.clock.runFor(50000);
  assert.deepEqual(await button(), ['9秒后重试', true, '0.5']);
  assert.deepEqual(await widths(), before);
  await selectTab(l, 'account');
  await l.page.clock.runFor(8000);
  assert.deepEqual(await button(), ['1秒后重试', true, '0.5'], 'changing tabs does not stop it');
  await l.page.clock.runFor(1000);
  assert.deepEqual(await button(), ['获取验证码', false, '1']);
  await l.page.clock.runFor(5000);
  assert.deepEqual(await button(), ['获取验证码', false, '1']);
});
