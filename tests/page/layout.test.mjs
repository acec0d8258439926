// The page's document: layers, geometry, forms that never submit, the images it
// asks for, and one checked screenshot per screen (kept under build/artifacts/page/).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageSuite, inModule } from './lib/suite.mjs';
import { checkPicture } from './lib/picture.mjs';

const suite = pageSuite();

// Puts the page into one of its screens the way the page's modules do: by the
// inline display of elements, the tab classes and texts.
async function showScreen(launcher, screen) {
  await launcher.page.evaluate((name) => {
    const $ = (id) => document.getElementById(id);
    const set = (id, display) => ($(id).style.display = display);
    const tabs = (active, visible) => {
      const bar = document.querySelector('.login-methods');
      bar.classList.remove('login-methods-2', 'login-methods-3');
      bar.classList.add(visible === 2 ? 'login-methods-2' : 'login-methods-3');
      set('btn-qr-login', visible === 2 ? 'none' : 'block');
      for (const [id, body] of [['btn-mobile-login', 'mobileLoginForm'], ['btn-account-login', 'accountLoginForm'], ['btn-qr-login', 'qrCodeForm']]) {
        const on = id === active;
        $(id).classList.toggle('active', on);
        $(id).setAttribute('aria-pressed', String(on));
        set(body, on ? 'block' : 'none');
      }
    };
    const panel = () => {
      set('login-main', 'block');
      set('loginForm', 'block');
    };
    const qrPicture = () => {
      const c = document.createElement('canvas');
      c.width = c.height = 29;
      const g = c.getContext('2d');
      g.fillStyle = '#fff';
      g.fillRect(0, 0, 29, 29);
      g.fillStyle = '#000';
      let seed = 7;
      for (let y = 0; y < 29; y++)
        for (let x = 0; x < 29; x++) {
          seed = (seed * 1103515245 + 12345) & 0x7fffffff;
          const finder = (a, b) => x >= a && x < a + 7 && y >= b && y < b + 7;
          const inFinder = finder(0, 0) || finder(22, 0) || finder(0, 22);
          const ring = (a, b) => finder(a, b) && (x === a || x === a + 6 || y === b || y === b + 6 || (x >= a + 2 && x <= a + 4 && y >= b + 2 && y <= b + 4));
          if (inFinder ? ring(0, 0) || ring(22, 0) || ring(0, 22) : seed % 3 === 0) g.fillRect(x, y, 1, 1);
        }
      return c.toDataURL('image/png');
    };
    switch (name) {
      case 'login-phone':
        panel();
        tabs('btn-mobile-login', 3);
        $('mobileinput').value = '13800138000';
        break;
      case 'login-account':
        panel();
        tabs('btn-account-login', 2);
        $('accinput').value = 'player01';
        $('pwdinput').value = 'secret';
        $('login-error').textContent = '账号或密码不能为空。';
        set('login-error', 'block');
        break;
      case 'login-qr':
        panel();
        tabs('btn-qr-login', 3);
        $('qrCodeImage').src = qrPicture();
        break;
      case 'login-qr-refreshing':
        panel();
        tabs('btn-qr-login', 3);
        set('qrRefreshOverlay', 'flex');
        break;
      case 'realname':
        set('login-main', 'block');
        set('loginForm', 'none');
        set('realNamePage', 'flex');
        $('realname-error').textContent = '真实姓名和身份证号不能为空';
        set('realname-error', 'block');
        break;
      case 'signed-in':
        set('login-main', 'none');
        $('loginPlayerName').textContent = '玩家 player01';
        set('logoutForm', 'flex');
        set('bottom-container', 'flex');
        set('button-launch', 'block');
        $('button-launch').style.pointerEvents = 'auto';
        break;
      case 'update-offered':
        set('login-main', 'none');
        set('logoutForm', 'none');
        set('bottom-container', 'flex');
        $('button-update').textContent = '开始下载 (1.4 GB)';
        set('button-update', 'block');
        break;
      case 'downloading':
        set('login-main', 'none');
        set('logoutForm', 'none');
        set('bottom-container', 'flex');
        set('downloadForm', 'block');
        set('downloadContent', 'block');
        $('downloadContent').textContent = '正在下载.....1.50 MB/s  (200 MB/1.4 GB)  剩余时间:约891秒';
        $('downloadProgress').value = 14;
        break;
      case 'busy':
        panel();
        tabs('btn-account-login', 3);
        set('login-overlay', 'flex');
        break;
      default:
        break;
    }
  }, screen);
}

async function rect(launcher, selector) {
  return launcher.page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height, right: r.right, bottom: r.bottom };
  }, selector);
}

// The id (or the nearest ancestor's id) of what a click at (x, y) reaches.
async function hitAt(launcher, x, y) {
  return launcher.page.evaluate(([px, py]) => {
    let el = document.elementFromPoint(px, py);
    while (el && !el.id && el !== document.body) el = el.parentElement;
    return el ? el.id || el.tagName.toLowerCase() : null;
  }, [x, y]);
}

test('at load only the background and the slideshow show', async (t) => {
  // Held before the modules start (the login panel shows itself once it starts).
  const launcher = await suite.open(t, { answers: { set_app_state: { pending: true } } });
  await launcher.waitForPending('set_app_state');
  const got = await launcher.page.evaluate(() => {
    const shown = (el) => getComputedStyle(el).display !== 'none';
    return {
      hidden: ['login-main', 'logoutForm', 'bottom-container', 'dialogPanel', 'login-overlay', 'downloadForm', 'checkFailedForm', 'button-launch', 'button-update', 'realNamePage', 'mobileLoginForm', 'qrCodeForm', 'login-error', 'login-mobile-error', 'realname-error', 'qrRefreshOverlay']
        .filter((id) => shown(document.getElementById(id))),
      slideshow: shown(document.querySelector('.slideshow')),
      slides: Array.from(document.querySelectorAll('.slide')).map((s) => [s.style.backgroundImage, s.classList.contains('active')]),
      title: document.title,
      lang: document.documentElement.lang,
      firstMethods: document.querySelector('.login-methods').parentElement.id,
      firstMethodButtons: Array.from(document.querySelector('.login-methods').children).map((b) => b.id),
      scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
    };
  });
  assert.deepEqual(got.hidden, []);
  assert.equal(got.slideshow, true);
  assert.deepEqual(got.slides, [
    ['url("/assets/bg4.png")', true],
    ['url("/assets/bg3.png")', false],
    ['url("/assets/bg2.png")', false],
    ['url("/assets/bg1.png")', false],
    ['url("/assets/bg0.png")', false],
  ]);
  assert.equal(got.title, 'Tessarine');
  assert.equal(got.lang, 'en');
  assert.equal(got.firstMethods, 'loginForm', 'the first .login-methods is the tab bar');
  assert.deepEqual(got.firstMethodButtons, ['btn-mobile-login', 'btn-account-login', 'btn-qr-login']);
  assert.deepEqual(got.scroll, [1080, 640]);
  await launcher.screenshot('background');
});

test('geometry of the panel, the player strip, the bottom strip and the dialog', async (t) => {
  const launcher = await suite.open(t);
  await launcher.started();
  // The panel, the player strip and both strips at once.
  for (const screen of ['downloading', 'signed-in', 'login-phone']) await showScreen(launcher, screen);
  await launcher.fire('close_window_confirm', '游戏运行中');

  assert.deepEqual(await rect(launcher, '#login-main'), { x: 700, y: 0, width: 380, height: 640, right: 1080, bottom: 640 });
  const strip = await rect(launcher, '#logoutForm');
  assert.equal(strip.right, 1060);
  assert.equal(strip.bottom, 540, 'the player strip ends 100 pixels above the window bottom');
  assert.deepEqual(await rect(launcher, '.dialog-box'), { x: 285, y: 100, width: 600, height: 396, right: 885, bottom: 496 });
  assert.deepEqual(await rect(launcher, '#bottom-container'), { x: 0, y: 561, width: 1080, height: 78, right: 1080, bottom: 639 });
  const launch = await rect(launcher, '#button-launch');
  assert.deepEqual([launch.width, launch.height, launch.right, launch.bottom], [320, 48, 1060, 620]);
  const bar = await rect(launcher, '#downloadProgress');
  assert.deepEqual([bar.width, bar.height], [520, 12]);
  const logo = await rect(launcher, '.logo-img');
  assert.deepEqual([logo.y, logo.width, logo.height, logo.x + logo.width / 2], [60, 274, 118, 890]);

  // The dialog's backdrop covers the panel and both strips; the busy overlay covers the dialog.
  assert.equal(await hitAt(launcher, 900, 300), 'dialogPanel');
  assert.equal(await hitAt(launcher, 1000, 600), 'dialogPanel');
  assert.equal(await hitAt(launcher, 100, 600), 'dialogPanel');
  await launcher.page.evaluate(() => (document.getElementById('login-overlay').style.display = 'flex'));
  assert.equal(await hitAt(launcher, 500, 300), 'login-overlay');

  const scroll = await launcher.page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
  assert.deepEqual(scroll, [1080, 640], 'the page never scrolls');
});

test('clicks pass through the bottom strip except on the enabled buttons', async (t) => {
  const launcher = await suite.open(t);
  await launcher.started();
  await launcher.page.evaluate(() => {
    document.getElementById('bottom-container').style.display = 'flex';
    document.getElementById('button-launch').style.display = 'block';
  });
  assert.notEqual(await hitAt(launcher, 300, 600), 'bottom-container');
  await inModule(launcher, '/common.js', (m) => m.disable_btn(document.getElementById('button-launch')));
  assert.notEqual(await hitAt(launcher, 900, 596), 'button-launch', 'a disabled button takes no click');
  await inModule(launcher, '/common.js', (m) => m.enable_btn(document.getElementById('button-launch')));
  assert.equal(await hitAt(launcher, 900, 596), 'button-launch');

  await launcher.page.evaluate(() => (document.getElementById('downloadForm').style.display = 'block'));
  assert.equal(await hitAt(launcher, 300, 600), 'downloadForm');
  const pause = await rect(launcher, '#button-download-pause');
  assert.equal(await hitAt(launcher, pause.x + 10, pause.y + 10), 'button-download-pause');
  assert.equal(pause.width, 100);
});

test('tab bar layouts with two and with three tabs', async (t) => {
  const launcher = await suite.open(t);
  await launcher.started();
  const widths = async () => {
    const ids = ['btn-account-login', 'btn-mobile-login', 'btn-qr-login'];
    const r = await launcher.page.evaluate((list) => {
      const bar = document.querySelector('.login-methods');
      return {
        widths: list.map((id) => document.getElementById(id).getBoundingClientRect().width),
        gap: getComputedStyle(bar).columnGap,
      };
    }, ids);
    return r;
  };
  await showScreen(launcher, 'login-account');
  assert.deepEqual(await widths(), { widths: [141, 153, 0], gap: '12px' });
  await showScreen(launcher, 'login-phone');
  assert.deepEqual(await widths(), { widths: [106, 115, 115], gap: '0px' });
  const images = await launcher.page.evaluate(() =>
    ['btn-mobile-login', 'btn-account-login', 'btn-qr-login'].map((id) => getComputedStyle(document.getElementById(id)).backgroundImage.replace(/^.*\/assets\/|\.png.*$/g, ''))
  );
  assert.deepEqual(images, ['mbl_btn_switch_active', 'acc_btn_switch_normal', 'qr_btn_switch_normal']);
});

test('no click and no Enter submits a form', async (t) => {
  const launcher = await suite.open(t);
  await launcher.started();
  let navigations = 0;
  launcher.page.on('framenavigated', (frame) => {
    if (frame === launcher.page.mainFrame()) navigations++;
  });
  const buttons = await launcher.page.evaluate(() =>
    Array.from(document.querySelectorAll('button')).map((b) => [b.id, b.getAttribute('type'), !!b.closest('form')])
  );
  assert.equal(buttons.filter(([, , inForm]) => inForm).length, 7);
  assert.deepEqual(buttons.filter(([, type]) => type !== 'button'), []);

  await launcher.page.evaluate(() => {
    window.__marker = 'still here';
    for (const id of ['login-main', 'loginForm', 'mobileLoginForm', 'accountLoginForm', 'qrCodeForm', 'logoutForm', 'realNamePage']) {
      document.getElementById(id).style.display = 'block';
    }
  });
  for (const id of ['accinput', 'pwdinput', 'mobileinput', 'codeinput', 'realname-name', 'realname-id']) {
    await launcher.page.focus('#' + id);
    await launcher.page.keyboard.type('1');
    await launcher.page.keyboard.press('Enter');
  }
  for (const [id] of buttons) {
    await launcher.page.$eval('#' + id, (b) => b.click());
  }
  await launcher.page.$eval('#loginForm', (f) => f.requestSubmit());
  await launcher.page.waitForTimeout(200);
  assert.equal(navigations, 0);
  assert.equal(await launcher.page.evaluate(() => window.__marker), 'still here');
});

test('every image the page asks for is one of its files', async (t) => {
  const launcher = await suite.open(t);
  await launcher.started();
  for (const screen of ['signed-in', 'update-offered', 'login-phone', 'login-account', 'login-qr']) await showScreen(launcher, screen);
  await launcher.fire('close_window_confirm', '游戏运行中');
  await launcher.page.waitForLoadState('load');
  await launcher.page.evaluate(async () => {
    // The active and normal tab images are both in use after the screens above.
    await Promise.all(Array.from(document.images).map((img) => img.decode().catch(() => {})));
  });
  await launcher.page.waitForTimeout(300);
  const served = suite.server.requests.filter((p) => p.startsWith('/assets/'));
  const misses = suite.server.misses.filter((p) => p !== '/favicon.ico');
  assert.deepEqual(misses, []);
  for (const asset of ['bg0', 'bg1', 'bg2', 'bg3', 'bg4', 'bg_ogin', 'logo', 'dialog_bg', 'mbl_btn_switch_active', 'acc_btn_switch_active', 'acc_btn_switch_normal', 'qr_btn_switch_active']) {
    assert.ok(served.includes(`/assets/${asset}.png`), `${asset} was requested`);
  }
});

test('under a dark colour scheme a pressed class-coloured button darkens', async (t) => {
  const launcher = await suite.open(t, { colorScheme: 'dark' });
  await launcher.started();
  await launcher.fire('close_window_confirm', '游戏运行中');
  const box = await rect(launcher, '#btn-dialog-yes');
  await launcher.page.mouse.move(box.x + 5, box.y + 5);
  await launcher.page.mouse.down();
  const pressed = await launcher.page.$eval('#btn-dialog-yes', (b) => getComputedStyle(b).backgroundColor);
  await launcher.page.mouse.up();
  assert.equal(pressed, 'rgba(15, 15, 15, 0.41)');
});

// What the picture of each screen shows: the elements the screen is made of
// (seen on top, with their texts and boxes), what it hides or covers, and the
// colours of its buttons, labels and bars read from the picture itself.
const WHITE = [255, 255, 255];
const RED = [255, 0, 0];
const DARK_TEXT = [0x3a, 0x2e, 0x2e];
const SCREEN_PICTURES = {
  'login-phone': {
    seen: ['#login-main', '.logo-img', '#btn-mobile-login', '#btn-account-login', '#btn-qr-login', '#mobileinput', '#codeinput', '#mobile-button-code', '#login-mobile-tip', '#mobile-button-login', '#mobile-autoLogin', '#agreeCheckbox'],
    unseen: ['#accountLoginForm', '#qrCodeForm', '#login-mobile-error', '#realNamePage', '#logoutForm', '#bottom-container', '#dialogPanel', '#login-overlay'],
    texts: { '#mobile-button-code': '获取验证码', '#login-mobile-tip': '未注册的手机号将自动创建账号', '#mobile-button-login': '登录' },
    values: { '#mobileinput': '13800138000' },
    boxes: { '#login-main': { x: 700, y: 0, width: 380, height: 640 }, '.logo-img': { y: 60, width: 274, height: 118 }, '#mobile-button-code': { height: 40 }, '#mobile-button-login': { width: 260, height: 40 } },
    pixels: [{ of: '#mobile-button-code', x: 5, rgb: WHITE }, { of: '#mobile-button-login', x: 8, rgb: WHITE }],
    inks: [{ of: '#login-mobile-tip', rgb: [255, 150, 52] }, { of: '#mobile-button-code', rgb: DARK_TEXT }],
  },
  'login-account': {
    seen: ['#btn-mobile-login', '#btn-account-login', '#accinput', '#pwdinput', '#login-error', '#button-login', '#savePassword', '#autoLogin', '#agreeCheckbox'],
    unseen: ['#btn-qr-login', '#mobileLoginForm', '#qrCodeForm', '#logoutForm', '#bottom-container'],
    texts: { '#login-error': '账号或密码不能为空。', '#button-login': '登录' },
    values: { '#accinput': 'player01', '#pwdinput': 'secret' },
    boxes: { '#btn-account-login': { width: 141, height: 40 }, '#btn-mobile-login': { width: 153, height: 40 }, '#button-login': { width: 260, height: 40 } },
    pixels: [{ of: '#button-login', x: 8, rgb: WHITE }],
    inks: [{ of: '#login-error', rgb: RED }],
  },
  'login-qr': {
    seen: ['#btn-qr-login', '#qrCode', '#qrCodeImage', '#agreeCheckbox'],
    unseen: ['#qrRefreshOverlay', '#mobileLoginForm', '#accountLoginForm'],
    boxes: { '#qrCode': { width: 213, height: 213 }, '#qrCodeImage': { width: 197, height: 197 } },
    // The white box, and the code's finder pattern in its top left corner
    // (29 modules over 197 pixels: a black ring, a white ring, a black core).
    pixels: [
      { of: '#qrCode', x: 4, rgb: WHITE },
      { of: '#qrCodeImage', x: 3, y: 3, rgb: [0, 0, 0], tolerance: 40 },
      { of: '#qrCodeImage', x: 10, y: 10, rgb: WHITE, tolerance: 40 },
      { of: '#qrCodeImage', x: 24, y: 24, rgb: [0, 0, 0], tolerance: 40 },
    ],
  },
  'login-qr-refreshing': {
    seen: ['#qrRefreshOverlay', '.qr-refresh-spinner', '.qr-refresh-text'],
    covered: ['#qrCodeImage'],
    texts: { '.qr-refresh-text': '正在刷新二维码...' },
    boxes: { '#qrRefreshOverlay': { width: 213, height: 213 }, '.qr-refresh-spinner': { width: 32, height: 32 } },
    pixels: [{ of: '#qrRefreshOverlay', x: 20, y: 20, rgb: WHITE }],
    inks: [{ of: '.qr-refresh-spinner', rgb: [0x18, 0x90, 0xff] }, { of: '.qr-refresh-text', rgb: [0x33, 0x33, 0x33] }],
  },
  realname: {
    seen: ['#realNamePage', '.register-title', '#realname-name', '#realname-id', '#realname-error', '#realname-submit', '#realname-back'],
    unseen: ['#loginForm', '#logoutForm'],
    texts: { '.register-title': '实名认证', '#realname-error': '真实姓名和身份证号不能为空', '#realname-submit': '提交认证', '#realname-back': '返回' },
    boxes: { '#realname-name': { width: 280, height: 40 }, '#realname-submit': { width: 120, height: 40 } },
    pixels: [{ of: '#realname-submit', x: 8, rgb: WHITE }, { of: '#realname-back', x: 8, rgb: WHITE }],
    inks: [{ of: '.register-title', rgb: [0xf8, 0xf8, 0xf8] }, { of: '#realname-error', rgb: RED }],
  },
  'signed-in': {
    seen: ['#loginPlayerName', '#logoutButton', '#button-launch'],
    unseen: ['#login-main', '#button-update', '#downloadForm', '#dialogPanel'],
    texts: { '#loginPlayerName': '玩家 player01', '#logoutButton': '退出登录', '#button-launch': '启动游戏' },
    boxes: { '#logoutForm': { right: 1060, bottom: 540 }, '#loginPlayerName': { width: 180, height: 32 }, '#button-launch': { width: 320, height: 48, right: 1060, bottom: 620 } },
    // The player's name on its dark box, the logout button's white box, the white launch button.
    pixels: [{ of: '#loginPlayerName', x: 6, atMost: 90 }, { of: '#logoutButton', x: 4, rgb: WHITE }, { of: '#button-launch', x: 8, rgb: WHITE }],
    inks: [{ of: '#loginPlayerName', rgb: WHITE }, { of: '#button-launch', rgb: DARK_TEXT }],
  },
  'update-offered': {
    seen: ['#button-update'],
    unseen: ['#button-launch', '#downloadForm', '#login-main', '#logoutForm'],
    texts: { '#button-update': '开始下载 (1.4 GB)' },
    boxes: { '#button-update': { width: 320, height: 48, right: 1060, bottom: 620 } },
    pixels: [{ of: '#button-update', x: 8, rgb: WHITE }],
    inks: [{ of: '#button-update', rgb: DARK_TEXT }],
  },
  downloading: {
    seen: ['#downloadForm', '#downloadContent', '.download-label', '#downloadProgress', '#button-download-pause'],
    unseen: ['#button-launch', '#button-update'],
    texts: { '#downloadContent': '正在下载.....1.50 MB/s  (200 MB/1.4 GB)  剩余时间:约891秒', '.download-label': '下载进度：', '#button-download-pause': '暂停' },
    boxes: { '#downloadForm': { x: 0, width: 1080, height: 78, bottom: 640 }, '#downloadProgress': { width: 520, height: 12 }, '#button-download-pause': { width: 100 } },
    // 14 of 100: the bar's start is sky blue, the rest of the track grey.
    pixels: [{ of: '#downloadProgress', x: 30, rgb: [0x87, 0xce, 0xeb] }, { of: '#downloadProgress', x: 400, rgb: [0xe0, 0xe0, 0xe0] }, { of: '#button-download-pause', x: 8, rgb: WHITE }],
    inks: [{ of: '#downloadContent', rgb: [0, 0, 0] }],
  },
  busy: {
    seen: ['#login-overlay', '.login-spinner', '.login-loading-text'],
    covered: ['#login-main', '#button-login'],
    texts: { '.login-loading-text': '正在登录中...' },
    boxes: { '#login-overlay': { x: 0, y: 0, width: 1080, height: 640 }, '.login-spinner': { width: 60, height: 60 } },
    // Black at 0.6 darkens everything below it.
    pixels: [{ x: 50, y: 50, atMost: 105 }, { x: 1000, y: 600, atMost: 105 }, { x: 890, y: 120, atMost: 105 }],
    inks: [{ of: '.login-loading-text', rgb: WHITE }],
  },
};

test('one screenshot per screen, showing what the screen is made of', async (t) => {
  for (const [screen, want] of Object.entries(SCREEN_PICTURES)) {
    await t.test(screen, async (t) => {
      const launcher = await suite.open(t, { clock: { time: 1_000_000, paused: true } });
      await launcher.started();
      await showScreen(launcher, screen);
      await checkPicture(launcher, screen, want);
    });
  }
  await t.test('dialog-close-confirm', async (t) => {
    const launcher = await suite.open(t, { clock: { time: 1_000_000, paused: true } });
    await launcher.started();
    await showScreen(launcher, 'signed-in');
    await launcher.fire('close_window_confirm', '');
    await checkPicture(launcher, 'dialog-close-confirm', {
      seen: ['.dialog-box', '#btn-dialog-close', '#text-title', '#text-message', '#btn-dialog-no', '#btn-dialog-yes'],
      unseen: ['#btn-dialog-ok'],
      covered: ['#logoutForm', '#button-launch'],
      texts: {
        '#text-title': '确认关闭',
        '#text-message': '游戏正在运行中，确定要关闭启动器吗？关闭启动器会同时关闭游戏。',
        '#btn-dialog-yes': '确定',
        '#btn-dialog-no': '取消',
      },
      boxes: { '.dialog-box': { x: 285, y: 100, width: 600, height: 396 }, '#btn-dialog-close': { width: 40, height: 40 }, '#btn-dialog-yes': { width: 120, height: 30 } },
      pixels: [{ of: '#btn-dialog-yes', x: 4, rgb: WHITE }, { of: '#btn-dialog-no', x: 4, rgb: WHITE }],
      inks: [{ of: '#text-title', rgb: WHITE }, { of: '#text-message', rgb: WHITE }, { of: '#btn-dialog-close', rgb: [0xe6, 0xe6, 0xe6] }, { of: '#btn-dialog-yes', rgb: DARK_TEXT }],
    });
  });
});

// Every shown element of the right panel ends above the window's bottom edge
// (the boxes of the form and the links reach past the right edge by design;
// their texts do not): a failed sign-in's label of any length pushes nothing
// out, at most two lines of it show (the whole text is the label's title),
// and a long word wraps inside the label.
test('the panel keeps its contents inside the window whatever an error label holds', async (t) => {
  const texts = {
    'one line': '验证码错误',
    'two lines': '账号或密码错误，请检查后重新输入，连续输错五次将锁定账号',
    'five lines': '当前网络连接异常，服务器暂时无法处理您的请求，请检查网络设置后重试，如果问题持续存在请联系客服人员并提供错误代码以便我们尽快为您处理',
    'one long word': 'https://account.tessarine.example.com/LoginV17/unified?error=' + 'x'.repeat(240),
  };
  // Each tab: how its label gets the text, through the page's own sign-in.
  const tabs = {
    phone: {
      label: 'login-mobile-error',
      fail: async (l, text) => {
        await l.answer('on_mobile_login', { reject: text });
        await l.page.fill('#mobileinput', '13800138000');
        await l.page.fill('#codeinput', '123456');
        await l.page.click('#mobile-button-login');
      },
    },
    account: {
      label: 'login-error',
      fail: async (l, text) => {
        await l.answer('on_click_login', { reject: text });
        await l.page.click('#btn-account-login');
        await l.page.fill('#accinput', 'player01');
        await l.page.fill('#pwdinput', 'secret');
        await l.page.click('#button-login');
      },
    },
    'real-name': {
      label: 'realname-error',
      fail: async (l, text) => {
        await l.answer('on_click_auth', { reject: text });
        await l.fire('update_user_data', { account: 'player01', is_cert: '0' });
        await l.page.fill('#realname-name', '张三');
        await l.page.fill('#realname-id', '110101199001011234');
        await l.page.click('#realname-submit');
      },
    },
    // The QR tab has no label of its own; the account tab's label goes with its body.
    qr: {
      label: null,
      fail: async (l, text) => {
        await tabs.account.fail(l, text);
        await l.page.waitForFunction((x) => document.getElementById('login-error').textContent === x, text);
        const fetched = (await l.logTexts()).filter((m) => m === 'QR code login initialized').length;
        await l.page.click('#btn-qr-login');
        await l.page.waitForFunction(
          (n) => window.__STUB__.calls.filter((c) => c.cmd === 'log_message' && c.args.msg === 'QR code login initialized').length > n,
          fetched
        );
      },
    },
  };
  for (const [tab, how] of Object.entries(tabs)) {
    await t.test(tab, async (t) => {
      const launcher = await suite.open(t, {
        cache: { agree_user_protocol: '1' },
        answers: { has_func_switch: { value: true }, on_click_qr: { value: JSON.stringify({ base64_qr: 'iVBORw0KGgo=', code: 'c' }) } },
      });
      await launcher.started();
      for (const [length, text] of Object.entries(texts)) {
        const what = tab + ', ' + length;
        await how.fail(launcher, text);
        if (how.label) {
          await launcher.page.waitForFunction(
            ([id, x]) => document.getElementById(id).style.display === 'block' && document.getElementById(id).textContent === x,
            [how.label, text]
          );
        }
        await launcher.page.waitForFunction(() => document.getElementById('login-overlay').style.display === 'none');
        const got = await launcher.page.evaluate((labelId) => {
          const outside = [];
          for (const el of document.querySelectorAll('#login-main *')) {
            const r = el.getBoundingClientRect();
            if (r.width === 0 && r.height === 0) continue;
            if (r.top < 0 || r.bottom > 640) outside.push((el.id || el.className || el.tagName) + ' ' + [r.top, r.bottom].map(Math.round).join(','));
          }
          const label = labelId && document.getElementById(labelId);
          const logo = document.querySelector('.logo-img').getBoundingClientRect();
          const below = document.querySelector('#loginForm').style.display === 'none' ? '#realNamePage' : '#loginForm';
          return {
            outside,
            label: label
              ? { height: label.getBoundingClientRect().height, title: label.title, wide: label.scrollWidth > label.clientWidth }
              : null,
            logoAbove: logo.bottom <= document.querySelector(below).getBoundingClientRect().top + 1,
            scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
          };
        }, how.label);
        await launcher.screenshot('panel-error-' + tab + '-' + length.replace(/ /g, '-'));
        assert.deepEqual(got.outside, [], what);
        assert.deepEqual(got.scroll, [1080, 640], what);
        assert.equal(got.logoAbove, true, what + ': the logo stays above the form');
        if (how.label) {
          assert.equal(got.label.title, text, what);
          assert.equal(got.label.height, length === 'one line' ? 20 : 40, what + ': one line, or the first two in full');
          assert.equal(got.label.wide, false, what + ': nothing runs out of the label sideways');
        }
      }
    });
  }
});
