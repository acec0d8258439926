// The download strip: its label and bar for each kind of progress record,
// pause and resume, failed files and their retry, records that cannot be used,
// and its look while downloading.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { openPage, closeBrowser, updateInfo, progress, pick } from './launch_fixture.mjs';

after(closeBrowser);

const MB = 1048576;
const GB = 1073741824;

// A page with a download offered and started. Its clock moves only with the
// test's steps: the strip's figures stay those of the last record however
// slowly a busy machine runs the test (the page ages a record after seconds).
async function downloadingPage(total = 1.5 * GB) {
  const p = await openPage({ clock: { time: 1_000_000, paused: true }, answers: { start_check_app: { value: updateInfo(1, total) } } });
  await p.ready();
  await p.press('button-update');
  return p;
}

const hasUpdate = (p) => p.hasUpdate();

// Each row: one progress record and the label and bar it gives.
const labels = [
  { name: 'the first record of a download', record: [MB, 0, 0], label: '正在下载.....0.00 B/s  (0 B/1 MB)  剩余时间:未知', bar: 0 },
  {
    name: 'megabytes per second, remaining seconds rounded up',
    record: [1.5 * GB, 200 * MB, 1536],
    label: '正在下载.....1.50 MB/s  (200 MB/1.5 GB)  剩余时间:约891秒',
    bar: ((200 * MB) / (1.5 * GB)) * 100,
  },
  { name: 'kilobytes per second', record: [10 * MB, 5 * MB, 512], label: '正在下载.....512.00 KB/s  (5 MB/10 MB)  剩余时间:约10秒', bar: 50 },
  { name: 'zero total: preparing', record: [0, 0, 0], label: '正在准备下载...', bar: 0 },
  { name: 'zero total with bytes and speed: still preparing', record: [0, 4096, 100], label: '正在准备下载...', bar: 0 },
  { name: 'downloaded above total: the bar stays full, nothing left to wait', record: [MB, 2 * MB, 1024], label: '正在下载.....1.00 MB/s  (2 MB/1 MB)  剩余时间:约0秒', bar: 100 },
  { name: 'huge values', record: [5.5e9, 1.5e9, 1048576], label: '正在下载.....1024.00 MB/s  (1.4 GB/5.12 GB)  剩余时间:约4秒', bar: (1.5 / 5.5) * 100 },
  {
    name: 'the largest counts the core can send',
    payload: '{"limit_kbps":0,"total_size":18446744073709551615,"downloaded":9223372036854775808,"speed_kbs":1099511627776,"complete":false}',
    label: '正在下载.....1073741824.00 MB/s  (8589934592 GB/17179869184 GB)  剩余时间:约8192秒',
    bar: 50,
  },
  { name: 'a speed that is not a number', record: [MB, 1024, null], label: '正在下载.....0 KB/s  (1 KB/1 MB)  剩余时间:未知', bar: (1024 / MB) * 100 },
  { name: 'a negative speed', record: [MB, 1024, -5], label: '正在下载.....0 KB/s  (1 KB/1 MB)  剩余时间:未知', bar: (1024 / MB) * 100 },
];

test('label and bar for each progress record', async () => {
  const p = await downloadingPage();
  try {
    for (const row of labels) {
      await p.fire('update_downloader', row.payload || progress(...row.record));
      const got = await p.controls();
      assert.deepEqual(
        { label: got.label, strip: got.strip, update: got.update, launch: got.launch },
        { label: row.label, strip: true, update: null, launch: null },
        row.name
      );
      assert.ok(Math.abs(got.bar - row.bar) < 1e-9, row.name + ': bar ' + got.bar);
    }
    assert.equal(await hasUpdate(p), true);
    assert.deepEqual(await p.logs('error'), []);
  } finally {
    await p.close();
  }
});

// The core sends progress only as bytes arrive: while none come, the strip
// shows the stall itself (speed 0, time left unknown) within a few seconds.
test('a run that receives nothing shows speed 0 and no time left within five seconds', async () => {
  const total = Math.round(203.99 * MB);
  const p = await openPage({ clock: { time: 1_000_000, paused: true }, answers: { start_check_app: { value: updateInfo(1, total) } } });
  const label = () => p.page.evaluate(() => document.getElementById('downloadContent').textContent);
  const stalled = (done) => '正在下载.....0.00 B/s  (' + done + '/203.99 MB)  剩余时间:未知';
  try {
    await p.ready();
    await p.press('button-update');
    await p.fire('update_downloader', progress(total, Math.round(26.09 * MB), 2068));
    const moving = '正在下载.....2.02 MB/s  (26.09 MB/203.99 MB)  剩余时间:约89秒';
    assert.equal(await label(), moving);
    await p.page.clock.fastForward(2000);
    assert.equal(await label(), moving, 'two seconds without bytes are no stall yet');
    await p.page.clock.fastForward(2000);
    assert.equal(await label(), stalled('26.09 MB'), 'four seconds are');

    // Bytes again: the record's figures.
    await p.fire('update_downloader', progress(total, 27 * MB, 1024));
    const again = '正在下载.....1.00 MB/s  (27 MB/203.99 MB)  剩余时间:约177秒';
    assert.equal(await label(), again);

    // Held by the player: no stall meanwhile, and its clock starts again at the resume.
    await p.press('button-download-pause');
    await p.page.clock.fastForward(10000);
    await p.press('button-download-pause');
    await p.page.clock.fastForward(2000);
    assert.equal(await label(), again);
    await p.page.clock.fastForward(2000);
    assert.equal(await label(), stalled('27 MB'));

    // Failed files: their report stays.
    await p.fire('download_errors', JSON.stringify({ failed_count: 2 }));
    await p.page.clock.fastForward(5000);
    assert.equal(await label(), '下载失败: 共 2 个文件下载失败');
  } finally {
    await p.close();
  }
});

test('a complete record hides the strip, clears the pending update and still reaches the controls', async () => {
  const p = await downloadingPage(MB);
  try {
    await p.fire('update_downloader', progress(MB, MB / 2, 256));
    await p.fire('update_downloader', progress(MB, MB, 256, true));
    const got = await p.controls();
    assert.deepEqual(pick(got, { strip: 0, update: 0 }), { strip: false, update: null });
    assert.equal(await p.page.evaluate(() => document.getElementById('downloadContent').textContent), '下载完成');
    assert.equal(await hasUpdate(p), false);
    assert.ok((await p.logs()).includes('无更新'));
  } finally {
    await p.close();
  }
});

test('update info of state 0 clears the pending update before the controls see it', async () => {
  const p = await openPage({ answers: { start_check_app: { value: updateInfo(2, MB) } } });
  try {
    await p.ready();
    await p.page.evaluate(async () => {
      const { eventManager, EVENT_TYPES, LauncherState } = await import('/launcher_state.js');
      const off = eventManager.on(EVENT_TYPES.UPDATE_INFO, (_name, info) => {
        off();
        window.__seen = { info, hasUpdate: LauncherState.hasUpdate };
      });
    });
    await p.fire('on_game_update_info', updateInfo(0, 0));
    const { info, hasUpdate: flag } = await p.page.evaluate(() => window.__seen);
    assert.equal(info.update_state, 0);
    assert.equal(flag, false);
  } finally {
    await p.close();
  }
});

test('pause and resume', async () => {
  const p = await downloadingPage(10 * MB);
  try {
    await p.fire('update_downloader', progress(10 * MB, 2 * MB, 512));
    await p.press('button-download-pause');
    assert.deepEqual(pick(await p.controls(), { pause: 0, label: 0, strip: 0 }), { pause: '继续', label: null, strip: true });
    // A record that arrives while paused moves the bar; the label stays hidden.
    await p.fire('update_downloader', progress(10 * MB, 5 * MB, 512));
    assert.deepEqual(pick(await p.controls(), { label: 0, bar: 0 }), { label: null, bar: 50 });
    await p.click('button-download-pause');
    const got = await p.controls();
    assert.equal(got.pause, '暂停');
    assert.equal(got.label, '正在下载.....512.00 KB/s  (5 MB/10 MB)  剩余时间:约10秒');
    assert.deepEqual(await p.calls('set_download_state'), [{ state: 1 }, { state: 0 }]);
    assert.deepEqual(pick(got, { update: 0, launch: 0 }), { update: null, launch: null });
  } finally {
    await p.close();
  }
});

test('a failed pause request is logged and the button keeps working', async () => {
  const p = await downloadingPage(10 * MB);
  try {
    await p.answer('set_download_state', { reject: '启动器还未初始化' });
    await p.fire('update_downloader', progress(10 * MB, MB, 512));
    await p.click('button-download-pause');
    assert.equal((await p.controls()).pause, '继续');
    assert.ok((await p.logs('error')).includes('fail to set_download_state 启动器还未初始化'));
    await p.click('button-download-pause');
    assert.equal((await p.controls()).pause, '暂停');
  } finally {
    await p.close();
  }
});

// Payloads that cannot be used: each logged, the strip and the pending update left alone.
const badPayloads = [
  { event: 'update_downloader', payload: '{"total_size":', lines: ['Failed to process download update: ', 'Event payload: {"total_size":'] },
  { event: 'update_downloader', payload: 'null', lines: ['Failed to process download update: ', 'Event payload: null'] },
  {
    event: 'update_downloader',
    payload: '{"limit_kbps":0,"total_size":"big","downloaded":0,"speed_kbs":0,"complete":true}',
    lines: ['Failed to process download update: ', 'Event payload: {"limit_kbps":0'],
  },
  { event: 'update_downloader', payload: progress(MB, -1, 0), lines: ['Failed to process download update: ', 'Event payload: '] },
  { event: 'on_game_update_info', payload: '<b>not json</b>', lines: ['Failed to process download update: '] },
  { event: 'on_game_update_info', payload: '42', lines: ['Failed to process download update: '] },
  { event: 'download_errors', payload: '{"failed_count"', lines: ['Failed to process download errors: '] },
  { event: 'download_errors', payload: '[3]', lines: ['Failed to process download errors: '] },
  { event: 'game_check_failed', payload: '{"error":', lines: ['Failed to process check failure: '] },
  { event: 'game_check_failed', payload: '{"error":3}', lines: ['Failed to process check failure: '] },
];

test('payloads that cannot be used are logged and change nothing', async () => {
  const p = await downloadingPage(10 * MB);
  try {
    await p.fire('update_downloader', progress(10 * MB, MB, 512));
    const before = await p.controls();
    for (const row of badPayloads) {
      const seen = (await p.logs('error')).length;
      await p.fire(row.event, row.payload);
      const lines = (await p.logs('error')).slice(seen);
      assert.equal(lines.length, row.lines.length, row.payload + ': ' + JSON.stringify(lines));
      row.lines.forEach((prefix, i) => assert.ok(lines[i].startsWith(prefix), row.payload + ': ' + lines[i]));
      assert.deepEqual(await p.controls(), before, row.payload);
      assert.equal(await hasUpdate(p), true, row.payload);
    }
    // Nothing reached the page as markup.
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('b').length), 0);
  } finally {
    await p.close();
  }
});

// Failed files: the strip stays with its bar, its label gives the failure (also
// when the player had paused) and the pause button goes; the retry's first
// progress record brings both back under the usual rules.
const failures = [
  {
    name: 'a full download',
    info: [1, MB],
    before: [MB, 1024, 1],
    count: 4,
    paused: false,
    retry: '继续下载 (1 MB)',
    again: [MB, 2048, 1],
    label: '正在下载.....1.00 KB/s  (2 KB/1 MB)  剩余时间:约1022秒',
  },
  {
    name: 'an update the player had paused',
    info: [2, 10 * MB],
    before: [10 * MB, 5 * MB, 512],
    count: 1,
    paused: true,
    retry: '继续更新 (10 MB)',
    again: [10 * MB, 6 * MB, 512],
    label: '正在下载.....512.00 KB/s  (6 MB/10 MB)  剩余时间:约8秒',
  },
  {
    name: 'a retry that starts by preparing',
    info: [2, MB],
    before: [MB, MB / 4, 0],
    count: 2,
    paused: false,
    retry: '继续更新 (1 MB)',
    again: [0, 0, 0],
    label: '正在准备下载...',
  },
];

for (const row of failures) {
  test('failed files, then a retry: ' + row.name, async () => {
    const p = await openPage({ answers: { start_check_app: { value: updateInfo(...row.info) } } });
    try {
      await p.ready();
      await p.press('button-update');
      await p.fire('update_downloader', progress(...row.before));
      if (row.paused) await p.press('button-download-pause');
      const bar = (await p.controls()).bar;
      await p.fire('download_errors', JSON.stringify({ failed_count: row.count }));

      const failed = '下载失败: 共 ' + row.count + ' 个文件下载失败';
      const logs = await p.logs();
      assert.equal(logs.filter((l) => l === failed).length, 1);
      assert.equal(logs.filter((l) => l === '收到下载错误事件: ' + row.count + ' 个文件下载失败').length, 1);
      const shown = { strip: true, label: failed, bar, pauseShown: false, update: null, launch: { text: row.retry, enabled: true } };
      assert.deepEqual(pick(await p.controls(), shown), shown);

      // The retry, clicked where it shows beside the strip.
      await p.press('button-launch');
      assert.equal((await p.calls('start_update_app')).length, 2);
      await p.fire('update_downloader', progress(...row.again));
      const running = {
        strip: true,
        label: row.paused ? null : row.label,
        pauseShown: true,
        pause: row.paused ? '继续' : '暂停',
        update: null,
        launch: null,
      };
      assert.deepEqual(pick(await p.controls(), running), running);
      if (row.paused) {
        await p.press('button-download-pause');
        assert.equal((await p.controls()).label, row.label);
        assert.deepEqual(await p.calls('set_download_state'), [{ state: 1 }, { state: 0 }]);
      }
      assert.deepEqual(await p.logs('error'), [failed + '，请点击"' + row.retry.split(' ')[0] + '"按钮重试']);
    } finally {
      await p.close();
    }
  });
}

// A run with failed files, then a check that finds nothing to fetch: the
// failure is over and the strip goes; an update published later is offered
// as any update, with no strip of the old run beside it.
test('failed files, then nothing to fetch, then a new update: the new offer alone', async () => {
  const p = await openPage({ answers: { start_check_app: { value: updateInfo(2, MB) } } });
  try {
    await p.ready();
    await p.press('button-update');
    await p.fire('update_downloader', progress(MB, MB / 2, 1));
    await p.fire('download_errors', JSON.stringify({ failed_count: 1 }));
    assert.equal((await p.controls()).strip, true);

    await p.fire('on_game_update_info', updateInfo(0, 0));
    assert.deepEqual(pick(await p.controls(), { strip: false, update: null }), { strip: false, update: null });

    await p.fire('on_game_update_info', updateInfo(2, 2 * MB));
    const offered = { strip: false, update: { text: '开始更新 (2 MB)', enabled: true }, launch: null };
    assert.deepEqual(pick(await p.controls(), offered), offered);
  } finally {
    await p.close();
  }
});

test('screenshot of the strip while downloading', async () => {
  const p = await downloadingPage();
  try {
    await p.fire('update_downloader', progress(1.5 * GB, 200 * MB, 1536));
    const file = await p.screenshot('download-strip');
    assert.ok(fs.statSync(file).size > 0);
    const box = await p.page.evaluate(() => {
      const r = document.getElementById('downloadProgress').getBoundingClientRect();
      return { width: Math.round(r.width), height: Math.round(r.height), visible: r.bottom <= innerHeight && r.top >= 0 };
    });
    assert.deepEqual(box, { width: 520, height: 12, visible: true });
  } finally {
    await p.close();
  }
});
