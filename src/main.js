// Start-up of the page: the modules register their native events while they
// load (login, launch controls, download strip, then this module); once the
// document is parsed the dialog, the self-update subscription, the links and
// the modules start, and the page tells the core it is there.
import { initLogin, updateQrcodeLoginVisible } from './login.js';
import { initLaunch } from './launch.js';
import { initDownload } from './download.js';
import { initDialog, show } from './dialog.js';
import { log, error, errorText, invoke, listen, open_url } from './common.js';
import { eventManager, EVENT_TYPES, LauncherState } from './launcher_state.js';
import { fetchVersion } from './updater.js';
import { InitBackground } from './background.js';

const CLOSE_CONFIRM_TEXT = '游戏正在运行中，确定要关闭启动器吗？关闭启动器会同时关闭游戏。';

// The self-update runs once per page life. A trigger that fires before
// fetchVersion is subscribed is kept and delivered when it is.
let hasCheckedUpdate = false;
let selfUpdateSubscribed = false;
let selfUpdatePending = false;

// Ready goes to the modules exactly once after they started; a ready signal
// that arrives while they are still starting is delivered when they are.
let modulesStarted = false;
let readyPending = false;

function payloadText(payload) {
  if (payload === undefined || payload === null) return '';
  return typeof payload === 'string' ? payload : JSON.stringify(payload);
}

function triggerSelfUpdate() {
  if (hasCheckedUpdate) return;
  hasCheckedUpdate = true;
  if (selfUpdateSubscribed) eventManager.emit(EVENT_TYPES.CHECK_UPDATE);
  else selfUpdatePending = true;
}

function announceReady() {
  if (modulesStarted) eventManager.emit(EVENT_TYPES.READY);
  else readyPending = true;
}

function becomeReady() {
  LauncherState.isReady = true;
  log('native ready');
  triggerSelfUpdate();
  announceReady();
}

function onAppReady() {
  becomeReady();
}

function onCheckUpdate() {
  log('check_update');
  triggerSelfUpdate();
  updateQrcodeLoginVisible();
}

function onCloseWindow(event) {
  log('Window close requested: ' + payloadText(event && event.payload));
}

function onCloseWindowConfirm(event) {
  const text = payloadText(event && event.payload);
  log('Window close confirmation requested: ' + text);
  show({
    title: '确认关闭',
    message: text || CLOSE_CONFIRM_TEXT,
    yesText: '确定',
    noText: '取消',
    mode: 'yesno',
    showClose: true,
    onYes: async () => {
      try {
        await invoke('confirm_close_window');
      } catch (e) {
        error('关闭窗口失败: ' + errorText(e));
      }
    },
    onNo: () => log('用户取消关闭窗口'),
  });
}

listen('send_app_ready', onAppReady);
listen('check_update', onCheckUpdate);
listen('close_window', onCloseWindow);
listen('close_window_confirm', onCloseWindowConfirm);

export async function checkIfAppReady() {
  try {
    const ready = await invoke('is_app_ready');
    log('is app ready ' + ready);
    if (ready === true && !LauncherState.isReady) becomeReady();
  } catch (e) {
    error('检查app状态错误 ' + errorText(e));
  }
}

export async function initApp() {
  try {
    await invoke('set_app_state', { state: 1 });
  } catch (e) {
    error('fail to start app' + errorText(e));
  }
  await initLogin();
  await initLaunch();
  await initDownload();
  modulesStarted = true;
  if (readyPending) {
    readyPending = false;
    eventManager.emit(EVENT_TYPES.READY);
  }
  await InitBackground();
  await checkIfAppReady();
}

function bindExternalLinks() {
  for (const link of document.querySelectorAll('.external-link')) {
    link.addEventListener('click', (event) => {
      const address = link.href;
      log('onclick ' + address);
      event.preventDefault();
      open_url(address);
    });
  }
}

function start() {
  for (const form of document.querySelectorAll('form')) {
    form.addEventListener('submit', (event) => event.preventDefault());
  }
  initDialog();
  eventManager.on(EVENT_TYPES.CHECK_UPDATE, fetchVersion);
  selfUpdateSubscribed = true;
  if (selfUpdatePending) {
    selfUpdatePending = false;
    eventManager.emit(EVENT_TYPES.CHECK_UPDATE);
  }
  bindExternalLinks();
  initApp().catch((e) => error('页面启动失败: ' + errorText(e)));
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start, { once: true });
} else {
  start();
}
