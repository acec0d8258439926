// The shared utilities of the page and its event bus, run inside the page
// against the stub transport.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageSuite, inModule } from './lib/suite.mjs';
import { appUpdateInfo } from './lib/fixtures.mjs';
import { APP_VERSION } from './lib/server.mjs';

const suite = pageSuite();

test('formatBytes', async (t) => {
  const launcher = await suite.open(t);
  const cases = [
    [0, '0 B'],
    [1, '1 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024 KB'],
    [1048576, '1 MB'],
    [209715200, '200 MB'],
    [1073741824, '1 GB'],
    [1500000000, '1.4 GB'],
    [5500000000, '5.12 GB'],
    [1099511627776, '1024 GB'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
  ];
  const got = await inModule(launcher, '/common.js', (m, list) => list.map(([n]) => m.formatBytes(n)), cases);
  assert.deepEqual(got, cases.map(([, text]) => text));
});

test('settings reads and writes go through cache_command with the core rules', async (t) => {
  const launcher = await suite.open(t, {
    cache: { savePwd: '1', LOGIN_PHONE: '13800138000', count: '12abc', neg: '  -3', word: 'abc' },
  });
  await launcher.started();
  // The login panel reads its settings at start; only the reads below count.
  const earlier = (await launcher.calls('cache_command')).length;
  const got = await inModule(launcher, '/common.js', async (m) => ({
    stored: await m.get_cache('LOGIN_PHONE', ''),
    missingWithDefault: await m.get_cache('nothing', '', 'fallback'),
    missingWithEmptyDefault: await m.get_cache('nothing', '', ''),
    missing: await m.get_cache('nothing'),
    shortKey: await m.get_cache('k', '', 'fallback'),
    ints: [
      await m.get_cache_int('count'),
      await m.get_cache_int('neg'),
      await m.get_cache_int('word', '', 7.9),
      await m.get_cache_int('word'),
      await m.get_cache_int('nothing'),
      await m.get_cache_int('nothing', '', 4294967301),
      await m.get_cache_int('savePwd'),
    ],
  }));
  assert.deepEqual(got, {
    stored: '13800138000',
    missingWithDefault: 'fallback',
    missingWithEmptyDefault: '',
    missing: '',
    shortKey: '',
    ints: [12, -3, 7, 0, 0, 5, 1],
  });
  const reads = (await launcher.calls('cache_command')).slice(earlier);
  assert.deepEqual(reads[0], { cmd: 'get', key: 'LOGIN_PHONE', format: '', value: '' });
  assert.ok(!reads.some((a) => a.key === 'k'), 'a key of one character is not sent');
  assert.ok((await launcher.logTexts('error')).some((m) => m.startsWith('Failed to get cache k: ')));

  await inModule(launcher, '/common.js', async (m) => {
    await m.set_cache('USER_INFO', 'token-text', '-s');
    await m.set_cache_int('autoLogin', 1);
    await m.set_cache_int('savePwd', 1.5);
    await m.set_cache('LOGIN_PHONE', '');
    await m.set_cache('x', 'v');
    await m.set_cache('agree_user_protocol', 1);
  });
  const store = await launcher.page.evaluate(() => Object.fromEntries(window.__STUB__.store));
  assert.equal(store.USER_INFO, 'token-text');
  assert.equal(store.autoLogin, '1');
  assert.equal(store.savePwd, '1', 'a value that is not whole stores nothing');
  assert.equal(store.LOGIN_PHONE, undefined, 'an empty value removes the key');
  const writes = (await launcher.calls('cache_command')).filter((a) => a.cmd === 'set');
  assert.deepEqual(writes[0], { cmd: 'set', key: 'USER_INFO', format: '-s', value: 'token-text' });
  assert.deepEqual(writes.map((a) => a.key), ['USER_INFO', 'autoLogin', 'LOGIN_PHONE']);
  const errors = await launcher.logTexts('error');
  assert.ok(errors.includes('Failed to set int cache savePwd: value必须为整数'), errors.join('\n'));
  assert.ok(errors.some((m) => m.startsWith('Failed to set cache x: ')));
  assert.ok(errors.some((m) => m.startsWith('Failed to set cache agree_user_protocol: ')));
});

test('a refused settings command is logged and answers the empty text', async (t) => {
  const launcher = await suite.open(t, { answers: { cache_command: { reject: '保存 io error' } } });
  await launcher.started();
  const got = await inModule(launcher, '/common.js', async (m) => {
    await m.set_cache('savePwd', '1');
    return [await m.get_cache('savePwd', '', 'd'), await m.get_cache_int('savePwd', '', 3)];
  });
  assert.deepEqual(got, ['', 3]);
  const errors = await launcher.logTexts('error');
  assert.ok(errors.includes('Failed to set cache savePwd: 保存 io error'), errors.join('\n'));
  assert.ok(errors.includes('Failed to get cache savePwd: 保存 io error'));
});

test('command wrappers send their arguments and log failures; a failed check rejects with its text', async (t) => {
  const launcher = await suite.open(t, {
    answers: {
      start_check_app: [{ value: JSON.stringify(appUpdateInfo({ update_state: 2, total_size: 1048576 })) }, { value: 'not json' }, { reject: '检查失败' }],
      kill_game_if_exist: { reject: 'kill failed' },
      start_update_app: { reject: 'update failed' },
      set_download_state: { reject: 'state failed' },
    },
  });
  await launcher.started();
  const got = await inModule(launcher, '/common.js', async (m) => ({
    first: await m.start_check_app(),
    second: await m.start_check_app().then((value) => ({ value }), (reject) => ({ reject })),
    third: await m.start_check_app().then((value) => ({ value }), (reject) => ({ reject })),
    kill: await m.force_exit_games(),
    update: await m.start_update_app('Tessarine'),
    state: await m.set_download_state(1),
    version: await m.getLauncherVersion(),
  }));
  assert.equal(got.first.update_state, 2);
  assert.equal(got.first.total_size, 1048576);
  assert.equal(typeof got.second.reject, 'string', 'an answer that is no record');
  assert.deepEqual(got.third, { reject: '检查失败' });
  assert.equal(got.version, APP_VERSION);
  assert.deepEqual(await launcher.calls('start_update_app'), [{ game: '' }]);
  assert.deepEqual(await launcher.calls('set_download_state'), [{ state: 1 }]);
  const errors = await launcher.logTexts('error');
  for (const text of ['exit game error: kill failed', 'fail to start update update failed', 'fail to set_download_state state failed']) {
    assert.ok(errors.includes(text), `${text} in\n${errors.join('\n')}`);
  }
  assert.ok(errors.some((m) => m.includes('检查失败')));
  assert.equal(errors.filter((m) => m.startsWith('fail to check app ')).length, 2);
});

test('element helpers: enabling, disabling, showing, hiding, and nothing for a missing element', async (t) => {
  const launcher = await suite.open(t);
  const got = await inModule(launcher, '/common.js', (m) => {
    const b = document.getElementById('button-launch');
    m.disable_btn(b);
    const disabled = [b.getAttribute('disabled'), b.classList.contains('disabled'), b.style.cursor, b.style.pointerEvents, b.style.opacity];
    m.enable_btn(b);
    const enabled = [b.hasAttribute('disabled'), b.classList.contains('disabled'), b.style.cursor, b.style.pointerEvents, b.style.opacity];
    m.show_element(b);
    const shown = b.style.display;
    m.hide_element(b);
    for (const f of [m.enable_btn, m.disable_btn, m.show_element, m.hide_element]) f(null);
    return { disabled, enabled, shown, hidden: b.style.display };
  });
  assert.deepEqual(got, {
    disabled: ['true', true, 'not-allowed', 'none', '0.5'],
    enabled: [false, false, 'pointer', 'auto', '1'],
    shown: 'block',
    hidden: 'none',
  });
});

test('the event bus: order, one entry per handler, removal, failures of handlers', async (t) => {
  const launcher = await suite.open(t);
  await launcher.started();
  const got = await inModule(launcher, '/launcher_state.js', (m) => {
    const bus = new m.EventManager();
    const seen = [];
    const a = (name, data) => seen.push(['a', name, data]);
    const b = () => {
      seen.push(['b']);
      removeB();
    };
    const c = () => {
      throw new Error('boom');
    };
    const d = () => seen.push(['d']);
    bus.on('x', a);
    bus.on('x', a);
    const removeB = bus.on('x', b);
    bus.on('x', c);
    bus.on('x', d);
    bus.emit('x', 42);
    bus.emit('x', 43);
    bus.off('x', a);
    bus.off('x', c);
    bus.off('x', d);
    const emptied = !bus.listeners.has('x');
    bus.off('never', a);
    bus.emit('never', 1);
    const noop = bus.on('', a);
    noop();
    bus.on('y', 'not a function');
    bus.on('z', a);
    bus.clear('z');
    bus.on('w', a);
    bus.clear();
    bus.emit('w', 1);
    return { seen, emptied, left: bus.listeners.size };
  });
  assert.deepEqual(got.seen, [['a', 'x', 42], ['b'], ['d'], ['a', 'x', 43], ['d']]);
  assert.equal(got.emptied, true);
  assert.equal(got.left, 0);
  const errors = await launcher.logTexts('error');
  assert.equal(errors.filter((m) => m === 'Error in event handler for x: boom').length, 2);
  assert.equal(errors.filter((m) => m === 'Invalid event registration parameters').length, 2);
  assert.ok((await launcher.logTexts('info')).includes('All event listeners cleared'));
});

test('isRunning needs a launch mode other than 0 and a running game', async (t) => {
  const launcher = await suite.open(t);
  const cases = [
    [null, false],
    [{ launch_mode: 1, games: [] }, false],
    [{ launch_mode: 0, games: [{ pid: 1, name: 'Tessarine' }] }, false],
    [{ launch_mode: 1, games: [{ pid: 1, name: 'Tessarine' }] }, true],
  ];
  const got = await inModule(
    launcher,
    '/launcher_state.js',
    (m, list) =>
      list.map(([state]) => {
        m.LauncherState.launchState = state;
        return m.LauncherState.isRunning();
      }),
    cases
  );
  assert.deepEqual(got, cases.map(([, running]) => running));
});
