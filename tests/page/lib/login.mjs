// Helpers of the login panel's page tests: the started page with the page
// events login and logout recorded, small readers of the page's state, and a
// QR-like picture. The account commands and events of the core are faked
// under the real bridge.
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { openLauncher, WAIT_MS } from './launcher.mjs';
import { pageSuite, inModule } from './suite.mjs';
import { userLoginData, userData, qrData, qrDataStatus } from './fixtures.mjs';

export const AGREED = { agree_user_protocol: '1' };
export const QR_ON = { has_func_switch: { value: true } };

// One browser and page server for the calling test file (see pageSuite).
export function loginSuite() {
  const suite = pageSuite();
  return { open: (t, options) => open(suite, t, options) };
}

// The started page for test t, with the page events login and logout recorded.
// options: those of openLauncher, and server (another page server).
async function open(suite, t, options = {}) {
  const launcher = await openLauncher(suite.browser, options.server || suite.server, options);
  t.after(async () => {
    await launcher.close();
    assert.deepEqual(launcher.pageErrors, [], 'uncaught errors in the page');
  });
  await launcher.started();
  await spyOnBus(launcher);
  return launcher;
}

export const loginState = (l) => inModule(l, '/login.js', (m) => m.state.loginState());
export const startLogin = (l) => inModule(l, '/login.js', (m) => m.StartLogin());
export const settle = (l, ms = 60) => l.page.waitForTimeout(ms);
export const stored = (l) => l.page.evaluate(() => Object.fromEntries(window.__STUB__.store));
export const setStored = (l, key, value) => l.page.evaluate(([k, v]) => window.__STUB__.store.set(k, v), [key, value]);
export const checked = (l, id) => l.page.evaluate((i) => document.getElementById(i).checked, id);
export const setValue = (l, id, v) => l.page.evaluate(([i, x]) => (document.getElementById(i).value = x), [id, v]);
export const value = (l, id) => l.page.evaluate((i) => document.getElementById(i).value, id);
export const waitDisplay = (l, id, display) =>
  l.page.waitForFunction(([i, d]) => document.getElementById(i).style.display === d, [id, display], { polling: 20, timeout: WAIT_MS });

// Records the page events login and logout: [name, account or null].
async function spyOnBus(launcher) {
  await launcher.page.evaluate(async () => {
    const { eventManager, EVENT_TYPES } = await import('/launcher_state.js');
    window.__bus = [];
    for (const name of [EVENT_TYPES.LOGIN, EVENT_TYPES.LOGOUT]) {
      eventManager.on(name, (n, data) => window.__bus.push([n, data ? data.account : null]));
    }
  });
}
// Waits until the page has logged the text at least n times.
export const waitForLogCount = (l, text, n) =>
  l.page.waitForFunction(
    ([t, k]) => window.__STUB__.calls.filter((c) => c.cmd === 'log_message' && c.args.msg === t).length >= k,
    [text, n],
    { polling: 20, timeout: WAIT_MS }
  );
export const bus = (l) => l.page.evaluate(() => window.__bus.slice());

export async function signIn(l, fields = {}) {
  await l.fire('update_user_data', userLoginData(fields));
  await waitDisplay(l, 'logoutForm', 'flex');
}

export async function selectTab(l, tab) {
  await l.page.click('#btn-' + tab + '-login');
}

// A small PNG of a QR-like pattern, as base64.
function qrPng() {
  const n = 29;
  const scale = 4;
  const size = n * scale;
  const dark = (x, y) => {
    const finder = (fx, fy) => {
      const dx = x - fx;
      const dy = y - fy;
      if (dx < 0 || dy < 0 || dx > 6 || dy > 6) return null;
      return dx === 0 || dy === 0 || dx === 6 || dy === 6 || (dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4);
    };
    for (const [fx, fy] of [[0, 0], [n - 7, 0], [0, n - 7]]) {
      const f = finder(fx, fy);
      if (f !== null) return f;
    }
    return ((x * 7 + y * 13 + x * y) % 5) < 2;
  };
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size);
    for (let x = 0; x < size; x++) row[1 + x] = dark(Math.floor(x / scale), Math.floor(y / scale)) ? 0 : 255;
    rows.push(row);
  }
  const crcTable = Array.from({ length: 256 }, (_, k) => {
    let c = k;
    for (let i = 0; i < 8; i++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // greyscale
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
  return png.toString('base64');
}
export const QR_IMAGE = qrPng();
export const qrAnswer = (fields = {}) => ({ value: JSON.stringify(qrData({ base64_qr: QR_IMAGE, ...fields })) });
