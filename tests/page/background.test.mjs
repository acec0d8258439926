// The background slideshow's time line, on a fake clock.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageSuite, inModule } from './lib/suite.mjs';

const suite = pageSuite();

const activeSlides = (launcher) =>
  launcher.page.evaluate(() =>
    Array.from(document.querySelectorAll('.slide'))
      .filter((s) => s.classList.contains('active'))
      .map((s) => s.style.backgroundImage.replace(/^url\("?\/assets\/|\.png"?\)$/g, ''))
  );

test('first change 1 s + 9 s after start, then every 9 s in the order bg4, bg3, bg2, bg1, bg0, bg4', async (t) => {
  // Time stands still from the start: every step below is counted from the
  // moment the start-up arms the slideshow.
  const launcher = await suite.open(t, { clock: { time: 1_000_000, paused: true } });
  await launcher.started();
  const info = () => launcher.logTexts('info');
  assert.ok((await info()).includes('找到 5 张背景图，开始轮播'));
  assert.deepEqual(await activeSlides(launcher), ['bg4']);

  await launcher.page.clock.runFor(999);
  assert.ok(!(await info()).includes('背景图轮播已启动'), 'the show starts after one second');
  await launcher.page.clock.runFor(1);
  await launcher.waitForLog('背景图轮播已启动');
  assert.deepEqual(await activeSlides(launcher), ['bg4'], 'starting the show changes nothing on the screen');
  assert.equal(await launcher.page.evaluate(() => document.querySelector('.slideshow').style.display), 'block');

  await launcher.page.clock.runFor(8999);
  assert.deepEqual(await activeSlides(launcher), ['bg4']);
  const expected = ['bg3', 'bg2', 'bg1', 'bg0', 'bg4', 'bg3'];
  await launcher.page.clock.runFor(1);
  assert.deepEqual(await activeSlides(launcher), [expected[0]], 'first change at 10 s');
  for (const slide of expected.slice(1)) {
    await launcher.page.clock.runFor(9000);
    assert.deepEqual(await activeSlides(launcher), [slide]);
  }

  const fade = await launcher.page.evaluate(() => getComputedStyle(document.querySelector('.slide')).transition);
  assert.match(fade, /opacity 1s/);
});

test('missing slideshow elements are logged and leave the page background alone', async (t) => {
  const launcher = await suite.open(t, { clock: { time: 1_000_000, paused: true } });
  await launcher.started();
  await inModule(launcher, '/background.js', async (m) => {
    document.querySelectorAll('.slide').forEach((s) => s.remove());
    await m.InitBackground();
    document.querySelector('.slideshow').remove();
    await m.InitBackground();
  });
  await launcher.page.clock.runFor(20000);
  const errors = await launcher.logTexts('error');
  assert.deepEqual(errors, ['轮播图片未找到', '轮播容器未找到', '轮播元素未找到']);
  const body = await launcher.page.evaluate(() => getComputedStyle(document.body).backgroundImage);
  assert.match(body, /\/assets\/bg0\.png/);
});
