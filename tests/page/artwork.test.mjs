// The artwork: every image that a page file names is there, at its size and
// colour type; the icons show one picture.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { pageFiles, REPO } from './lib/server.mjs';
import { pngInfo, pngToRgba } from './lib/png.mjs';

const RGB = 2;
const RGBA = 6;

const IMAGES = {
  '/assets/bg0.png': [1080, 609, RGB],
  '/assets/bg1.png': [1080, 609, RGB],
  '/assets/bg2.png': [1080, 609, RGB],
  '/assets/bg3.png': [1080, 609, RGB],
  '/assets/bg4.png': [1080, 609, RGB],
  '/assets/bg_ogin.png': [402, 640, RGBA],
  '/assets/dialog_bg.png': [441, 291, RGBA],
  '/assets/logo.png': [274, 118, RGBA],
  '/assets/app_icon.png': [512, 512, RGBA],
  '/assets/acc_btn_switch_normal.png': [147, 37, RGBA],
  '/assets/acc_btn_switch_active.png': [147, 37, RGBA],
  '/assets/mbl_btn_switch_normal.png': [147, 37, RGBA],
  '/assets/mbl_btn_switch_active.png': [147, 37, RGBA],
  '/assets/qr_btn_switch_normal.png': [147, 36, RGBA],
  '/assets/qr_btn_switch_active.png': [147, 36, RGBA],
};

const MAX_IMAGE_BYTES = 400 * 1024;

test('every image that a page file names is carried, at its size, 8 bits per channel', () => {
  const files = pageFiles();
  const named = new Set();
  for (const [key, bytes] of files) {
    if (!/\.(html|css|js)$/.test(key)) continue;
    for (const m of bytes.toString('utf8').matchAll(/(?:url\(\s*['"]?|src=")\/?(assets\/[^'")\s]+)/g)) named.add('/' + m[1]);
  }
  assert.ok(named.size >= 14, [...named].join(' '));
  for (const key of named) assert.ok(files.has(key), `${key} is named by the page but not carried`);

  for (const [key, [width, height, colorType]] of Object.entries(IMAGES)) {
    const bytes = files.get(key);
    assert.ok(bytes, `${key} is carried`);
    const info = pngInfo(bytes);
    assert.deepEqual([info.width, info.height, info.bitDepth, info.colorType], [width, height, 8, colorType], key);
    assert.ok(bytes.length <= MAX_IMAGE_BYTES, `${key}: ${bytes.length} bytes`);
    assert.ok(!info.chunkTypes.includes('tIME'), `${key} carries no time stamp`);
  }
  for (const key of files.keys()) {
    if (key.startsWith('/assets/')) assert.ok(key in IMAGES, `${key} is carried but not listed here`);
  }
});

test('the panel background is black at up to 60 % opacity', () => {
  const pixels = pngToRgba(pageFiles().get('/assets/bg_ogin.png'));
  let maxAlpha = 0;
  let dark = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    maxAlpha = Math.max(maxAlpha, pixels[i + 3]);
    if (pixels[i] + pixels[i + 1] + pixels[i + 2] < 30) dark++;
  }
  assert.ok(maxAlpha <= Math.ceil(0.6 * 255), `alpha up to ${maxAlpha}`);
  assert.ok(dark / (pixels.length / 4) > 0.95, 'almost all of it is black');
});

test('the icons: one picture at every size, the window icon as raw RGBA', () => {
  const icons = path.join(REPO, 'icons');
  const read = (name) => fs.readFileSync(path.join(icons, name));
  for (const [name, size] of [['icon.png', 256], ['32x32.png', 32], ['128x128.png', 128], ['128x128@2x.png', 256]]) {
    const info = pngInfo(read(name));
    assert.deepEqual([info.width, info.height, info.bitDepth, info.colorType], [size, size, 8, RGBA], name);
  }
  const rgba = read('icon.rgba');
  assert.equal(rgba.length, 256 * 256 * 4);
  assert.ok(pngToRgba(read('icon.png')).equals(rgba), 'icon.rgba is icons/icon.png as raw RGBA');
  assert.ok(read('128x128@2x.png').equals(read('icon.png')));

  const ico = read('icon.ico');
  assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2)], [0, 1], 'a Windows icon file');
  const sizes = [];
  for (let i = 0; i < ico.readUInt16LE(4); i++) sizes.push(ico[6 + i * 16] || 256);
  assert.ok(sizes.includes(256) && sizes.includes(32) && sizes.includes(16), sizes.join(','));
});
