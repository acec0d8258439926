// Helpers of the launch and download tests on the page harness: the whole
// page under the real bridge with the stub transport, plus a snapshot of what
// the bottom right, the download strip and the login panel show.
import assert from 'node:assert/strict';
import { startBrowser, startServer, openLauncher } from './lib/launcher.mjs';
import { userLoginData, appUpdateInfo, downloadProgress } from './lib/fixtures.mjs';

export const updateInfo = (update_state, total_size = 1048576) => JSON.stringify(appUpdateInfo({ update_state, total_size }));

export const progress = (total_size, downloaded, speed_kbs, complete = false) =>
  JSON.stringify(downloadProgress({ total_size, downloaded, speed_kbs, complete }));

// The payload of game_check_failed.
export const checkFailed = (error) => JSON.stringify({ error });

// The payloads of download_errors (with the player's words when `error` is
// given) and download_retries_stopped.
export const downloadErrors = (failed_count, kind, error) =>
  JSON.stringify(error === undefined ? { failed_count } : { failed_count, kind, error });
export const retriesStopped = (failed_runs = 5) => JSON.stringify({ failed_runs });

export const gameState = (games, launch_mode = 1) =>
  JSON.stringify({
    state: 1,
    pid: games.length ? games[0].pid : 0,
    name: games.length ? games[0].name : '',
    launch_state: { launch_mode, games },
  });

export const running = [{ pid: 4242, name: 'Tessarine' }];

// Snapshot fields (see Driver.controls): neither button; the launch offered.
export const nothing = { update: null, launch: null };
export const launchOffered = { update: null, launch: { text: '启动游戏', enabled: true }, bottom: true };

// An answer of on_auto_login as the core gives it: update_user_data first.
export const refreshed = (fields) => ({ value: '{}', before: [['update_user_data', userLoginData(fields)]] });

let browser = null;
let server = null;

export async function closeBrowser() {
  if (browser) await browser.close();
  if (server) await server.close();
  browser = null;
  server = null;
}

export function settle(page, ms = 40) {
  return page.evaluate((wait) => new Promise((resolve) => setTimeout(resolve, wait)), ms);
}

// Opens the page and waits for its start-up. answers: command -> answer
// of the stub transport; cache: the initial settings store; clock: fake
// timers as openLauncher installs them.
export async function openPage({ answers = {}, cache = {}, clock = undefined } = {}) {
  if (!browser) browser = await startBrowser();
  if (!server) server = await startServer();
  const launcher = await openLauncher(browser, server, {
    goto: false,
    cache,
    clock,
    answers: { on_click_logout: { value: 'Logout successful', before: [['clear_user_data', null]] }, ...answers },
  });
  await launcher.page.goto(launcher.url);
  await launcher.started();
  const driver = new Driver(launcher, Boolean(clock?.paused));
  await driver.settle();
  return driver;
}

class Driver {
  // paused: the page's clock moves only when the test moves it; settling
  // then moves it by the settling time.
  constructor(launcher, paused = false) {
    this.launcher = launcher;
    this.page = launcher.page;
    this.paused = paused;
  }

  get problems() {
    return this.launcher.pageErrors;
  }

  // Closes the page; an uncaught exception in it fails the test.
  async close() {
    const errors = [...this.launcher.pageErrors];
    await this.launcher.close();
    assert.deepEqual(errors, [], 'uncaught errors in the page');
  }

  settle(ms = 40) {
    return this.paused ? this.page.clock.runFor(ms) : settle(this.page, ms);
  }

  answer(cmd, reply) {
    return this.launcher.answer(cmd, reply);
  }

  // Answers the oldest pending call of a command: {value} or {reject}, with
  // the native events that the core sends before it answers.
  async release(cmd, reply) {
    await this.launcher.waitForPending(cmd);
    for (const [event, payload] of reply.before || []) await this.launcher.fire(event, payload);
    if ('reject' in reply) await this.launcher.reject(cmd, reply.reject);
    else await this.launcher.resolve(cmd, reply.value);
    await this.settle();
  }

  async fire(event, payload) {
    await this.launcher.fire(event, payload);
    await this.settle();
  }

  ready() {
    return this.fire('send_app_ready');
  }

  signIn(fields) {
    return this.fire('update_user_data', userLoginData(fields));
  }

  calls(cmd) {
    return this.launcher.calls(cmd);
  }

  commands() {
    return this.launcher.commands();
  }

  logs(level) {
    return this.launcher.logTexts(level);
  }

  // A click of the element itself, also when it is hidden.
  async click(id) {
    await this.page.evaluate((i) => document.getElementById(i).click(), id);
    await this.settle();
  }

  // A click with the mouse where the element shows, as the player makes it.
  async press(id) {
    await this.page.click('#' + id);
    await this.settle();
  }

  // LauncherState.hasUpdate as the page holds it.
  hasUpdate() {
    return this.page.evaluate(async () => (await import('/launcher_state.js')).LauncherState.hasUpdate);
  }

  isDisabled(id) {
    return this.page.evaluate((i) => document.getElementById(i).disabled, id);
  }

  screenshot(name) {
    return this.launcher.screenshot(name);
  }

  // What the bottom right, the strip and the login panel show.
  controls() {
    return this.page.evaluate(() => {
      const el = (id) => document.getElementById(id);
      const shown = (id) => !!el(id) && getComputedStyle(el(id)).display !== 'none';
      const button = (id) => (shown(id) ? { text: el(id).textContent.trim(), enabled: !el(id).disabled } : null);
      return {
        update: button('button-update'),
        launch: button('button-launch'),
        bottom: shown('bottom-container'),
        loginPanel: shown('login-main'),
        realName: shown('login-main') && shown('realNamePage'),
        logoutStrip: shown('logoutForm'),
        strip: shown('downloadForm'),
        label: shown('downloadContent') ? el('downloadContent').textContent : null,
        bar: el('downloadProgress').value,
        pause: el('button-download-pause').textContent.trim(),
        pauseShown: shown('button-download-pause'),
        failure: shown('checkFailedForm') ? el('checkFailedContent').textContent : null,
        recheck: shown('checkFailedForm') ? button('button-recheck') : null,
        notice: shown('bottom-container') && shown('retryStoppedNotice') ? el('retryStoppedNotice').textContent : null,
      };
    });
  }
}

// The listed fields of a snapshot, to compare with the expected ones.
export function pick(snapshot, expected) {
  const out = {};
  for (const key of Object.keys(expected)) out[key] = snapshot[key];
  return out;
}
