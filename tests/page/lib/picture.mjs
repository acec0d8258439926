// Screenshots that are checked: the picture is taken and kept (see
// Launcher.screenshot), then what it is meant to show is asserted, on the page
// and on the picture's own pixels.
//
//   await checkPicture(launcher, 'signed-in', {
//     seen: ['#button-launch'],                 // on top at its box's centre, inside the window
//     unseen: ['#login-main'],                  // not rendered at all
//     covered: ['#logoutForm'],                 // rendered, but something else is on top at its centre
//     texts: { '#button-launch': '启动游戏' },  // text content, blanks at the ends left out
//     values: { '#accinput': 'player01' },      // what a field holds
//     boxes: { '#button-launch': { width: 320, height: 48, right: 1060, bottom: 620 } },
//     pixels: [{ of: '#button-launch', x: 5, rgb: [255, 255, 255] }],   // x, y from the box's corner (centre when left out);
//                                                                       // rgb (± tolerance), or atMost / atLeast per channel
//     inks: [{ of: '#login-error', rgb: [255, 0, 0] }],                 // some pixel of the box has the colour
//   });
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { pngInfo, pngToRgba } from './png.mjs';

// How far a channel of a picture's pixel may stray from the colour asked for
// (anti-aliasing, colour conversion).
const TOLERANCE = 10;

export async function checkPicture(launcher, name, want) {
  const file = await launcher.screenshot(name);
  const bytes = fs.readFileSync(file);
  const info = pngInfo(bytes);
  const view = launcher.page.viewportSize();
  assert.deepEqual([info.width, info.height], [view.width, view.height], name + ': the picture is the whole window');
  const rgba = pngToRgba(bytes);
  const pixel = (x, y) => {
    const at = (Math.round(y) * info.width + Math.round(x)) * 4;
    return [rgba[at], rgba[at + 1], rgba[at + 2]];
  };
  const near = (got, rgb, tolerance = TOLERANCE) => got.every((c, i) => Math.abs(c - rgb[i]) <= tolerance);

  const selectors = new Set([
    ...(want.seen || []),
    ...(want.unseen || []),
    ...(want.covered || []),
    ...Object.keys(want.values || {}),
    ...Object.keys(want.texts || {}),
    ...Object.keys(want.boxes || {}),
    ...(want.pixels || []).filter((p) => p.of).map((p) => p.of),
    ...(want.inks || []).map((p) => p.of),
  ]);
  const page = await launcher.page.evaluate((list) => {
    // What is on top is what the hit test finds once every element takes
    // pointer events (the bottom strip lets clicks through, but it is seen).
    const hit = document.createElement('style');
    hit.textContent = '* { pointer-events: auto !important; }';
    document.head.append(hit);
    const out = {};
    for (const s of list) {
      const el = document.querySelector(s);
      if (!el) {
        out[s] = null;
        continue;
      }
      const r = el.getBoundingClientRect();
      const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      out[s] = {
        // The width and height of the layout box: a turning spinner keeps its size.
        box: { x: r.x, y: r.y, width: el.offsetWidth ?? r.width, height: el.offsetHeight ?? r.height, right: r.right, bottom: r.bottom },
        rendered: el.getClientRects().length > 0,
        onTop: !!top && (top === el || el.contains(top)),
        topId: top ? top.id || top.className || top.tagName : null,
        text: el.textContent,
        value: el.value,
      };
    }
    hit.remove();
    return out;
  }, [...selectors]);
  for (const s of selectors) assert.ok(page[s], `${name}: ${s} is in the page`);

  for (const s of want.seen || []) {
    const { box, onTop, topId } = page[s];
    assert.ok(box.width > 0 && box.height > 0, `${name}: ${s} has a box`);
    assert.ok(box.x >= 0 && box.y >= 0 && box.right <= view.width && box.bottom <= view.height, `${name}: ${s} lies inside the window`);
    assert.ok(onTop, `${name}: ${s} is seen (on top at its centre: ${topId})`);
  }
  for (const s of want.unseen || []) assert.equal(page[s].rendered, false, `${name}: ${s} is not shown`);
  for (const s of want.covered || []) {
    assert.equal(page[s].rendered, true, `${name}: ${s} is rendered`);
    assert.equal(page[s].onTop, false, `${name}: ${s} is covered`);
  }
  for (const [s, value] of Object.entries(want.values || {})) assert.equal(page[s].value, value, `${name}: the value of ${s}`);
  for (const [s, text] of Object.entries(want.texts || {})) assert.equal(page[s].text.trim(), text, `${name}: the text of ${s}`);
  for (const [s, expected] of Object.entries(want.boxes || {})) {
    const got = Object.fromEntries(Object.keys(expected).map((k) => [k, Math.round(page[s].box[k])]));
    assert.deepEqual(got, expected, `${name}: the box of ${s}`);
  }
  for (const p of want.pixels || []) {
    const box = p.of ? page[p.of].box : { x: 0, y: 0, width: 0, height: 0 };
    const x = box.x + (p.x ?? box.width / 2);
    const y = box.y + (p.y ?? box.height / 2);
    const got = pixel(x, y);
    const where = `${p.of || 'the window'} at ${Math.round(x)},${Math.round(y)}`;
    if (p.rgb) assert.ok(near(got, p.rgb, p.tolerance), `${name}: ${where} is ${p.rgb} (got ${got})`);
    if (p.atMost !== undefined) assert.ok(got.every((c) => c <= p.atMost), `${name}: ${where} is dark, no channel above ${p.atMost} (got ${got})`);
    if (p.atLeast !== undefined) assert.ok(got.every((c) => c >= p.atLeast), `${name}: ${where} is light, no channel below ${p.atLeast} (got ${got})`);
  }
  for (const p of want.inks || []) {
    const { box } = page[p.of];
    const [left, right] = [Math.max(0, Math.ceil(box.x)), Math.min(info.width, Math.floor(box.right))];
    const [top, bottom] = [Math.max(0, Math.ceil(box.y)), Math.min(info.height, Math.floor(box.bottom))];
    let found = false;
    for (let y = top; y < bottom && !found; y++) {
      for (let x = left; x < right && !found; x++) found = near(pixel(x, y), p.rgb, p.tolerance ?? 40);
    }
    assert.ok(found, `${name}: ${p.of} shows ink of ${p.rgb}`);
  }
  return file;
}
