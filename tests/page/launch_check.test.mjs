// A check that failed, as the page shows it: start_check_app rejected or the
// core's game_check_failed show the failure at the bottom left with the retry
// "重新检查", never "PC 无更新" nor the launch or the update, while the
// sign-in side stays usable; the retry that then succeeds brings the usual
// controls; a run's strip stays while it runs; beside failed files the strip
// tells of the failure and their retry stays.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, updateInfo, progress, checkFailed, gameState, pick, launchOffered } from './launch_fixture.mjs';
import { checkPicture } from './lib/picture.mjs';

after(closeBrowser);

const MB = 1048576;
const GZIP = 'unexpected end of gzip stream';
const STATUS = '获取内容失败: 500 Internal Server Error';

// The failure and its retry as the controls show them.
const failure = (text, more = {}) => ({
  update: null,
  launch: null,
  bottom: true,
  strip: false,
  failure: '检查更新失败: ' + text,
  recheck: { text: '重新检查', enabled: true },
  ...more,
});
const answered = { failure: null, recheck: null };

// Each row: the page up to the failure, what shows then, and the retry that
// succeeds with what shows after it.
const rows = [
  {
    name: 'rejected before sign-in: the failure beside the login panel',
    answers: { start_check_app: { reject: GZIP } },
    steps: async (p) => p.ready(),
    failed: failure(GZIP, { loginPanel: true }),
    retry: { value: updateInfo(1, MB) },
    then: { ...answered, update: { text: '开始下载 (1 MB)', enabled: true }, launch: null, loginPanel: false },
  },
  {
    name: 'rejected before sign-in, the game up to date after all',
    answers: { start_check_app: { reject: GZIP } },
    steps: async (p) => p.ready(),
    failed: failure(GZIP, { loginPanel: true }),
    retry: { value: updateInfo(0, 0) },
    then: { ...answered, update: null, launch: null, bottom: false, loginPanel: true },
  },
  {
    name: 'rejected for a signed-in player',
    answers: { start_check_app: { reject: STATUS } },
    steps: async (p) => {
      await p.ready();
      await p.signIn();
    },
    failed: failure(STATUS, { logoutStrip: true }),
    retry: { value: updateInfo(0, 0) },
    then: { ...answered, ...launchOffered, logoutStrip: true },
  },
  {
    name: 'reported while the real-name verification is pending',
    steps: async (p) => {
      await p.ready();
      await p.signIn({ is_cert: '0' });
    },
    fail: async (p) => p.fire('game_check_failed', checkFailed(STATUS)),
    failed: failure(STATUS, { realName: true }),
    retry: { value: updateInfo(0, 0) },
    then: { ...answered, launch: null, realName: true },
  },
  {
    name: 'reported by the core while nothing runs',
    steps: async (p) => {
      await p.ready();
      await p.signIn();
    },
    fail: async (p) => p.fire('game_check_failed', checkFailed(STATUS)),
    failed: failure(STATUS),
    retry: { value: updateInfo(2, 4096) },
    then: { ...answered, update: { text: '开始更新 (4 KB)', enabled: true }, launch: null },
  },
  {
    name: 'reported by the core over an offered update',
    answers: { start_check_app: { value: updateInfo(2, 4096) } },
    steps: async (p) => p.ready(),
    fail: async (p) => p.fire('game_check_failed', checkFailed(GZIP)),
    // A game state (a game ended) does not offer the held update again.
    meanwhile: async (p) => p.fire('update_game_state', gameState([])),
    failed: failure(GZIP),
    retry: { value: updateInfo(2, 4096) },
    then: { ...answered, update: { text: '开始更新 (4 KB)', enabled: true }, launch: null },
  },
];

for (const row of rows) {
  test('a failed check ' + row.name + ', then a retry that succeeds', async () => {
    const p = await openPage({ answers: row.answers });
    try {
      await row.steps(p);
      const before = (await p.logs()).length;
      if (row.fail) await row.fail(p);
      assert.deepEqual(pick(await p.controls(), row.failed), row.failed);
      if (row.meanwhile) {
        await row.meanwhile(p);
        assert.deepEqual(pick(await p.controls(), row.failed), row.failed);
      }
      // The check fails again: the same, the button usable once it answered.
      await p.answer('start_check_app', { pending: true });
      await p.press('button-recheck');
      assert.equal(await p.isDisabled('button-recheck'), true);
      await p.release('start_check_app', { reject: 'again' });
      const again = { ...row.failed, failure: '检查更新失败: again' };
      assert.deepEqual(pick(await p.controls(), again), again);
      assert.deepEqual(await p.calls('launch_app'), []);
      assert.ok(!(await p.logs()).slice(before).includes('PC 无更新'));

      await p.answer('start_check_app', row.retry);
      await p.press('button-recheck');
      assert.deepEqual(pick(await p.controls(), row.then), row.then);
      assert.deepEqual(await p.calls('launch_app'), []);
      assert.deepEqual(p.problems, []);
    } finally {
      await p.close();
    }
  });
}

test('a failed check before sign-in leaves the sign-in usable; the sign-in checks again', async () => {
  const p = await openPage({ answers: { start_check_app: { reject: GZIP } } });
  try {
    await p.ready();
    const checks = (await p.calls('start_check_app')).length;
    await checkPicture(p.launcher, 'check-failed', {
      seen: ['#checkFailedContent', '#button-recheck', '#mobileinput', '#mobile-button-login', '#agreeCheckbox'],
      unseen: ['#downloadForm', '#button-launch', '#button-update'],
      texts: { '#checkFailedContent': '检查更新失败: ' + GZIP, '#button-recheck': '重新检查' },
    });
    // The agreement links at the panel's foot take their clicks.
    const links = await p.page.evaluate(() =>
      [...document.querySelectorAll('.privicy-form .link-item')].map((a) => {
        const r = a.getBoundingClientRect();
        return document.elementFromPoint(r.left + 40, r.top + r.height / 2) === a;
      })
    );
    assert.deepEqual(links, [true, true, true]);
    await p.answer('start_check_app', { value: updateInfo(0, 0) });
    await p.signIn();
    assert.equal((await p.calls('start_check_app')).length, checks + 1);
    assert.deepEqual(pick(await p.controls(), { ...answered, ...launchOffered }), { ...answered, ...launchOffered });
  } finally {
    await p.close();
  }
});

test('a long failure text ends before the login panel', async () => {
  const long = 'Failed to connect to 127.0.0.1 port 443 after 21034 ms: Could not connect to server (' + 'x'.repeat(80) + ')';
  const p = await openPage({ answers: { start_check_app: { reject: long } } });
  try {
    await p.ready();
    const edges = await p.page.evaluate(() => ({
      text: document.getElementById('checkFailedContent').getBoundingClientRect().right,
      panel: document.getElementById('login-main').getBoundingClientRect().left,
    }));
    assert.ok(edges.text <= edges.panel, JSON.stringify(edges));
    await p.screenshot('check-failed-long');
  } finally {
    await p.close();
  }
});

test('a failed check is reported during a run: the run keeps its strip', async () => {
  const p = await openPage({ answers: { start_check_app: { value: updateInfo(1, 10 * MB) } } });
  try {
    await p.ready();
    await p.press('button-update');
    await p.fire('update_downloader', progress(10 * MB, 5 * MB, 512));
    const strip = (got) => pick(got, { update: 0, launch: 0, strip: 0, label: 0, bar: 0, pause: 0, pauseShown: 0, failure: 0 });
    const running = strip(await p.controls());
    assert.deepEqual(pick(running, { strip: 0, pauseShown: 0, launch: 0, update: 0, failure: 0 }), {
      strip: true,
      pauseShown: true,
      launch: null,
      update: null,
      failure: null,
    });
    await p.fire('game_check_failed', checkFailed(STATUS));
    assert.deepEqual(strip(await p.controls()), running);
    // A check of the page's own that fails meanwhile (a sign-in runs one).
    await p.answer('start_check_app', { reject: STATUS });
    await p.signIn();
    assert.deepEqual(strip(await p.controls()), running);
    // The run ends well: the usual controls, no failure left over.
    await p.fire('update_downloader', progress(10 * MB, 10 * MB, 512, true));
    await p.fire('on_game_update_info', updateInfo(0, 0));
    await p.answer('start_check_app', { value: updateInfo(0, 0) });
    await p.signIn();
    assert.deepEqual(pick(await p.controls(), { ...launchOffered, ...answered }), { ...launchOffered, ...answered });
  } finally {
    await p.close();
  }
});

test('a failed check after failed files: the strip tells of it, their retry stays; a check that answers brings their report back', async () => {
  const p = await openPage({ answers: { start_check_app: { value: updateInfo(2, MB) } } });
  try {
    await p.ready();
    await p.press('button-update');
    await p.fire('update_downloader', progress(MB, MB / 4, 1));
    await p.fire('download_errors', JSON.stringify({ failed_count: 1 }));
    const retry = { launch: { text: '继续更新 (1 MB)', enabled: true }, update: null, strip: true, failure: null };
    const bar = (await p.controls()).bar;
    // The next automatic retry cannot read the list.
    await p.fire('game_check_failed', checkFailed(GZIP));
    const failed = { ...retry, label: '检查更新失败: ' + GZIP, bar, pauseShown: false };
    assert.deepEqual(pick(await p.controls(), failed), failed);
    await checkPicture(p.launcher, 'check-failed-after-failed-files', {
      seen: ['#downloadContent', '#downloadProgress', '#button-launch'],
      unseen: ['#checkFailedForm', '#button-download-pause'],
      texts: { '#downloadContent': '检查更新失败: ' + GZIP, '#button-launch': '继续更新 (1 MB)' },
    });
    // A check of the page's own that fails (a sign-in runs one): the same.
    await p.answer('start_check_app', { reject: STATUS });
    await p.signIn();
    assert.deepEqual(pick(await p.controls(), { ...failed, label: '检查更新失败: ' + STATUS }), { ...failed, label: '检查更新失败: ' + STATUS });

    // A check answers: the files' report again, with their retry.
    await p.fire('on_game_update_info', updateInfo(2, MB));
    const back = { ...retry, label: '下载失败: 共 1 个文件下载失败' };
    assert.deepEqual(pick(await p.controls(), back), back);
    const before = (await p.calls('start_update_app')).length;
    await p.press('button-launch');
    assert.equal((await p.calls('start_update_app')).length, before + 1);
  } finally {
    await p.close();
  }
});
