// The modal dialog, the error labels and the close confirmation.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageSuite, inModule } from './lib/suite.mjs';
import { LISTEN_ORDER } from './lib/fixtures.mjs';

const suite = pageSuite();

const DIALOG_BUTTONS = ['btn-dialog-close', 'btn-dialog-no', 'btn-dialog-yes', 'btn-dialog-ok'];

// What the modal shows: its display, title, message and the shown buttons with their texts.
async function modalView(launcher) {
  return launcher.page.evaluate((ids) => {
    const $ = (id) => document.getElementById(id);
    const buttons = {};
    for (const id of ids) if ($(id).style.display !== 'none') buttons[id] = $(id).textContent;
    return { display: $('dialogPanel').style.display, title: $('text-title').textContent, message: $('text-message').textContent, buttons };
  }, DIALOG_BUTTONS);
}

// Opens the modal from the page with callbacks that record their calls.
async function showWithSpies(launcher, options) {
  await inModule(
    launcher,
    '/dialog.js',
    (m, o) => {
      window.__called = window.__called || [];
      m.show({
        ...o,
        onOk: () => window.__called.push((o.tag || '') + 'ok'),
        onYes: () => window.__called.push((o.tag || '') + 'yes'),
        onNo: () => window.__called.push((o.tag || '') + 'no'),
      });
    },
    options
  );
}

const called = (launcher) => launcher.page.evaluate(() => window.__called || []);

test('modes and their default texts; a title or message that is not given stays', async (t) => {
  const launcher = await suite.open(t);
  await launcher.started();
  assert.deepEqual(await modalView(launcher), {
    display: 'none',
    title: '登录提示',
    message: '尊敬的用户',
    buttons: { 'btn-dialog-close': '', 'btn-dialog-no': '拒绝', 'btn-dialog-yes': '同意', 'btn-dialog-ok': '确定' },
  });

  await showWithSpies(launcher, { mode: 'ok', showClose: false, message: '第一条' });
  assert.deepEqual(await modalView(launcher), {
    display: 'block',
    title: '登录提示',
    message: '第一条',
    buttons: { 'btn-dialog-ok': '确定' },
  });

  await showWithSpies(launcher, { title: '温馨提示', message: '' });
  assert.deepEqual(await modalView(launcher), {
    display: 'block',
    title: '温馨提示',
    message: '第一条',
    buttons: { 'btn-dialog-close': '', 'btn-dialog-no': '拒绝', 'btn-dialog-yes': '同意' },
  });

  await showWithSpies(launcher, { mode: 'yesno', yesText: '确定', noText: '取消', okText: '好' });
  assert.deepEqual((await modalView(launcher)).buttons, { 'btn-dialog-close': '', 'btn-dialog-no': '取消', 'btn-dialog-yes': '确定' });
  assert.deepEqual(await called(launcher), []);
});

test('each button closes the modal before its callback; the close button calls nothing', async (t) => {
  const launcher = await suite.open(t);
  await launcher.started();
  const cases = [
    [{ mode: 'ok' }, 'btn-dialog-ok', ['ok']],
    [{}, 'btn-dialog-yes', ['yes']],
    [{}, 'btn-dialog-no', ['no']],
    [{}, 'btn-dialog-close', []],
  ];
  for (const [options, button, expected] of cases) {
    await launcher.page.evaluate(() => (window.__called = []));
    await showWithSpies(launcher, options);
    await launcher.page.evaluate(() => {
      // The callback sees the modal already closed.
      const spy = window.__called;
      const push = spy.push.bind(spy);
      spy.push = (v) => push(v + (document.getElementById('dialogPanel').style.display === 'none' ? '' : ' while open'));
    });
    await launcher.page.click('#' + button);
    assert.deepEqual(await called(launcher), expected, button);
    assert.equal(await launcher.display('dialogPanel'), 'none');
  }
});

test('a second showing replaces the first: only its callbacks can run', async (t) => {
  const launcher = await suite.open(t);
  await launcher.started();
  await showWithSpies(launcher, { tag: 'first-', mode: 'yesno' });
  await showWithSpies(launcher, { tag: 'second-', mode: 'ok' });
  assert.deepEqual((await modalView(launcher)).buttons, { 'btn-dialog-close': '', 'btn-dialog-ok': '确定' });
  await launcher.page.click('#btn-dialog-ok');
  await showWithSpies(launcher, { tag: 'third-', mode: 'yesno' });
  await launcher.page.click('#btn-dialog-yes');
  assert.deepEqual(await called(launcher), ['second-ok', 'third-yes']);
});

test('texts from outside are shown as text, line breaks as line breaks', async (t) => {
  const launcher = await suite.open(t);
  await launcher.started();
  const markup = '<img src=x onerror="window.__injected=1"><b>粗体</b>';
  await showWithSpies(launcher, { title: markup, message: '第一行\r\n' + markup });
  const view = await modalView(launcher);
  assert.equal(view.title, markup);
  assert.equal(view.message, '第一行\r\n' + markup);
  const dom = await launcher.page.evaluate(() => ({
    elements: document.querySelectorAll('#text-message *, #text-title *').length,
    injected: window.__injected,
  }));
  assert.equal(dom.elements, 0);
  assert.equal(dom.injected, undefined);
  const heights = await launcher.page.evaluate(() => {
    const m = document.getElementById('text-message');
    const one = (m.textContent = '一行', m.getBoundingClientRect().height);
    const two = (m.textContent = '一行\r\n两行', m.getBoundingClientRect().height);
    return { one, two };
  });
  assert.ok(heights.two > heights.one * 1.5, `a CR LF starts a new line (${heights.one} -> ${heights.two})`);
});

test('showErrorTip: one label at a time, the first 参数错误： removed, always logged', async (t) => {
  const launcher = await suite.open(t);
  await launcher.started();
  const got = await inModule(launcher, '/dialog.js', (m) => {
    const $ = (id) => document.getElementById(id);
    const view = () => ['login-error', 'login-mobile-error', 'realname-error'].map((id) => [$(id).style.display, $(id).textContent]);
    const steps = [];
    m.showErrorTip('账号参数错误：长度参数错误：不对', $('login-error'));
    steps.push(view());
    m.showErrorTip('<i>手机</i>', $('login-mobile-error'), 'orange');
    steps.push(view(), $('login-mobile-error').style.color);
    m.showErrorTip('', null);
    steps.push(view());
    m.clearErrorTip();
    steps.push(view());
    m.showErrorTip(undefined, $('realname-error'));
    m.clearErrorTip($('login-error'));
    steps.push(view());
    return steps;
  });
  assert.deepEqual(got, [
    [['block', '账号长度参数错误：不对'], ['none', ''], ['none', '']],
    [['none', '账号长度参数错误：不对'], ['block', '<i>手机</i>'], ['none', '']],
    'orange',
    [['none', '账号长度参数错误：不对'], ['none', '<i>手机</i>'], ['none', '']],
    [['none', '账号长度参数错误：不对'], ['none', '<i>手机</i>'], ['none', '']],
    [['none', '账号长度参数错误：不对'], ['none', '<i>手机</i>'], ['block', '']],
  ]);
  const errors = await launcher.logTexts('error');
  assert.deepEqual(errors, ['账号长度参数错误：不对', '<i>手机</i>', '', '']);
});

test('close confirmation: yes stops the games and closes, no keeps the window, close only hides', async (t) => {
  const launcher = await suite.open(t, { answers: { confirm_close_window: [{ reject: '无法关闭' }, { value: null }] } });
  await launcher.started();

  await launcher.fire('close_window_confirm', '');
  assert.deepEqual(await modalView(launcher), {
    display: 'block',
    title: '确认关闭',
    message: '游戏正在运行中，确定要关闭启动器吗？关闭启动器会同时关闭游戏。',
    buttons: { 'btn-dialog-close': '', 'btn-dialog-no': '取消', 'btn-dialog-yes': '确定' },
  });
  await launcher.page.click('#btn-dialog-no');
  await launcher.waitForLog('用户取消关闭窗口');

  await launcher.fire('close_window_confirm', '<b>两个游戏</b>正在运行');
  assert.equal((await modalView(launcher)).message, '<b>两个游戏</b>正在运行');
  await launcher.page.click('#btn-dialog-close');
  assert.equal(await launcher.display('dialogPanel'), 'none');
  assert.equal((await launcher.calls('confirm_close_window')).length, 0);

  await launcher.fire('close_window_confirm', '游戏运行中');
  await launcher.page.click('#btn-dialog-yes');
  await launcher.waitForLog('关闭窗口失败: 无法关闭', { level: 'error' });
  await launcher.fire('close_window_confirm', '游戏运行中');
  await launcher.page.click('#btn-dialog-yes');
  await launcher.waitForCall('confirm_close_window', 2);
  assert.deepEqual(await launcher.calls('confirm_close_window'), [{}, {}]);
  const info = await launcher.logTexts('info');
  assert.ok(info.includes('Window close confirmation requested: 游戏运行中'));
  assert.equal(info.filter((m) => m === '用户取消关闭窗口').length, 1);
});

test('a close confirmation before the dialog is set up shows nothing', async (t) => {
  const listen = LISTEN_ORDER.map((_, i) => ({ value: i + 1 }));
  listen[LISTEN_ORDER.length - 1] = { value: LISTEN_ORDER.length, before: [['close_window_confirm', '游戏运行中']] };
  listen.push({ value: 99 });
  const launcher = await suite.open(t, { answers: { 'plugin:event|listen': listen } });
  await launcher.started();
  assert.ok((await launcher.logTexts('info')).includes('Window close confirmation requested: 游戏运行中'));
  assert.equal(await launcher.display('dialogPanel'), 'none');
  assert.equal((await modalView(launcher)).title, '登录提示');
});
