// Automatic sign-in, logout, the user agreement and its links.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startServer } from './lib/launcher.mjs';
import { inModule } from './lib/suite.mjs';
import { userLoginData } from './lib/fixtures.mjs';
import {
  loginState,
  startLogin,
  settle,
  stored,
  setStored,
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
