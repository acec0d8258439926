// The launcher's self-update from the page: title, check, notices, download
// progress in the log, install; once per page life.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageSuite, inModule } from './lib/suite.mjs';
import { release, downloadEvents, qrDataStatus, userLoginData } from './lib/fixtures.mjs';
import { qrAnswer } from './lib/login.mjs';
import { APP_VERSION } from './lib/server.mjs';

const suite = pageSuite();

async function modal(launcher) {
  return launcher.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = ['btn-dialog-close', 'btn-dialog-no', 'btn-dialog-yes', 'btn-dialog-ok'].filter((id) => $(id).style.display !== 'none');
    return { display: $('dialogPanel').style.display, title: $('text-title').textContent, message: $('text-message').textContent, shown, ok: $('btn-dialog-ok').textContent };
  });
}

async function lastCall(launcher, cmd) {
  return (await launcher.allCalls()).filter((c) => c.cmd === cmd).at(-1);
}

test('no newer release: the title carries the version, which is stored as LauncherVersion', async (t) => {
  const launcher = await suite.open(t, { answers: { is_app_ready: { value: true } } });
  await launcher.waitForLog('自检无更新');
  assert.deepEqual(await launcher.calls('set_launcher_title'), [{ title: 'Tessarine启动器 v' + APP_VERSION }]);
  assert.deepEqual(await launcher.calls('plugin:updater|check'), [{}]);
  assert.equal(await launcher.page.evaluate(() => window.__STUB__.store.get('LauncherVersion')), APP_VERSION);
  const info = await launcher.logTexts('info');
  // The self-update flow's own lines, in order (other modules log in between).
  const flow = ['fetchVersion', '自检开始...当前版本号 ' + APP_VERSION, '自检无更新'];
  assert.deepEqual(info.filter((line) => flow.includes(line)), flow);
  assert.equal(await launcher.display('dialogPanel'), 'none');

  // Later check_update events start no second check; the patch query still runs.
  await launcher.fire('check_update');
  await launcher.fire('check_update');
  await inModule(launcher, '/updater.js', (m) => m.CheckPatchInfo());
  await launcher.waitForLog('check_update');
  assert.equal((await launcher.calls('plugin:updater|check')).length, 1);
  assert.equal((await launcher.calls('query_launcher_patch')).length, 1);
});

test('a newer release: notice, download with progress in the log, restart notice, install', async (t) => {
  const notes = '1. 新增<b>活动</b>\n2. 修复闪退';
  const launcher = await suite.open(t, {
    answers: {
      is_app_ready: { value: true },
      'plugin:updater|check': { value: release({ body: notes }) },
      'plugin:updater|download': { pending: true },
      'plugin:updater|install': { value: null },
    },
  });
  await launcher.waitForLog('发现新版本 1.3.0，发布日期：2026-12-01T08:00:00Z，更新内容：' + notes);
  assert.deepEqual(await modal(launcher), {
    display: 'block',
    title: '更新提示',
    message: '更新说明：\r\n' + notes,
    shown: ['btn-dialog-ok'],
    ok: '确定',
  });
  assert.equal(await launcher.page.evaluate(() => document.querySelectorAll('#text-message *').length), 0);
  assert.deepEqual(await launcher.calls('set_launcher_title'), [{ title: 'Tessarine启动器 v' + APP_VERSION }]);
  assert.equal(await launcher.page.evaluate(() => window.__STUB__.store.has('LauncherVersion')), false);
  await launcher.screenshot('dialog-update-notice');

  await launcher.page.click('#btn-dialog-ok');
  await launcher.waitForPending('plugin:updater|download');
  const download = await lastCall(launcher, 'plugin:updater|download');
  assert.equal(download.args.rid, 7);
  assert.match(download.args.onEvent, /^__CHANNEL__:\d+$/);
  assert.equal(await launcher.display('dialogPanel'), 'none', 'the page shows nothing while downloading');

  for (const message of [downloadEvents.started(100), downloadEvents.progress(40), downloadEvents.progress(60), downloadEvents.finished()]) {
    await launcher.channel(download.seq, message);
  }
  await launcher.waitForLog('下载完成');
  assert.equal(await launcher.display('dialogPanel'), 'none', 'the restart notice waits for the verified download');
  await launcher.resolve('plugin:updater|download', 11);

  await launcher.page.waitForFunction(() => document.getElementById('text-title').textContent === '温馨提示');
  assert.deepEqual(await modal(launcher), {
    display: 'block',
    title: '温馨提示',
    message: '立即重启并安装更新',
    shown: ['btn-dialog-ok'],
    ok: '确定',
  });
  await launcher.page.click('#btn-dialog-ok');
  await launcher.waitForCall('plugin:updater|install');
  assert.deepEqual(await launcher.calls('plugin:updater|install'), [{ updateRid: 7, bytesRid: 11 }]);

  // The download's own lines, in order (other modules log between them on a busy machine).
  const lines = (await launcher.logTexts('info')).filter((text) => /^(开始下载|已下载|下载完成)/.test(text));
  assert.deepEqual(lines, ['开始下载', '开始下载，文件大小：100 字节', '已下载：40 / 100', '已下载：100 / 100', '下载完成']);
  assert.deepEqual(await launcher.logTexts('error'), []);
});

test('a release without notes, date or announced length', async (t) => {
  const launcher = await suite.open(t, {
    answers: {
      is_app_ready: { value: true },
      'plugin:updater|check': { value: release({ body: undefined, date: undefined }) },
      'plugin:updater|download': { pending: true },
    },
  });
  await launcher.waitForLog('发现新版本 1.3.0，发布日期：未知，更新内容：无');
  assert.equal((await modal(launcher)).message, '更新说明：\r\n无');
  await launcher.page.click('#btn-dialog-ok');
  await launcher.waitForPending('plugin:updater|download');
  const download = await lastCall(launcher, 'plugin:updater|download');
  await launcher.channel(download.seq, downloadEvents.started());
  await launcher.channel(download.seq, downloadEvents.progress(5));
  await launcher.waitForLog('已下载：5 / 0');
  assert.ok((await launcher.logTexts('info')).includes('开始下载，文件大小：0 字节'));
});

test('failures are only logged: the check, the title, the download, the install', async (t) => {
  await t.test('a failing check', async (t) => {
    const launcher = await suite.open(t, {
      answers: {
        is_app_ready: { value: true },
        set_launcher_title: { reject: '窗口不存在' },
        'plugin:updater|check': { reject: 'Could not fetch a valid release JSON from the remote' },
      },
    });
    await launcher.waitForLog('自检失败: Could not fetch a valid release JSON from the remote', { level: 'error' });
    assert.ok((await launcher.logTexts('error')).includes('fail to set title 窗口不存在'));
    assert.ok((await launcher.logTexts('info')).includes('自检开始...当前版本号 ' + APP_VERSION), 'the flow goes on after the title');
    assert.equal(await launcher.page.evaluate(() => window.__STUB__.store.has('LauncherVersion')), false);
    assert.equal(await launcher.display('dialogPanel'), 'none');
  });

  await t.test('a download whose signature does not verify', async (t) => {
    const launcher = await suite.open(t, {
      answers: {
        is_app_ready: { value: true },
        'plugin:updater|check': { value: release() },
        'plugin:updater|download': { reject: 'signature verification failed' },
      },
    });
    await launcher.waitForLog('发现新版本 1.3.0，发布日期：2026-12-01T08:00:00Z，更新内容：修复了若干问题');
    await launcher.page.click('#btn-dialog-ok');
    await launcher.waitForLog('下载更新失败: signature verification failed', { level: 'error' });
    await launcher.page.waitForTimeout(100);
    assert.equal(await launcher.display('dialogPanel'), 'none', 'no restart notice');
    assert.equal((await launcher.calls('plugin:updater|install')).length, 0);
  });

  await t.test('an install that is refused', async (t) => {
    const launcher = await suite.open(t, {
      answers: {
        is_app_ready: { value: true },
        'plugin:updater|check': { value: release() },
        'plugin:updater|download': { value: 3 },
        'plugin:updater|install': { reject: 'installer not found' },
      },
    });
    await launcher.waitForLog('发现新版本 1.3.0，发布日期：2026-12-01T08:00:00Z，更新内容：修复了若干问题');
    await launcher.page.click('#btn-dialog-ok');
    await launcher.page.waitForFunction(() => document.getElementById('text-message').textContent === '立即重启并安装更新');
    await launcher.page.click('#btn-dialog-ok');
    await launcher.waitForLog('安装更新失败: installer not found', { level: 'error' });
  });

  await t.test('a failing patch query', async (t) => {
    const launcher = await suite.open(t, { answers: { query_launcher_patch: { reject: '检查版本信息错误' } } });
    await launcher.started();
    await inModule(launcher, '/updater.js', (m) => m.CheckPatchInfo());
    assert.ok((await launcher.logTexts('error')).includes('fail to check patch 检查版本信息错误'));
  });
});

test('a second fetchVersion while the check runs is skipped', async (t) => {
  const launcher = await suite.open(t, {
    answers: { is_app_ready: { value: true }, 'plugin:updater|check': [{ pending: true }, { value: null }] },
  });
  await launcher.waitForPending('plugin:updater|check');
  await inModule(launcher, '/updater.js', (m) => m.fetchVersion());
  await launcher.waitForLog('当前正在检查app更新,跳过此次更新');
  await launcher.resolve('plugin:updater|check', null);
  await launcher.waitForLog('自检无更新');
  await inModule(launcher, '/updater.js', (m) => m.fetchVersion());
  await launcher.waitForCall('plugin:updater|check', 2);
});

// Another dialog that replaces a notice of the self-update does not lose it:
// the notice comes back once that dialog closes, and its OK still works.
test('a notice replaced by another dialog comes back when that dialog closes', async (t) => {
  const UPDATE_NOTICE = { display: 'block', title: '更新提示', message: '更新说明：\r\n修复了若干问题', shown: ['btn-dialog-ok'], ok: '确定' };
  // Each row: how the other dialog comes over the notice, and how the player closes it.
  const cases = [
    { name: 'the close confirmation, "取消"', over: 'close', click: 'btn-dialog-no' },
    { name: 'the close confirmation, its close button', over: 'close', click: 'btn-dialog-close' },
    { name: 'the agreement after a QR scan, "同意"', over: 'qr', click: 'btn-dialog-yes', signedIn: true },
    { name: 'the agreement after a QR scan, "拒绝"', over: 'qr', click: 'btn-dialog-no' },
    { name: 'the agreement after a QR scan, its close button', over: 'qr', click: 'btn-dialog-close' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const launcher = await suite.open(t, {
        answers: {
          is_app_ready: { value: true },
          has_func_switch: { value: true },
          on_click_qr: qrAnswer(),
          'plugin:updater|check': { pending: true },
          'plugin:updater|download': { pending: true },
        },
      });
      await launcher.started();
      if (c.over === 'qr') {
        await launcher.page.click('#btn-qr-login');
        await launcher.waitForLog('QR code login initialized');
      }
      await launcher.resolve('plugin:updater|check', release());
      await launcher.waitForLog('发现新版本 1.3.0，发布日期：2026-12-01T08:00:00Z，更新内容：修复了若干问题');
      if (c.over === 'close') {
        await launcher.fire('close_window_confirm', '游戏正在运行中，确定要关闭启动器吗？');
        await launcher.page.waitForFunction(() => document.getElementById('text-title').textContent === '确认关闭');
      } else {
        await launcher.fire('on_qr_status_changed', qrDataStatus(3, userLoginData({ account: 'scanner' })));
        await launcher.page.waitForFunction(() => document.getElementById('text-title').textContent === '温馨提示');
      }
      await launcher.page.click('#' + c.click);
      assert.deepEqual(await modal(launcher), UPDATE_NOTICE);
      if (c.signedIn) {
        await launcher.page.waitForFunction(() => document.getElementById('logoutForm').style.display === 'flex');
      }
      assert.deepEqual(await launcher.calls('confirm_close_window'), []);
      await launcher.page.click('#btn-dialog-ok');
      await launcher.waitForPending('plugin:updater|download');
      assert.equal(await launcher.display('dialogPanel'), 'none');
    });
  }
  await t.test('the restart notice, and a dialog that a callback opens first', async (t) => {
    const launcher = await suite.open(t, {
      answers: { is_app_ready: { value: true }, 'plugin:updater|check': { value: release() }, 'plugin:updater|download': { value: 11 } },
    });
    await launcher.waitForLog('发现新版本 1.3.0，发布日期：2026-12-01T08:00:00Z，更新内容：修复了若干问题');
    await launcher.page.click('#btn-dialog-ok');
    await launcher.page.waitForFunction(() => document.getElementById('text-message').textContent === '立即重启并安装更新');
    // A question whose "同意" opens a notice of its own: the restart notice waits for that one too.
    await inModule(launcher, '/dialog.js', (m) =>
      m.show({ title: '问题', message: '继续吗', onYes: () => m.show({ mode: 'ok', title: '提示', message: '第二个' }) })
    );
    await launcher.page.click('#btn-dialog-yes');
    assert.equal((await modal(launcher)).message, '第二个');
    await launcher.page.click('#btn-dialog-ok');
    assert.deepEqual(await modal(launcher), { display: 'block', title: '温馨提示', message: '立即重启并安装更新', shown: ['btn-dialog-ok'], ok: '确定' });
    await launcher.page.click('#btn-dialog-ok');
    await launcher.waitForCall('plugin:updater|install');
    assert.equal(await launcher.display('dialogPanel'), 'none');
  });
});
