// The login panel's settings and remembered credentials, how a sign-in is
// applied, and the real-name verification page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { userLoginData, userData } from './lib/fixtures.mjs';
import {
  AGREED,
  loginState,
  settle,
  stored,
  checked,
  setValue,
  value,
  waitDisplay,
  bus,
  signIn,
  selectTab,
  loginSuite,
} from './lib/login.mjs';

const { open } = loginSuite();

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

test('the accounts asked for at start: the remembered one fills the form, the signed-in one signs in', async (t) => {
  await t.test('both, sent before the page listened', async (t) => {
    const records = { login_user: userData(), user_data: userLoginData({ account: 'player01' }) };
    const l = await open(t, { cache: { ...AGREED, savePwd: '1' }, answers: { get_user_records: { value: records } } });
    await l.waitForCall('stop_qr_request');
    await l.page.waitForFunction(() => document.getElementById('pwdinput').value !== '');
    assert.equal((await l.calls('get_user_records')).length, 1, 'asked once');
    assert.equal(await loginState(l), 0);
    assert.equal(await l.text('loginPlayerName'), '玩家 player01');
    assert.equal(await l.display('logoutForm'), 'flex');
    assert.deepEqual([await value(l, 'accinput'), await value(l, 'pwdinput')], ['player01', userData().user_token]);
  });

  await t.test('nothing yet: the events that come later still count', async (t) => {
    const l = await open(t, { cache: { savePwd: '1' } });
    await settle(l);
    assert.deepEqual([await value(l, 'accinput'), await loginState(l)], ['', 1]);
    await l.fire('update_login_user', userData());
    await l.page.waitForFunction(() => document.getElementById('accinput').value === 'player01');
  });

  await t.test('an answer with what the page already holds applies nothing twice', async (t) => {
    const records = { login_user: null, user_data: userLoginData() };
    const l = await open(t, {
      answers: { get_user_records: { value: records, before: [['update_user_data', userLoginData()]] } },
    });
    await l.waitForCall('stop_qr_request');
    await settle(l, 200);
    assert.equal((await l.calls('stop_qr_request')).length, 1);
    assert.equal((await l.calls('query_launcher_patch')).length, 1, 'one sign-in applied');
  });
});

test('applying a sign-in: the strip, the bus, the patch query and the QR poll stop', async (t) => {
  const cases = [
    { is_cert: '1', strip: 'flex', realName: 'none', state: 0, shared: true },
    { is_cert: '0', strip: 'none', realName: 'flex', state: 2, shared: false },
    // An empty is_cert reads as 0, as the launch controls judge it: verification first.
    { is_cert: '', strip: 'none', realName: 'flex', state: 2, shared: false },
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
