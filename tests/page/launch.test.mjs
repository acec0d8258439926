// The update and launch controls: which button the bottom right offers in each
// state, the launch sequence and its failures, and double arrivals.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  openPage,
  closeBrowser,
  updateInfo,
  progress,
  gameState,
  running,
  refreshed,
  pick,
  nothing,
  launchOffered,
} from './launch_fixture.mjs';

after(closeBrowser);

const GB = 1073741824;
const autoLoginCache = { autoLogin: '1', USER_INFO: 'stored-token-123' };

// Each row: what happens after start-up, and what the controls show then.
const stateTable = [
  {
    name: 'before sign-in, up to date: the login panel, no button',
    steps: async (p) => p.ready(),
    expect: { ...nothing, bottom: false, loginPanel: true },
  },
  {
    name: 'before sign-in, download pending: only the download button',
    answers: { start_check_app: { value: updateInfo(1, 1048576) } },
    steps: async (p) => p.ready(),
    expect: { update: { text: '开始下载 (1 MB)', enabled: true }, launch: null, bottom: true, loginPanel: false, logoutStrip: false },
  },
  {
    name: 'signed in, update pending: the update button hides the logout strip',
    steps: async (p) => {
      await p.ready();
      await p.answer('start_check_app', { value: updateInfo(2, 1.5 * GB) });
      await p.signIn();
    },
    expect: { update: { text: '开始更新 (1.5 GB)', enabled: true }, launch: null, loginPanel: false, logoutStrip: false },
  },
  {
    name: 'signed in, up to date: the launch button',
    steps: async (p) => {
      await p.ready();
      await p.signIn();
    },
    expect: { ...launchOffered, logoutStrip: true, loginPanel: false },
  },
  {
    name: 'signed in, the check fails: its failure and the retry, never the launch',
    answers: { start_check_app: { reject: 'no answer' } },
    steps: async (p) => {
      await p.ready();
      await p.signIn();
    },
    expect: { update: null, launch: null, bottom: true, failure: '检查更新失败: no answer', recheck: { text: '重新检查', enabled: true } },
    after: async (p) => assert.ok(!(await p.logs()).includes('PC 无更新')),
  },
  {
    name: 'signed in, real-name verification pending: no launch button',
    steps: async (p) => {
      await p.ready();
      await p.signIn({ is_cert: '0' });
    },
    expect: nothing,
  },
  {
    name: 'signed in, game running: neither button',
    steps: async (p) => {
      await p.ready();
      await p.signIn();
      await p.fire('update_game_state', gameState(running));
    },
    expect: nothing,
  },
  {
    name: 'a game state with launch mode 0 counts as no game running',
    steps: async (p) => {
      await p.ready();
      await p.signIn();
      await p.fire('update_game_state', gameState(running));
      await p.fire('update_game_state', gameState(running, 0));
    },
    expect: launchOffered,
  },
  {
    name: 'an update found while the game runs offers no button',
    steps: async (p) => {
      await p.ready();
      await p.signIn();
      await p.fire('update_game_state', gameState(running));
      await p.fire('on_game_update_info', updateInfo(2, 2048));
    },
    expect: nothing,
  },
  {
    name: 'download errors with an update held: the launch button offers the retry',
    answers: { start_check_app: { value: updateInfo(2, 1.5 * GB) } },
    steps: async (p) => {
      await p.ready();
      await p.click('button-update');
      await p.fire('update_downloader', progress(1.5 * GB, 0, 0));
      await p.fire('download_errors', JSON.stringify({ failed_count: 3 }));
    },
    expect: { update: null, launch: { text: '继续更新 (1.5 GB)', enabled: true }, strip: true },
    after: async (p) => {
      assert.ok((await p.logs('error')).includes('下载失败: 共 3 个文件下载失败，请点击"继续更新"按钮重试'));
      const before = (await p.calls('start_update_app')).length;
      await p.press('button-launch');
      assert.deepEqual((await p.calls('start_update_app')).slice(before), [{ game: '' }]);
      assert.deepEqual(await p.calls('launch_app'), []);
    },
  },
  {
    name: 'download errors of a full download read "继续下载"',
    answers: { start_check_app: { value: updateInfo(1, 1048576) } },
    steps: async (p) => {
      await p.ready();
      await p.click('button-update');
      await p.fire('update_downloader', progress(1048576, 0, 0));
      await p.fire('download_errors', JSON.stringify({ failed_count: 1 }));
    },
    expect: { launch: { text: '继续下载 (1 MB)', enabled: true } },
  },
  {
    name: 'download errors with no update held run a new check',
    steps: async (p) => {
      await p.ready();
      await p.signIn();
      await p.fire('download_errors', JSON.stringify({ failed_count: 2 }));
    },
    expect: launchOffered,
    after: async (p) => {
      assert.equal((await p.calls('start_check_app')).length, 3);
      assert.ok((await p.logs()).includes('下载失败，重新检查更新状态'));
    },
  },
  {
    name: 'before sign-in with auto-login: up to date signs in and offers the launch',
    cache: autoLoginCache,
    answers: { on_auto_login: refreshed() },
    steps: async (p) => p.ready(),
    expect: { ...launchOffered, loginPanel: false },
  },
  {
    name: 'the download completes: the panel comes back once the update info says up to date',
    answers: { start_check_app: { value: updateInfo(1, 1048576) } },
    steps: async (p) => {
      await p.ready();
      await p.click('button-update');
      await p.fire('update_downloader', progress(1048576, 524288, 512));
      await p.fire('update_downloader', progress(1048576, 1048576, 512, true));
      await p.fire('on_game_update_info', updateInfo(0, 0));
    },
    expect: { ...nothing, strip: false, loginPanel: true },
  },
];

for (const row of stateTable) {
  test('controls: ' + row.name, async () => {
    const p = await openPage({ answers: row.answers, cache: row.cache });
    try {
      await row.steps(p);
      const got = await p.controls();
      assert.deepEqual(pick(got, row.expect), row.expect);
      if (row.after) await row.after(p);
      assert.deepEqual(p.problems, []);
    } finally {
      await p.close();
    }
  });
}

async function signedInPage(answers = {}) {
  const p = await openPage({ answers: { on_auto_login: refreshed(), ...answers } });
  await p.ready();
  await p.signIn();
  return p;
}

test('launch: refreshes the sign-in, checks again, then starts the game; the button comes back after the game', async () => {
  const p = await signedInPage({ launch_app: { pending: true } });
  try {
    const commands = () => p.commands();
    const before = (await commands()).length;
    await p.press('button-launch');
    assert.deepEqual(pick(await p.controls(), { launch: 0 }), { launch: { text: '启动游戏', enabled: false } });
    // The game state comes before the answer, as the core sends it.
    await p.fire('update_game_state', gameState(running));
    await p.release('launch_app', { value: 'launch success' });
    assert.deepEqual(pick(await p.controls(), nothing), nothing);
    // The refreshed sign-in's login event runs a check of its own beside the launch's.
    const sent = (await commands()).slice(before).filter((c) => ['on_auto_login', 'start_check_app', 'launch_app'].includes(c));
    assert.equal(sent[0], 'on_auto_login');
    assert.equal(sent.at(-1), 'launch_app');
    assert.equal(sent.filter((c) => c === 'launch_app').length, 1);
    assert.ok(sent.slice(1, -1).length >= 1 && sent.slice(1, -1).every((c) => c === 'start_check_app'));
    const logs = await p.logs();
    for (const line of ['启动前验证token有效性', '收到LOGIN事件，token验证成功', 'token验证成功，继续启动流程']) {
      assert.ok(logs.includes(line), line);
    }
    const patchQueries = (await p.calls('query_launcher_patch')).length;
    await p.fire('update_game_state', gameState([]));
    assert.deepEqual(pick(await p.controls(), launchOffered), launchOffered);
    assert.equal((await p.calls('query_launcher_patch')).length, patchQueries + 1);
  } finally {
    await p.close();
  }
});

test('launch: without a login event the short wait ends after 500 ms for a signed-in player', async () => {
  const p = await signedInPage({ on_auto_login: { value: '{}' }, launch_app: { value: 'launch success' } });
  try {
    await p.click('button-launch');
    await p.settle(700);
    assert.ok((await p.logs()).includes('已登录状态，token验证成功'));
    assert.equal((await p.calls('launch_app')).length, 1);
  } finally {
    await p.close();
  }
});

// Each row: how the launch goes, and what must follow.
const launchOutcomes = [
  {
    name: 'the check before the launch fails: nothing starts, the failure and its retry show',
    answers: { start_check_app: { reject: 'no answer' }, launch_app: { value: 'launch success' } },
    expect: { launch: null, failure: '检查更新失败: no answer', recheck: { text: '重新检查', enabled: true } },
    errors: ['fail to check app no answer'],
    launches: 0,
    enabledLaunchButton: true,
  },
  {
    name: 'launch_app refused: logged, the button usable again',
    answers: { launch_app: { reject: '应用文件不存在' } },
    expect: launchOffered,
    errors: ['启动失败: 应用文件不存在'],
    launches: 1,
  },
  {
    name: 'on_auto_login refused: signed out, the login panel, no launch',
    answers: { on_auto_login: { reject: 'token错误,无法自动登录' } },
    expect: { update: null, launch: null, loginPanel: true },
    errors: ['登录已过期，请重新登录'],
    infos: ['token验证失败: token错误,无法自动登录'],
    launches: 0,
    enabledLaunchButton: true,
  },
  {
    name: 'the check before the launch finds an update: the update is offered instead',
    answers: { start_check_app: { value: updateInfo(2, 4096) } },
    expect: { update: { text: '开始更新 (4 KB)', enabled: true }, launch: null },
    launches: 0,
    enabledLaunchButton: true,
  },
];

for (const row of launchOutcomes) {
  test('launch: ' + row.name, async () => {
    const p = await signedInPage();
    try {
      for (const [cmd, reply] of Object.entries(row.answers)) await p.answer(cmd, reply);
      await p.click('button-launch');
      await p.settle(100);
      assert.deepEqual(pick(await p.controls(), row.expect), row.expect);
      assert.equal((await p.calls('launch_app')).length, row.launches);
      const errors = await p.logs('error');
      for (const line of row.errors || []) assert.ok(errors.includes(line), line);
      const infos = await p.logs('info');
      for (const line of row.infos || []) assert.ok(infos.includes(line), line);
      if (row.enabledLaunchButton) {
        assert.equal(await p.page.evaluate(() => document.getElementById('button-launch').disabled), false);
      }
    } finally {
      await p.close();
    }
  });
}

test('launch: a player who is signed out or not verified sends nothing', async () => {
  const p = await signedInPage();
  try {
    await p.fire('clear_user_data', null);
    await p.click('button-launch');
    assert.deepEqual(await p.calls('on_auto_login'), []);
    assert.deepEqual(await p.logs('error'), ['请先登录账号']);
    // A refreshed record that now needs verification leaves the offered button in place.
    await p.signIn();
    await p.fire('update_user_data', { account: 'player01', is_cert: '0' });
    await p.click('button-launch');
    assert.deepEqual(await p.calls('on_auto_login'), []);
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById('realNamePage')).display), 'flex');
    assert.deepEqual(await p.logs('error'), ['请先登录账号', '请先登录账号']);
  } finally {
    await p.close();
  }
});

test('launch: an update arriving during the launch leaves the controls usable', async () => {
  const p = await signedInPage({ on_auto_login: { pending: true } });
  try {
    await p.click('button-launch');
    await p.fire('on_game_update_info', updateInfo(1, 1048576));
    assert.deepEqual(pick(await p.controls(), { update: 0 }), { update: { text: '开始下载 (1 MB)', enabled: true } });
    await p.answer('start_check_app', { value: updateInfo(1, 1048576) });
    await p.release('on_auto_login', refreshed());
    await p.settle(100);
    assert.deepEqual(await p.calls('launch_app'), []);
    assert.deepEqual(pick(await p.controls(), { update: 0, launch: 0 }), {
      update: { text: '开始下载 (1 MB)', enabled: true },
      launch: null,
    });
    assert.equal(await p.page.evaluate(() => document.getElementById('button-launch').disabled), false);
  } finally {
    await p.close();
  }
});

test('launch: a second sign-in check during the launch keeps the button disabled until the game state', async () => {
  const p = await signedInPage({ launch_app: { pending: true } });
  try {
    await p.click('button-launch');
    // The core's periodic check arrives while launch_app is pending.
    await p.fire('on_game_update_info', updateInfo(0, 0));
    assert.deepEqual(pick(await p.controls(), { launch: 0 }), { launch: { text: '启动游戏', enabled: false } });
    await p.click('button-launch');
    await p.release('launch_app', { value: 'launch success' });
    assert.equal((await p.calls('launch_app')).length, 1);
  } finally {
    await p.close();
  }
});

test('launch: a game state that does not parse leaves the launch button usable', async () => {
  const p = await signedInPage({ launch_app: { value: 'launch success' } });
  try {
    await p.click('button-launch');
    await p.settle(100);
    await p.fire('update_game_state', '{"state":1,');
    assert.ok((await p.logs('error')).some((l) => l.startsWith('Failed to process game state: ')));
    assert.equal(await p.page.evaluate(() => document.getElementById('button-launch').disabled), false);
  } finally {
    await p.close();
  }
});

// The answer of start_check_app and the on_game_update_info of the same check
// reach the controls in either order.
for (const order of ['answer first', 'event first']) {
  test('double arrival, ' + order + ': one automatic sign-in, one launch offer', async () => {
    const p = await openPage({ cache: autoLoginCache, answers: { start_check_app: { pending: true }, on_auto_login: { pending: true } } });
    try {
      await p.ready();
      const up = updateInfo(0, 0);
      if (order === 'event first') await p.fire('on_game_update_info', up);
      await p.release('start_check_app', { value: up });
      if (order === 'answer first') await p.fire('on_game_update_info', up);
      await p.settle();
      assert.equal((await p.calls('on_auto_login')).length, 1);
      await p.answer('start_check_app', { value: up });
      await p.release('on_auto_login', refreshed());
      await p.settle(100);
      assert.deepEqual(pick(await p.controls(), launchOffered), launchOffered);
      assert.deepEqual(p.problems, []);
    } finally {
      await p.close();
    }
  });

  test('double arrival, ' + order + ': an update is offered once and stays', async () => {
    const p = await openPage({ answers: { start_check_app: { pending: true } } });
    try {
      await p.ready();
      const pending = updateInfo(2, 3 * 1048576);
      if (order === 'event first') await p.fire('on_game_update_info', pending);
      await p.release('start_check_app', { value: pending });
      if (order === 'answer first') await p.fire('on_game_update_info', pending);
      const expect = { update: { text: '开始更新 (3 MB)', enabled: true }, launch: null, loginPanel: false };
      assert.deepEqual(pick(await p.controls(), expect), expect);
    } finally {
      await p.close();
    }
  });
}
