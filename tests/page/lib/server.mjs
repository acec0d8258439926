// Serves the page's real files on 127.0.0.1 the way the launcher's embedded
// table does: keys "/" + the path below src/, the theme sheet with the base
// style rules of normalize.css at its head, and the same fallbacks for a
// missing path (path + ".html", path + "/index.html", then "index.html").
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const SRC = path.join(REPO, 'src');
const NORMALIZE = path.join(REPO, 'node_modules/normalize.css/normalize.css');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
};

// The launcher's version: the one of project() in CMakeLists.txt, which the
// core answers to the page.
export const APP_VERSION = (() => {
  const cmake = fs.readFileSync(path.join(REPO, 'CMakeLists.txt'), 'utf8');
  const m = cmake.match(/^project\(launcher VERSION ([0-9]+\.[0-9]+\.[0-9]+)[ )]/m);
  if (!m) throw new Error('no project version in CMakeLists.txt');
  return m[1];
})();

// The page's build settings module, which the build generates from
// cmake/build_settings.js.in with the CMake cache values: here the defaults of
// CMakeLists.txt, or the values given (name -> text).
export function pageSettings(overrides = {}) {
  const template = fs.readFileSync(path.join(REPO, 'cmake/build_settings.js.in'), 'utf8');
  const cmake = fs.readFileSync(path.join(REPO, 'CMakeLists.txt'), 'utf8');
  return template.replace(/@([A-Z0-9_]+)@/g, (_, name) => {
    if (Object.prototype.hasOwnProperty.call(overrides, name)) return String(overrides[name]);
    const m = cmake.match(new RegExp('set\\(' + name + ' "([^"]*)" CACHE'));
    if (!m) throw new Error('no build setting ' + name + ' in CMakeLists.txt');
    return m[1];
  });
}

// The page files as the build embeds them: key -> bytes.
// options.settings: build settings in place of the defaults (see pageSettings).
export function pageFiles(options = {}) {
  const files = new Map();
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else files.set('/' + path.relative(SRC, full).split(path.sep).join('/'), fs.readFileSync(full));
    }
  };
  walk(SRC);
  if (!fs.existsSync(NORMALIZE)) throw new Error('normalize.css is not installed: run npm ci');
  files.set('/css/theme.css', Buffer.concat([fs.readFileSync(NORMALIZE), files.get('/css/theme.css')]));
  files.set('/build_settings.js', Buffer.from(pageSettings(options.settings)));
  return files;
}

export async function startServer(options = {}) {
  const files = pageFiles(options);
  const requests = [];
  const misses = [];
  const server = http.createServer((req, res) => {
    let key;
    try {
      key = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    } catch (_) {
      key = '/';
    }
    requests.push(key);
    let found = [key, key + '.html', key.replace(/\/$/, '') + '/index.html'].find((k) => files.has(k));
    if (!found) {
      if (key !== '/') misses.push(key);
      found = '/index.html';
    }
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(found)] || 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    res.end(files.get(found));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    misses,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
