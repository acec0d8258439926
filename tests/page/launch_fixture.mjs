// Drives the page's update, download and launch controls in headless Chromium
// under the real bridge script, with a stub transport that answers the
// commands from a table the test sets and records every call.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '..', '..');
const src = path.join(root, 'src');
const stubs = path.join(here, 'launch_stubs');
export const artifacts = path.join(root, 'build', 'artifacts', 'page');
const origin = 'http://launcher.test';

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

// The whole page once its start-up module exists; until then a small page of
// the bottom strip's elements and a start-up script of the same steps.
const usePage = fs.existsSync(path.join(src, 'main.js')) && fs.existsSync(path.join(src, 'index.html'));

function fileFor(urlPath) {
  const rel = decodeURIComponent(urlPath).replace(/^\/+/, '') || 'index.html';
  if (rel.split('/').includes('..')) return null;
  if (!usePage && (rel === 'index.html' || rel === 'main.js')) return path.join(stubs, rel);
  const real = path.join(src, rel);
  if (fs.existsSync(real)) return real;
  const stub = path.join(stubs, rel);
  return fs.existsSync(stub) ? stub : null;
}

// In-page stub transport. answers[cmd]: {value} | {error} | {hold: true},
// each optionally with events: [[name, payload], ...] delivered just before
// the answer (as the core emits them before it answers).
function transportScript() {
  const calls = [];
  const answers = {};
  const held = {};
  const cache = {};
  window.__test = { calls, answers, held, cache };
  window.__LAUNCHER_TRANSPORT__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      if (cmd.startsWith('plugin:event|')) return Promise.resolve(null);
      if (cmd === 'cache_command') {
        if (args.cmd === 'set') {
          if (args.value === '') delete cache[args.key];
          else cache[args.key] = args.value;
          return Promise.resolve('success');
        }
        return Promise.resolve(cache[args.key] === undefined ? '' : cache[args.key]);
      }
      const answer = answers[cmd];
      if (!answer) return Promise.resolve(null);
      if (answer.hold) {
        return new Promise((resolve, reject) => {
          (held[cmd] = held[cmd] || []).push({ resolve, reject });
        });
      }
      for (const [event, payload] of answer.events || []) window.__LAUNCHER__.__dispatch(event, payload);
      return 'error' in answer ? Promise.reject(answer.error) : Promise.resolve(answer.value);
    },
  };
}

export const user = (fields = {}) => ({
  account: 'player01',
  alias: '',
  is_cert: '1',
  type: '1',
  mobile: '',
  bind_phone: '',
  birth_date: '',
  is_adult: 1,
  online_time: 0,
  token: 'tok-abcdef',
  age: 30,
  left_play_time: 0,
  new_game_user: 0,
  new_game_user_regtime: 0,
  is_bind_mobile: 0,
  ...fields,
});

export const updateInfo = (update_state, total_size = 1048576, state = 0) =>
  JSON.stringify({ total_size, update_state, game: 'Tessarine', version: { main: 1, sub: 0, res_version: 3 }, state });

export const progress = (total_size, downloaded, speed_kbs, complete = false) =>
  JSON.stringify({ limit_kbps: 0, total_size, downloaded, speed_kbs, complete });

export const gameState = (games, launch_mode = 1, state = 1) =>
  JSON.stringify({
    state,
    pid: games.length ? games[0].pid : 0,
    name: games.length ? games[0].name : '',
    launch_state: { launch_mode, games },
  });

export const running = [{ pid: 4242, name: 'Tessarine' }];

let browser = null;

export async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
}

// Opens the page with the given command answers; answers may change later.
export async function openPage({ answers = {}, cache = {} } = {}) {
  if (!browser) {
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      args: ['--no-sandbox', '--font-render-hinting=none'],
    });
  }
  const context = await browser.newContext({ viewport: { width: 1080, height: 640 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.route(origin + '/**', (route) => {
    const file = fileFor(new URL(route.request().url()).pathname);
    if (!file) return route.fulfill({ status: 404, body: 'not found' });
    return route.fulfill({
      status: 200,
      contentType: types[path.extname(file)] || 'application/octet-stream',
      body: fs.readFileSync(file),
    });
  });
  await page.addInitScript(transportScript);
  await page.addInitScript({ content: `Object.assign(window.__test.answers, ${JSON.stringify(defaults(answers))});
Object.assign(window.__test.cache, ${JSON.stringify(cache)});` });
  for (const script of ['shell/js/bridge.js', 'shell/js/log.js']) {
    await page.addInitScript({ path: path.join(root, script) });
  }
  await page.goto(origin + '/index.html');
  await page.waitForFunction(() => document.readyState === 'complete');
  await settle(page);
  return new Driver(context, page, problems);
}

function defaults(answers) {
  return {
    set_app_state: { value: null },
    is_app_ready: { value: false },
    has_func_switch: { value: false },
    query_launcher_patch: { value: null },
    start_check_app: { value: updateInfo(0, 0) },
    start_update_app: { value: null },
    set_download_state: { value: null },
    on_click_logout: { value: 'Logout successful', events: [['clear_user_data', null]] },
    'plugin:updater|check': { value: null },
    'plugin:app|version': { value: '1.2.0' },
    ...answers,
  };
}

// Lets pending answers, event handlers and short timers run.
export function settle(page, ms = 40) {
  return page.evaluate((wait) => new Promise((resolve) => setTimeout(resolve, wait)), ms);
}

class Driver {
  constructor(context, page, problems) {
    this.context = context;
    this.page = page;
    this.problems = problems;
  }

  async close() {
    await this.context.close();
  }

  settle(ms) {
    return settle(this.page, ms);
  }

  answer(cmd, spec) {
    return this.page.evaluate(([c, s]) => {
      window.__test.answers[c] = s;
    }, [cmd, spec]);
  }

  // Answers the oldest held call of a command.
  async release(cmd, spec) {
    await this.page.waitForFunction((c) => (window.__test.held[c] || []).length > 0, cmd);
    await this.page.evaluate(([c, s]) => {
      const call = window.__test.held[c].shift();
      for (const [event, payload] of s.events || []) window.__LAUNCHER__.__dispatch(event, payload);
      if ('error' in s) call.reject(s.error);
      else call.resolve(s.value);
    }, [cmd, spec]);
    await this.settle();
  }

  async fire(event, payload) {
    await this.page.evaluate(([e, p]) => window.__LAUNCHER__.__dispatch(e, p), [event, payload]);
    await this.settle();
  }

  async ready() {
    await this.fire('send_app_ready', null);
  }

  // Signs a player in the way the core does: update_user_data with the record.
  async signIn(fields) {
    await this.fire('update_user_data', user(fields));
  }

  calls(cmd) {
    return this.page.evaluate((c) => window.__test.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  }

  async logs(level) {
    const all = await this.calls('log_message');
    return all.filter((a) => !level || a.level === level).map((a) => a.msg);
  }

  click(id) {
    return this.page.evaluate((i) => document.getElementById(i).click(), id).then(() => this.settle());
  }

  // What the bottom right, the strip and the login panel show.
  controls() {
    return this.page.evaluate(() => {
      const el = (id) => document.getElementById(id);
      const shown = (id) => !!el(id) && getComputedStyle(el(id)).display !== 'none';
      const button = (id) =>
        shown(id) ? { text: el(id).textContent.trim(), enabled: !el(id).disabled } : null;
      return {
        update: button('button-update'),
        launch: button('button-launch'),
        bottom: shown('bottom-container'),
        loginPanel: shown('login-main'),
        logoutStrip: shown('logoutForm'),
        strip: shown('downloadForm'),
        label: shown('downloadContent') ? el('downloadContent').textContent : null,
        bar: el('downloadProgress') ? el('downloadProgress').value : null,
        pause: el('button-download-pause') ? el('button-download-pause').textContent.trim() : null,
      };
    });
  }
}

// Asserts the listed fields of a controls snapshot.
export function pick(snapshot, expected) {
  const out = {};
  for (const key of Object.keys(expected)) out[key] = snapshot[key];
  return out;
}
