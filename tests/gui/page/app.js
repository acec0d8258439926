// The demo page: checks the page-file server and the bridge, and reports every
// result to native code, which prints it.
import { mark } from './组 件/模块 一.js';

const bridge = window.__LAUNCHER__;
const report = (name, value) => bridge.invoke('report', { name, value });
const status = (text) => { document.getElementById('status').textContent = text; };

async function outcome(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    return { ok: false, value: e };
  }
}

async function main() {
  await report('module', mark);

  const paths = ['/index.html', '/app.js', '/style.css', '/组 件/模块 一.js', '/missing/picture.png'];
  for (const path of paths) {
    const response = await fetch(path);
    const text = await response.text();
    await report('fetch', {
      path,
      status: response.status,
      type: response.headers.get('content-type'),
      index: text.startsWith('<!doctype html>'),
    });
  }

  await report('echo', await outcome(bridge.invoke('echo', { text: '你好 world', n: 42 })));
  await report('fail', await outcome(bridge.invoke('fail', {})));
  await report('later', await outcome(bridge.invoke('later', { n: 7 })));
  await report('unknown', await outcome(bridge.invoke('no_such_command', {})));
  await report('allowed', await outcome(bridge.invoke('plugin:demo|allowed', {})));
  await report('refused', await outcome(bridge.invoke('plugin:demo|secret', {})));

  await bridge.listen('native_event', (event) => {
    status('event ' + JSON.stringify(event.payload));
    report('event', event.payload);
  });
  document.title = 'demo ready';
  status('ready');
  await report('ready', true);
}

main().catch((e) => report('page-error', String(e && e.stack ? e.stack : e)));
