// The page test harness: Debian's chromium driven by playwright-core, the
// page's real files served on 127.0.0.1, and the launcher's real page bridge
// and plug-in scripts injected in the launcher's order after a stub transport.
//
//   const browser = await startBrowser();
//   const server = await startServer();
//   const launcher = await openLauncher(browser, server, { answers: { is_app_ready: { value: true } } });
//   await launcher.started();
//   await launcher.fire('on_game_update_info', appUpdateInfo({ update_state: 1 }));
//   assert.deepEqual(await launcher.logTexts('error'), []);
//   await launcher.close();
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { REPO, APP_VERSION } from './server.mjs';
import { wirePayload } from './fixtures.mjs';

export { startServer, pageFiles, REPO, SRC, APP_VERSION } from './server.mjs';

export const CHROMIUM = process.env.PAGE_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = Object.freeze([
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]);

// The launcher's bridge and plug-in page scripts, in the order in which the
// launcher runs them before any page script.
export const BRIDGE_SCRIPTS = Object.freeze([
  'shell/js/bridge.js',
  'app/program/app_plugin.js',
  'shell/js/process.js',
  'shell/js/opener.js',
  'updater_plugin/updater.js',
  'shell/js/log.js',
]);

// The limit of every wait of the page tests: generous, as a busy machine runs
// the page several times slower; a wait ends as soon as its condition holds.
export const WAIT_MS = 30000;

export const ARTIFACTS = process.env.PAGE_ARTIFACTS_DIR || path.join(REPO, 'build/artifacts/page');

const STUB_SOURCE = fs.readFileSync(new URL('./stub_transport.js', import.meta.url), 'utf8').trim();

// Playwright gives every launch a fresh temporary user data dir.
export async function startBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS] });
}

export class Launcher {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.pageErrors = [];
    page.on('pageerror', (e) => this.pageErrors.push(String(e && e.message ? e.message : e)));
  }

  // Every recorded invoke: {seq, time, cmd, args, state, result}.
  async allCalls() {
    return this.page.evaluate(() => window.__STUB__.calls.map((c) => ({ ...c })));
  }

  // The argument objects of the calls of one command, in call order.
  async calls(cmd) {
    return (await this.allCalls()).filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  // Command names in call order, without the log and listen calls.
  async commands() {
    return (await this.allCalls()).map((c) => c.cmd).filter((c) => c !== 'log_message' && c !== 'plugin:event|listen');
  }

  // The events that the page listened to, in order.
  async listened() {
    return (await this.calls('plugin:event|listen')).map((a) => a.event);
  }

  // The page's log lines (through log_message): {level, msg}.
  async logs() {
    return (await this.calls('log_message')).map((a) => ({ level: a.level, msg: a.msg }));
  }

  async logTexts(level) {
    return (await this.logs()).filter((l) => level === undefined || l.level === level).map((l) => l.msg);
  }

  async waitForLog(text, { level, timeout = WAIT_MS } = {}) {
    await this.page.waitForFunction(
      ([t, lv]) =>
        window.__STUB__.calls.some(
          (c) => c.cmd === 'log_message' && c.args.msg === t && (lv === null || c.args.level === lv)
        ),
      [text, level === undefined ? null : level],
      { timeout, polling: 20 }
    );
  }

  async waitForCall(cmd, count = 1, { timeout = WAIT_MS } = {}) {
    await this.page.waitForFunction(
      ([c, n]) => window.__STUB__.calls.filter((x) => x.cmd === c).length >= n,
      [cmd, count],
      { timeout, polling: 20 }
    );
  }

  // The page has run its whole start-up (its last step logs the ready answer).
  async started() {
    await this.page.waitForFunction(
      () => window.__STUB__.calls.some((c) => c.cmd === 'log_message' && /^is app ready /.test(c.args.msg)),
      null,
      { timeout: WAIT_MS, polling: 20 }
    );
  }

  async answer(cmd, reply) {
    await this.page.evaluate(([c, s]) => window.__STUB__.answer(c, s), [cmd, reply]);
  }

  async resolve(cmd, value = null) {
    await this.waitForPending(cmd);
    await this.page.evaluate(([c, v]) => window.__STUB__.resolve(c, v), [cmd, value]);
  }

  async reject(cmd, text) {
    await this.waitForPending(cmd);
    await this.page.evaluate(([c, t]) => window.__STUB__.reject(c, t), [cmd, text]);
  }

  async waitForPending(cmd, { timeout = WAIT_MS } = {}) {
    await this.page.waitForFunction((c) => window.__STUB__.pendingCommands().includes(c), cmd, {
      timeout,
      polling: 20,
    });
  }

  // Fires a native event with its payload in the shape the core sends it.
  async fire(event, payload) {
    await this.fireRaw(event, wirePayload(event, payload));
  }

  async fireRaw(event, payload) {
    await this.page.evaluate(([e, p]) => window.__LAUNCHER__.__dispatch(e, p), [event, payload === undefined ? null : payload]);
  }

  // Sends a message on the channel passed with the call of the given number.
  async channel(seq, message) {
    await this.page.evaluate(([s, m]) => window.__LAUNCHER__.__channel(window.__STUB__.channelOf(s), m), [seq, message]);
  }

  // The inline display value of an element (the page shows and hides by it).
  async display(id) {
    return this.page.evaluate((i) => {
      const el = document.getElementById(i);
      return el ? el.style.display : undefined;
    }, id);
  }

  async text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  async screenshot(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, name + '.png');
    await this.page.waitForLoadState('load');
    await this.page.screenshot({ path: file, animations: 'disabled' });
    return file;
  }

  async close() {
    await this.context.close();
  }
}

// Opens the page in a fresh browser context.
// options: answers (command -> answer, see stub_transport.js), cache
// (initial settings store), clock ({time, paused}: fake timers installed before
// the page loads), goto (false: do not load the page yet), colorScheme.
export async function openLauncher(browser, server, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 1080, height: 640 },
    colorScheme: options.colorScheme || 'light',
    locale: 'zh-CN',
  });
  if (options.clock) {
    await context.clock.install({ time: options.clock.time ?? 0 });
    if (options.clock.paused) await context.clock.pauseAt(options.clock.pausedAt ?? (options.clock.time ?? 0) + 1);
  }
  const config = { answers: options.answers || {}, cache: options.cache || {}, version: APP_VERSION };
  await context.addInitScript({ content: `(${STUB_SOURCE})(${JSON.stringify(config)});` });
  for (const file of BRIDGE_SCRIPTS) {
    await context.addInitScript({ content: fs.readFileSync(path.join(REPO, file), 'utf8') });
  }
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const launcher = new Launcher(context, page);
  launcher.url = server.origin + '/index.html';
  if (options.goto !== false) await page.goto(launcher.url, { waitUntil: 'commit' });
  return launcher;
}
