// Page start-up: the listen order, the start-up steps, the ready handshake with
// the core and the signals that arrive before the modules are listening.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageSuite } from './lib/suite.mjs';
import { LISTEN_ORDER } from './lib/fixtures.mjs';

const suite = pageSuite();

// Answers for the listen calls that fire the given native events synchronously
// while the page registers its last listener, i.e. before any start-up step.
function listenAnswersFiring(events) {
  const answers = LISTEN_ORDER.map((_, i) => ({ value: i + 1 }));
  answers[LISTEN_ORDER.length - 1] = { value: LISTEN_ORDER.length, before: events.map((e) => [e, null]) };
  answers.push({ value: 99 });
  return answers;
}

// Counts the page events ready and check_update from now on.
async function spyOnBus(launcher) {
  await launcher.page.evaluate(async () => {
    const { eventManager, EVENT_TYPES } = await import('/launcher_state.js');
    window.__bus = [];
    eventManager.on(EVENT_TYPES.READY, (name) => window.__bus.push(name));
  });
}

const busEvents = (launcher) => launcher.page.evaluate(() => window.__bus.slice());

test('the page listens to its fourteen native events in order, then starts', async (t) => {
  const launcher = await suite.open(t);
  await launcher.started();
  assert.deepEqual(await launcher.listened(), LISTEN_ORDER);

  const calls = await launcher.allCalls();
  const lastListen = calls.filter((c) => c.cmd === 'plugin:event|listen').at(-1).seq;
  const appState = calls.find((c) => c.cmd === 'set_app_state');
  const ready = calls.find((c) => c.cmd === 'is_app_ready');
  assert.ok(appState.seq > lastListen, 'set_app_state comes after every listen');
  assert.deepEqual(appState.args, { state: 1 });
  const slideshowLog = calls.find((c) => c.cmd === 'log_message' && c.args.msg === '找到 5 张背景图，开始轮播');
  assert.ok(appState.seq < slideshowLog.seq && slideshowLog.seq < ready.seq, 'set_app_state, slideshow, is_app_ready');
  assert.ok(await launcher.logTexts('info').then((l) => l.includes('is app ready false')));
  // Not ready: no self-update, no ready.
  assert.equal((await launcher.calls('plugin:app|version')).length, 0);
});

test('start-up goes on after a refused set_app_state; a refused is_app_ready is logged', async (t) => {
  const launcher = await suite.open(t, {
    answers: { set_app_state: { reject: '前端状态错误' }, is_app_ready: { reject: '未就绪' } },
  });
  await launcher.waitForLog('检查app状态错误 未就绪', { level: 'error' });
  const errors = await launcher.logTexts('error');
  assert.ok(errors.includes('fail to start app前端状态错误'), errors.join('\n'));
  assert.ok((await launcher.logTexts('info')).includes('找到 5 张背景图，开始轮播'));
});

// Every way the first signals can arrive: ready reaches the modules exactly
// once after they started, and the self-update runs exactly once.
const RACES = [
  {
    name: 'send_app_ready was emitted before the page listened (lost); is_app_ready answers true',
    answers: { is_app_ready: { value: true } },
  },
  {
    name: 'send_app_ready arrives before the first start-up step',
    answers: { is_app_ready: { value: true }, 'plugin:event|listen': listenAnswersFiring(['send_app_ready']) },
  },
  {
    name: 'send_app_ready arrives while set_app_state is answered',
    answers: { is_app_ready: { value: true } },
    whilePending: async (launcher) => launcher.fire('send_app_ready'),
  },
  {
    name: 'send_app_ready arrives after the start-up; is_app_ready had answered false',
    answers: {},
    afterStart: async (launcher) => launcher.fire('send_app_ready'),
  },
  {
    name: 'check_update arrives before the self-update is subscribed, send_app_ready later',
    answers: { 'plugin:event|listen': listenAnswersFiring(['check_update']) },
    afterStart: async (launcher) => launcher.fire('send_app_ready'),
    checkUpdates: 1,
  },
  {
    name: 'check_update and send_app_ready both arrive, check_update twice',
    answers: {},
    afterStart: async (launcher) => {
      await launcher.fire('check_update');
      await launcher.fire('send_app_ready');
      await launcher.fire('check_update');
    },
    checkUpdates: 2,
  },
];

for (const race of RACES) {
  test(`early signals: ${race.name}`, async (t) => {
    const answers = { set_app_state: { pending: true }, ...race.answers };
    const launcher = await suite.open(t, { answers });
    await launcher.waitForPending('set_app_state');
    await spyOnBus(launcher);
    if (race.whilePending) await race.whilePending(launcher);
    assert.deepEqual(await busEvents(launcher), [], 'no ready before the modules started');
    await launcher.resolve('set_app_state', null);
    await launcher.started();
    if (race.afterStart) await race.afterStart(launcher);
    await launcher.waitForLog('自检无更新');
    await launcher.page.waitForTimeout(100);

    assert.deepEqual(await busEvents(launcher), ['ready']);
    const info = await launcher.logTexts('info');
    assert.equal(info.filter((m) => m === 'fetchVersion').length, 1, info.join('\n'));
    assert.equal((await launcher.calls('plugin:updater|check')).length, 1);
    assert.equal(info.filter((m) => m === 'check_update').length, race.checkUpdates || 0);
    assert.ok(info.includes('native ready'));
    const state = await launcher.page.evaluate(async () => (await import('/launcher_state.js')).LauncherState.isReady);
    assert.equal(state, true);
  });
}

test('an is_app_ready of true after send_app_ready was handled changes nothing', async (t) => {
  const launcher = await suite.open(t, {
    answers: { set_app_state: { pending: true }, is_app_ready: { value: true } },
  });
  await launcher.waitForPending('set_app_state');
  await launcher.fire('send_app_ready');
  await launcher.resolve('set_app_state', null);
  await launcher.started();
  await launcher.waitForLog('自检无更新');
  const info = await launcher.logTexts('info');
  assert.equal(info.filter((m) => m === 'native ready').length, 1, info.join('\n'));
  assert.ok(info.includes('is app ready true'));
});

test('close_window is only logged', async (t) => {
  const launcher = await suite.open(t);
  await launcher.started();
  await launcher.fire('close_window', 'close');
  await launcher.waitForLog('Window close requested: close');
  assert.equal(await launcher.display('dialogPanel'), 'none');
});

test('agreement links open in the system browser, not in the page', async (t) => {
  const launcher = await suite.open(t, { answers: { open_url: [{ value: null }, { reject: 'no handler' }] } });
  await launcher.started();
  const links = await launcher.page.$$('.external-link');
  assert.equal(links.length, 3);
  const href = await links[0].evaluate((a) => a.href);
  assert.match(href, /^https:\/\/[^/]+\/v19\/Agreement\?app_id=[0-9a-z]{16}&package_name=com\.velkor\.brenthaven\.pc&channel_id=pty71736$/);

  await launcher.page.evaluate(() => document.getElementById('login-main').style.setProperty('display', 'block'));
  await links[0].click();
  await launcher.waitForLog('URL opened successfully');
  await links[1].click();
  await launcher.waitForLog('Failed to open URL:no handler', { level: 'error' });

  assert.equal(launcher.page.url(), launcher.url, 'the page did not navigate');
  const opened = (await launcher.calls('open_url')).map((a) => a.url);
  assert.deepEqual(opened, [href, await links[1].evaluate((a) => a.href)]);
  assert.ok((await launcher.logTexts('info')).includes('onclick ' + href));
});
