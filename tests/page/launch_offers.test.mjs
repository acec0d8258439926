// The update and launch controls, continued: the sign-in side that comes back
// for a player whose real-name verification is pending, the update and retry
// buttons while start_update_app runs, and the retry beside the download strip.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, updateInfo, progress, gameState, pick, nothing, launchOffered } from './launch_fixture.mjs';

after(closeBrowser);

// What the right panel shows: the login form, the real-name page or neither.
function panel(p) {
  return p.page.evaluate(() => {
    const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
    const main = shown('login-main');
    return {
      loginForm: main && shown('loginForm'),
      realName: main && shown('realNamePage'),
      logoutStrip: shown('logoutForm'),
    };
  });
}

// A player whose real-name verification is pending never gets the player
// strip; when the game is found up to date the real-name page is where the
// player goes on, also after an offered update had taken the panel away.
const pendingVerification = [
  {
    name: 'the periodic update info keeps the real-name page, without the player strip',
    steps: async (p) => {
      await p.fire('on_game_update_info', updateInfo(0, 0));
    },
    expect: { loginForm: false, realName: true, logoutStrip: false },
  },
  {
    name: 'a completed download brings the real-name page back',
    steps: async (p) => {
      await p.fire('on_game_update_info', updateInfo(1, 1048576));
      assert.deepEqual(await panel(p), { loginForm: false, realName: false, logoutStrip: false });
      await p.press('button-update');
      await p.fire('update_downloader', progress(1048576, 524288, 512));
      await p.fire('update_downloader', progress(1048576, 1048576, 512, true));
    },
    expect: { loginForm: false, realName: true, logoutStrip: false },
  },
  {
    name: 'the update info after a completed download keeps the real-name page',
    steps: async (p) => {
      await p.fire('on_game_update_info', updateInfo(2, 4096));
      await p.press('button-update');
      await p.fire('update_downloader', progress(4096, 4096, 4, true));
      await p.fire('on_game_update_info', updateInfo(0, 0));
    },
    expect: { loginForm: false, realName: true, logoutStrip: false },
  },
  {
    name: 'after "返回" the login form stays through the periodic update info',
    steps: async (p) => {
      await p.press('realname-back');
      await p.fire('on_game_update_info', updateInfo(0, 0));
    },
    expect: { loginForm: true, realName: false, logoutStrip: false },
  },
];

for (const row of pendingVerification) {
  test('real-name verification pending: ' + row.name, async () => {
    const p = await openPage();
    try {
      await p.ready();
      await p.signIn({ is_cert: '0' });
      await row.steps(p);
      assert.deepEqual(await panel(p), row.expect);
      assert.deepEqual(pick(await p.controls(), nothing), nothing);
      // A verified record brings the strip and the launch button.
      await p.signIn({ is_cert: '1' });
      assert.deepEqual(await panel(p), { loginForm: false, realName: false, logoutStrip: true });
      assert.deepEqual(pick(await p.controls(), launchOffered), launchOffered);
    } finally {
      await p.close();
    }
  });
}

// The update button and the retry button send one start_update_app per answer.
const updateClicks = [
  {
    name: 'the update button',
    button: 'button-update',
    offer: async () => {},
    text: '开始更新 (4 KB)',
  },
  {
    name: 'the retry button',
    button: 'button-launch',
    offer: async (p) => {
      await p.release('start_update_app', { value: null });
      await p.fire('update_downloader', progress(4096, 0, 0));
      await p.fire('download_errors', JSON.stringify({ failed_count: 1 }));
    },
    text: '继续更新 (4 KB)',
  },
];

for (const row of updateClicks) {
  test('update: ' + row.name + ' is disabled until start_update_app answers', async () => {
    const p = await openPage({ answers: { start_check_app: { value: updateInfo(2, 4096) }, start_update_app: { pending: true } } });
    try {
      await p.ready();
      if (row.button !== 'button-update') await p.press('button-update');
      await row.offer(p);
      const before = (await p.calls('start_update_app')).length;
      await p.click(row.button);
      await p.click(row.button);
      assert.equal((await p.calls('start_update_app')).length, before + 1);
      assert.equal(await p.isDisabled(row.button), true);
      // An offer made meanwhile leaves it disabled.
      await p.fire('on_game_update_info', updateInfo(2, 4096));
      assert.equal(await p.isDisabled(row.button), true);
      await p.release('start_update_app', { value: null });
      assert.equal(await p.isDisabled('button-update'), false);
      // No progress followed: the update can be started again.
      await p.answer('start_update_app', { value: null });
      await p.click('button-update');
      assert.equal((await p.calls('start_update_app')).length, before + 2);
      assert.ok((await p.logs()).filter((l) => l === 'do_update').length >= 1);
    } finally {
      await p.close();
    }
  });
}

// Offering the update again beside the download strip hides only the update
// button: the retry offered on the launch button stays.
const retryKept = [
  {
    name: 'a game state without a running game',
    steps: async (p) => p.fire('update_game_state', gameState([])),
  },
  {
    name: 'a check that finds the update again',
    steps: async (p) => {
      await p.signIn();
    },
  },
];

for (const row of retryKept) {
  test('retry offered: ' + row.name + ' keeps the retry button', async () => {
    const p = await openPage({ answers: { start_check_app: { value: updateInfo(1, 1048576) } } });
    try {
      await p.ready();
      await p.press('button-update');
      await p.fire('update_downloader', progress(1048576, 0, 0));
      await p.fire('download_errors', JSON.stringify({ failed_count: 2 }));
      const retry = { update: null, launch: { text: '继续下载 (1 MB)', enabled: true }, strip: true };
      assert.deepEqual(pick(await p.controls(), retry), retry);
      await row.steps(p);
      assert.deepEqual(pick(await p.controls(), retry), retry);
      const before = (await p.calls('start_update_app')).length;
      await p.press('button-launch');
      assert.equal((await p.calls('start_update_app')).length, before + 1);
    } finally {
      await p.close();
    }
  });
}
