// A page that starts while the core already downloads (loaded again, or late):
// it asks get_update_records and shows what the update events would show now,
// in their place among the events; no module's start hides what a record
// showed. And the texts of the failures and of the stopped retries.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  openPage,
  closeBrowser,
  updateInfo,
  progress,
  checkFailed,
  downloadErrors,
  retriesStopped,
  pick,
} from './launch_fixture.mjs';
import { updateRecords } from './lib/fixtures.mjs';

after(closeBrowser);

const MB = 1048576;
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const NO_SPACE = '磁盘空间不足，无法写入游戏目录 /home/player/Games/brenthaven';

// A core that downloads 10 MB, 4 MB of them received.
const running = { update_info: updateInfo(1, 10 * MB), progress: progress(10 * MB, 4 * MB, 512) };
const runningLabel = '正在下载.....512.00 KB/s  (4 MB/10 MB)  剩余时间:约12秒';

// Opens the page with the core's records (`more`: the events the core sends
// around its answer); the core is ready and its check finds the same download,
// unless `answers` says otherwise.
function openWith(records, more = {}, answers = {}) {
  const info = records.update_info || updateInfo(1, 10 * MB);
  return openPage({
    clock: { time: 1_000_000, paused: true },
    answers: {
      is_app_ready: { value: true },
      start_check_app: { value: info },
      get_update_records: { value: updateRecords(records), ...more },
      ...answers,
    },
  });
}

// Each row: the core's records and what the page shows once it started.
const starts = [
  {
    name: 'a running download: the strip with its figures and the pause',
    records: running,
    shown: { bottom: true, strip: true, label: runningLabel, pauseShown: true, pause: '暂停', update: null, launch: null, loginPanel: false },
    restored: runningLabel,
  },
  {
    name: 'a paused download: the pause reads 继续 and the label waits',
    records: { ...running, paused: true },
    shown: { bottom: true, strip: true, label: null, pauseShown: true, pause: '继续', update: null, launch: null },
    restored: runningLabel + ' (已暂停)',
  },
  {
    name: 'failed files: their failure and the retry',
    records: { ...running, download_errors: downloadErrors(3) },
    shown: {
      strip: true,
      label: '下载失败: 共 3 个文件下载失败',
      pauseShown: false,
      update: null,
      launch: { text: '继续下载 (10 MB)', enabled: true },
      notice: null,
    },
    errors: ['下载失败: 共 3 个文件下载失败，请点击"继续下载"按钮重试'],
    restored: '下载失败: 共 3 个文件下载失败',
  },
  {
    name: 'the retries stopped after failed files of an update',
    records: {
      update_info: updateInfo(2, 10 * MB),
      progress: progress(10 * MB, 4 * MB, 512),
      download_errors: downloadErrors(3, 'no_space', NO_SPACE),
      retries_stopped: retriesStopped(5),
    },
    shown: {
      strip: true,
      label: '下载失败: ' + NO_SPACE,
      launch: { text: '继续更新 (10 MB)', enabled: true },
      notice: '自动重试已停止，请点击“继续更新”重试',
    },
    errors: ['下载失败: ' + NO_SPACE + '，请点击"继续更新"按钮重试'],
    restored: '下载失败: ' + NO_SPACE,
  },
  {
    name: 'a failed check over an offered update',
    records: { update_info: updateInfo(2, 4096), check_failed: checkFailed('无法连接游戏文件服务器') },
    // The ready handshake's check is still under way.
    answers: { start_check_app: { pending: true } },
    shown: {
      strip: false,
      update: null,
      launch: null,
      failure: '检查更新失败: 无法连接游戏文件服务器',
      recheck: { text: '重新检查', enabled: true },
    },
    errors: ['检查更新失败: 无法连接游戏文件服务器'],
  },
];

for (const row of starts) {
  test('records at start: ' + row.name, async () => {
    const p = await openWith(row.records, {}, row.answers);
    try {
      assert.deepEqual(pick(await p.controls(), row.shown), row.shown, 'as the page starts');
      assert.equal((await p.calls('get_update_records')).length, 1, 'asked once');
      // The ready handshake's check has run (or runs): nothing changes.
      assert.equal((await p.calls('start_check_app')).length, 1);
      assert.deepEqual(await p.logs('error'), row.errors || []);
      // The page's word of what it took over, with its time since the page's start.
      const restored = (await p.logs('info')).filter((l) => l.startsWith('下载状态已恢复'));
      if (row.restored === undefined) assert.deepEqual(restored, []);
      else assert.match(restored.join('\n'), new RegExp('^下载状态已恢复 \\(页面载入后 \\d+ ms\\): ' + escape(row.restored) + '$'));
    } finally {
      await p.close();
    }
  });
}

test('records at start: the paused download goes on with one press', async () => {
  const p = await openWith({ ...running, paused: true });
  try {
    await p.press('button-download-pause');
    assert.deepEqual(pick(await p.controls(), { pause: 0, label: 0 }), { pause: '暂停', label: runningLabel });
    assert.deepEqual(await p.calls('set_download_state'), [{ state: 0 }]);
  } finally {
    await p.close();
  }
});

// The records come while the page loads, among events that came before its
// modules started: each is applied once, in order, after every module's start.
test('events before the modules start and the records among them: shown once, none hidden by a start', async () => {
  const newer = progress(10 * MB, 5 * MB, 1024);
  const p = await openWith(
    { ...running, download_errors: null },
    {
      // Sent by the core before it read the records: the same records again.
      before: [
        ['on_game_update_info', running.update_info],
        ['update_downloader', running.progress],
      ],
      // Sent after it answered: newer than the records.
      after: [['update_downloader', newer]],
    }
  );
  try {
    const shown = {
      bottom: true,
      strip: true,
      label: '正在下载.....1.00 MB/s  (5 MB/10 MB)  剩余时间:约5秒',
      pauseShown: true,
      update: null,
      launch: null,
    };
    assert.deepEqual(pick(await p.controls(), shown), shown);
    assert.deepEqual(await p.logs('error'), []);
  } finally {
    await p.close();
  }
});

// The update record came before the page listened, a progress record after:
// the strip that progress showed inside the hidden bottom strip shows once the
// update is known, with no offer beside it.
test('records at start: a progress event before the answer, the update record only in it', async () => {
  const p = await openWith(running, { before: [['update_downloader', running.progress]] });
  try {
    const shown = { bottom: true, strip: true, label: runningLabel, pauseShown: true, update: null, launch: null };
    assert.deepEqual(pick(await p.controls(), shown), shown);
  } finally {
    await p.close();
  }
});

test('records at start: failed files already reported before the answer are not reported twice', async () => {
  const errors = downloadErrors(2);
  const p = await openWith(
    { ...running, download_errors: errors },
    { before: [['on_game_update_info', running.update_info], ['update_downloader', running.progress], ['download_errors', errors]] }
  );
  try {
    assert.equal((await p.logs()).filter((l) => l === '下载失败: 共 2 个文件下载失败').length, 1);
    assert.deepEqual(pick(await p.controls(), { label: 0, launch: 0 }), {
      label: '下载失败: 共 2 个文件下载失败',
      launch: { text: '继续下载 (10 MB)', enabled: true },
    });
  } finally {
    await p.close();
  }
});

// ---- the texts -------------------------------------------------------------

// A page that offered the download and received its first progress.
async function downloading(state) {
  const p = await openPage({ clock: { time: 1_000_000, paused: true }, answers: { start_check_app: { value: updateInfo(state, 10 * MB) } } });
  await p.ready();
  await p.press('button-update');
  await p.fire('update_downloader', progress(10 * MB, 4 * MB, 512));
  return p;
}

test('failed files with the player\'s words: the strip shows them, the log names the retry', async () => {
  const p = await downloading(1);
  try {
    await p.fire('download_errors', downloadErrors(244, 'no_space', NO_SPACE));
    assert.deepEqual(pick(await p.controls(), { label: 0, launch: 0 }), {
      label: '下载失败: ' + NO_SPACE,
      launch: { text: '继续下载 (10 MB)', enabled: true },
    });
    assert.deepEqual(await p.logs('error'), ['下载失败: ' + NO_SPACE + '，请点击"继续下载"按钮重试']);
  } finally {
    await p.close();
  }
});

for (const [state, retry] of [
  [1, '继续下载'],
  [2, '继续更新'],
]) {
  test('the retries stopped (' + retry + '): the notice names the retry; its click takes it away', async () => {
    const p = await downloading(state);
    try {
      await p.fire('download_errors', downloadErrors(3));
      assert.equal((await p.controls()).notice, null, 'failed files alone: the core tries again by itself');
      await p.fire('download_retries_stopped', retriesStopped(5));
      const stopped = {
        notice: '自动重试已停止，请点击“' + retry + '”重试',
        label: '下载失败: 共 3 个文件下载失败',
        launch: { text: retry + ' (10 MB)', enabled: true },
      };
      assert.deepEqual(pick(await p.controls(), stopped), stopped);
      await p.screenshot('retries-stopped-' + state);

      await p.press('button-launch');
      assert.equal((await p.calls('start_update_app')).length, 2);
      assert.equal((await p.controls()).notice, null);
    } finally {
      await p.close();
    }
  });
}

test('the retries stopped with a failed check shown: the notice names 重新检查; a run going on takes it away', async () => {
  const p = await openPage({ answers: { start_check_app: { value: updateInfo(1, 10 * MB) } } });
  try {
    await p.ready();
    await p.press('button-update');
    // Each run's comparison failed: no strip, the check failure and its retry.
    await p.fire('game_check_failed', checkFailed('无法连接游戏文件服务器'));
    await p.fire('download_retries_stopped', retriesStopped(5));
    assert.deepEqual(pick(await p.controls(), { notice: 0, failure: 0 }), {
      notice: '自动重试已停止，请点击“重新检查”重试',
      failure: '检查更新失败: 无法连接游戏文件服务器',
    });
    // The check answers: the update is offered again, and named.
    await p.press('button-recheck');
    assert.deepEqual(pick(await p.controls(), { notice: 0, update: 0 }), {
      notice: '自动重试已停止，请点击“开始下载”重试',
      update: { text: '开始下载 (10 MB)', enabled: true },
    });
    // A run goes on (a click elsewhere, or another page's): no notice.
    await p.fire('update_downloader', progress(10 * MB, 0, 0));
    assert.equal((await p.controls()).notice, null);
  } finally {
    await p.close();
  }
});

test('a stopped-retries record that cannot be read is logged and changes nothing', async () => {
  const p = await downloading(1);
  try {
    await p.fire('download_errors', downloadErrors(1));
    const before = await p.controls();
    await p.fire('download_retries_stopped', '[5]');
    assert.deepEqual(await p.controls(), before);
    assert.ok((await p.logs('error')).some((l) => l.startsWith('Failed to process stopped retries: ')));
  } finally {
    await p.close();
  }
});
