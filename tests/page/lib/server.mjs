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

// The page files as the build embeds them: key -> bytes.
export function pageFiles() {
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
  return files;
}

export async function startServer() {
  const files = pageFiles();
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
