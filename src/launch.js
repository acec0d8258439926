// The update and launch controls at the bottom right of the window.
//
// The update button offers a pending game download or update; while one is
// pending the login panel and the logout strip stay off the screen. Once the
// game is up to date the sign-in follows and the launch button is offered to a
// signed-in, verified player while no game runs. After failed downloads the
// launch button becomes the retry button. A check that failed (its command
// rejected, or the core's report of one) is never taken for an installed,
// up-to-date game: its failure shows at the bottom left with "重新检查", and
// neither the launch nor the update is offered, until a check answers; the
// sign-in side stays as it is. Every launch refreshes the sign-in and checks
// the game once more before the core starts it; a failed check there starts
// nothing. When the core's automatic retries of a failed download have
// stopped, a notice names the button that tries again, until it is clicked.
import { eventManager, EVENT_TYPES, LauncherState } from './launcher_state.js';
import {
  log,
  error,
  enable_btn,
  disable_btn,
  show_element,
  hide_element,
  formatBytes,
  errorText,
  invoke,
  listen,
  start_check_app,
  start_update_app,
} from './common.js';
import * as login from './login.js';
import { CheckPatchInfo } from './updater.js';

// Login states as the login panel reports them.
const SIGNED_IN = 0;
const SIGNED_OUT = 1;
const NEEDS_REAL_NAME = 2;

// How long a launch waits for the login event after refreshing the sign-in.
const LOGIN_WAIT_MS = 500;

// The held update: the last update record with work to do that was offered.
let currentUpdateInfo = null;
// The click handler now bound to the launch button (do_launch or do_update).
let currentButtonHandler = null;
// True from a click on the launch button until launch_app fails or a game
// state arrives; the launch button stays disabled meanwhile.
let launching = false;
// True while start_update_app runs; the update button (and the launch button
// while it offers the retry) stays disabled meanwhile.
let updating = false;
// The automatic sign-in in flight, shared by rules that overlap.
let pendingSignIn = null;
// The text of the last check's failure while it shows, until a check answers.
let checkFailure = null;
// True while the check that "重新检查" asked for runs; that button stays
// disabled meanwhile.
let rechecking = false;
// True from failed files, with their retry offered, until the next progress.
let downloadRetry = false;
// True from the core's word that its automatic retries have stopped until the
// player's click asks for the download again (or a run goes on, or nothing is
// left to fetch).
let retriesStopped = false;

const byId = (id) => document.getElementById(id);
const launchButton = () => byId('button-launch');
const updateButton = () => byId('button-update');
const recheckButton = () => byId('button-recheck');

function loginState() {
  return login.state.loginState();
}

function updateHeld() {
  return !!currentUpdateInfo && currentUpdateInfo.update_state !== 0;
}

function isShown(element) {
  return !!element && getComputedStyle(element).display !== 'none';
}

// The strip shows only inside the bottom strip.
function downloadStripVisible() {
  return isShown(byId('downloadForm')) && isShown(byId('bottom-container'));
}

function showFlex(element) {
  if (element) element.style.display = 'flex';
}

function showBottomStrip() {
  showFlex(byId('bottom-container'));
}

function hideBottomStrip() {
  hide_element(byId('bottom-container'));
}

// The player strip is for a verified player only.
function showLogoutStrip() {
  if (loginState() === SIGNED_IN) showFlex(byId('logoutForm'));
}

// Puts the sign-in side back once the game is up to date: the login panel
// for nobody signed in, the launch button and the player strip for a verified
// player, and for a player whose real-name verification is pending the
// real-name page, when an offered update had taken the panel off the screen.
// A panel that shows (the real-name page, or the login form after "返回")
// stays as the player left it.
function showSignInSide() {
  const state = loginState();
  if (state === SIGNED_OUT) {
    login.ShowLoginUI();
    return;
  }
  showLaunchButton();
  if (state === SIGNED_IN) {
    showLogoutStrip();
  } else if (!isShown(byId('login-main'))) {
    login.openRealName();
  } else {
    hide_element(byId('logoutForm'));
  }
}

function hideButtons() {
  hide_element(updateButton());
  hide_element(launchButton());
}

function bindLaunchButton(handler) {
  currentButtonHandler = handler;
  const button = launchButton();
  if (button) button.onclick = handler;
}

// Runs an async rule from the event bus; the bus does not catch failures of
// handlers that continue after their first wait.
function guarded(fn) {
  return async function (name, data) {
    try {
      await fn(name, data);
    } catch (e) {
      error('Error in event handler for ' + name + ': ' + errorText(e));
    }
  };
}

// The automatic sign-in; rules that run at nearly the same time share one.
function startLogin() {
  if (!pendingSignIn) {
    pendingSignIn = Promise.resolve()
      .then(() => login.StartLogin())
      .catch((e) => error('fail to auto login ' + errorText(e)))
      .finally(() => {
        pendingSignIn = null;
      });
  }
  return pendingSignIn;
}

// Runs the automatic sign-in. Answers false when an update other than `held`
// was offered while it ran: that offer stands and the caller shows nothing.
async function signInThen(held) {
  await startLogin();
  return !(currentUpdateInfo !== held && updateHeld());
}

function showUpdateButtonOnly(info) {
  // A held update is not offered while the last check failed.
  if (checkFailure !== null) {
    showCheckFailure();
    return;
  }
  // Only the update button is this rule's: the launch button keeps what it
  // shows (the retry offered beside the download strip, for one).
  if (LauncherState.isRunning() || downloadStripVisible()) {
    hide_element(updateButton());
    return;
  }
  login.HideLoginUI();
  showBottomStrip();
  hide_element(launchButton());
  currentUpdateInfo = info;
  LauncherState.hasUpdate = true;
  const button = updateButton();
  if (!button) return;
  const label = info.update_state === 1 ? '开始下载' : '开始更新';
  button.textContent = label + ' (' + formatBytes(info.total_size) + ')';
  show_element(button);
  if (updating) disable_btn(button);
  else enable_btn(button);
  button.onclick = do_update;
  showRetryNotice();
}

// The retry of a failed download on the launch button, beside the strip
// that reports it.
function offerDownloadRetry() {
  const label = currentUpdateInfo.update_state === 1 ? '继续下载' : '继续更新';
  const button = launchButton();
  if (button) {
    button.textContent = label + ' (' + formatBytes(currentUpdateInfo.total_size) + ')';
    show_element(button);
    if (updating) disable_btn(button);
    else enable_btn(button);
  }
  bindLaunchButton(do_update);
  showRetryNotice();
  return label;
}

function retryOffered() {
  return downloadRetry && currentButtonHandler === do_update && isShown(launchButton());
}

// The label of the button that tries again now: the retry beside the failed
// files, "重新检查" of a failed check, or the offered update; none else.
function retryLabel() {
  if (retryOffered()) return currentUpdateInfo.update_state === 1 ? '继续下载' : '继续更新';
  if (isShown(byId('checkFailedForm'))) return '重新检查';
  if (updateHeld() && isShown(updateButton())) return currentUpdateInfo.update_state === 1 ? '开始下载' : '开始更新';
  return null;
}

// While the automatic retries have stopped, the notice above the bottom strip
// says so and names the button that tries again.
function showRetryNotice() {
  const notice = byId('retryStoppedNotice');
  if (!notice) return;
  const label = retriesStopped ? retryLabel() : null;
  if (label === null) {
    hide_element(notice);
    return;
  }
  notice.textContent = '自动重试已停止，请点击“' + label + '”重试';
  show_element(notice);
}

function forgetRetriesStopped() {
  retriesStopped = false;
  showRetryNotice();
}

function onRetriesStopped() {
  retriesStopped = true;
  showRetryNotice();
}

// The failure of the last check with its retry, at the bottom left: neither
// the launch nor the update is offered. Beside the strip of failed files the
// strip tells of it and their retry stays (it compares again).
function showCheckFailure() {
  if (downloadStripVisible()) return;
  hide_element(updateButton());
  hide_element(launchButton());
  showBottomStrip();
  byId('checkFailedContent').textContent = '检查更新失败: ' + checkFailure;
  show_element(byId('checkFailedForm'));
  if (rechecking) disable_btn(recheckButton());
  else enable_btn(recheckButton());
  showRetryNotice();
}

// A check failed (page event CHECK_FAILED). While a download's progress
// shows, its strip and controls stay and the failure is only logged.
function onCheckFailed(_name, text) {
  if (LauncherState.downloading) {
    log('下载进行中，检查更新失败: ' + text);
    return;
  }
  checkFailure = text;
  showCheckFailure();
}

// A check answered: the failure shown for an earlier one goes (and, through
// CHECK_ANSWERED, the strip's text of it).
function checkAnswered() {
  if (checkFailure === null) return;
  checkFailure = null;
  hide_element(byId('checkFailedForm'));
  eventManager.emit(EVENT_TYPES.CHECK_ANSWERED);
  showRetryNotice();
}

function showLaunchButton() {
  if (checkFailure !== null) {
    // The last check failed: nothing says the game is there to start.
    showCheckFailure();
    return;
  }
  const button = launchButton();
  const state = loginState();
  if (state === SIGNED_IN && !updateHeld() && !LauncherState.isRunning()) {
    showBottomStrip();
    hide_element(updateButton());
    if (button) {
      button.textContent = '启动游戏';
      show_element(button);
      if (launching) disable_btn(button);
      else enable_btn(button);
    }
    bindLaunchButton(do_launch);
    return;
  }
  hide_element(button);
  if (state !== SIGNED_IN && !updateHeld()) hideBottomStrip();
}

// Checks the game for updates and decides the controls. Answers the update
// record, or nothing when the check failed: the failure and its retry show
// then, and the sign-in goes on for a player who is not signed in.
export async function do_check() {
  let info;
  try {
    info = await start_check_app();
  } catch (e) {
    eventManager.emit(EVENT_TYPES.CHECK_FAILED, errorText(e));
    // The automatic sign-in goes on all the same.
    if (checkFailure !== null && loginState() === SIGNED_OUT) await startLogin();
    return null;
  }
  checkAnswered();
  if (info.update_state === 1 || info.update_state === 2) {
    log(info.update_state === 1 ? '需下载' : '需更新');
    currentUpdateInfo = info;
    LauncherState.hasUpdate = true;
    showUpdateButtonOnly(info);
    return info;
  }
  log('PC 无更新');
  currentUpdateInfo = null;
  LauncherState.hasUpdate = false;
  hide_element(updateButton());
  if (loginState() === SIGNED_OUT) {
    if (!(await signInThen(null))) return info;
    if (loginState() === SIGNED_OUT) {
      login.ShowLoginUI();
      hide_element(launchButton());
      hideBottomStrip();
      return info;
    }
  }
  showLaunchButton();
  return info;
}

// Refreshes the player's sign-in token: on_auto_login, then a short wait for
// the login event that the refreshed sign-in brings.
async function refreshSignIn() {
  let cancel = () => {};
  const outcome = new Promise((resolve, reject) => {
    let removeHandler = () => {};
    const timer = setTimeout(() => {
      removeHandler();
      const state = loginState();
      if (state === SIGNED_IN || state === NEEDS_REAL_NAME) {
        log('已登录状态，token验证成功');
        resolve();
      } else {
        reject('登录验证超时');
      }
    }, LOGIN_WAIT_MS);
    removeHandler = eventManager.on(EVENT_TYPES.LOGIN, () => {
      clearTimeout(timer);
      removeHandler();
      log('收到LOGIN事件，token验证成功');
      resolve();
    });
    cancel = () => {
      clearTimeout(timer);
      removeHandler();
    };
  });
  outcome.catch(() => {});
  try {
    await invoke('on_auto_login');
  } catch (e) {
    cancel();
    throw e;
  }
  await outcome;
}

// Click handler of the launch button while it reads "启动游戏".
export async function do_launch() {
  const state = loginState();
  if (state !== SIGNED_IN) {
    if (state === NEEDS_REAL_NAME) login.openRealName();
    error('请先登录账号');
    return;
  }
  if (launching) return;
  launching = true;
  disable_btn(launchButton());
  let started = false;
  try {
    log('启动前验证token有效性');
    try {
      await refreshSignIn();
    } catch (e) {
      log('token验证失败: ' + errorText(e));
      await login.handleLogout();
      login.ShowLoginUI();
      launching = false;
      enable_btn(launchButton());
      error('登录已过期，请重新登录');
      return;
    }
    log('token验证成功，继续启动流程');
    const info = await do_check();
    // A failed check starts nothing: its failure shows instead.
    if (!info || info.update_state !== 0) return;
    try {
      await invoke('launch_app');
      started = true;
    } catch (e) {
      error('启动失败: ' + errorText(e));
    }
  } catch (e) {
    error('启动失败: ' + errorText(e));
  } finally {
    // A successful launch keeps the button disabled until the game state
    // arrives; every other outcome gives it back.
    if (!started && launching) {
      launching = false;
      enable_btn(launchButton());
    }
  }
}

// Click handler of "重新检查" (a check failed): the check once more; the
// button stays disabled until it answers.
async function do_recheck() {
  if (rechecking) return;
  rechecking = true;
  disable_btn(recheckButton());
  try {
    log('do_recheck');
    await do_check();
  } finally {
    rechecking = false;
    enable_btn(recheckButton());
  }
}

// Click handler of the update button and of the retry button. The clicked
// button stays disabled until start_update_app answers, so that a second
// click sends nothing.
export async function do_update() {
  if (updating) return;
  updating = true;
  // The player asks again: the core's retries start anew.
  forgetRetriesStopped();
  const retry = () => (currentButtonHandler === do_update ? launchButton() : null);
  disable_btn(updateButton());
  disable_btn(retry());
  try {
    log('do_update');
    await start_update_app('');
  } finally {
    updating = false;
    enable_btn(updateButton());
    enable_btn(retry());
  }
  hide_element(launchButton());
}

async function onLauncherStateChange(name, data) {
  switch (name) {
    case EVENT_TYPES.LOGIN:
      // The check decides the launch button (none beside a running download).
      await do_check();
      break;
    case EVENT_TYPES.LOGOUT:
      hide_element(launchButton());
      break;
    case EVENT_TYPES.LAUNCH_UPDATE:
      if (LauncherState.isRunning()) {
        hideButtons();
      } else if (updateHeld()) {
        showUpdateButtonOnly(currentUpdateInfo);
      } else {
        showLaunchButton();
        await CheckPatchInfo();
      }
      break;
    case EVENT_TYPES.DOWNLOAD_UPDATE:
      // A run's progress: its comparison read the server, no check failure
      // stands, and failed files of an earlier run are retried.
      checkAnswered();
      downloadRetry = false;
      forgetRetriesStopped();
      if (!LauncherState.hasUpdate) {
        hide_element(updateButton());
        if (!(await signInThen(currentUpdateInfo))) break;
        log('无更新');
        showSignInSide();
      } else if (updateHeld()) {
        showUpdateButtonOnly(currentUpdateInfo);
      }
      break;
    default:
      break;
  }
}

async function onGameUpdateInfo(_name, info) {
  checkAnswered();
  if (!info || info.update_state === 0) {
    LauncherState.hasUpdate = false;
    currentUpdateInfo = null;
    downloadRetry = false;
    forgetRetriesStopped();
    hide_element(updateButton());
    if (!(await signInThen(null))) return;
    showSignInSide();
    return;
  }
  if (downloadStripVisible()) {
    // A download's strip shows: no offer beside it but the retry of a failed one.
    hide_element(updateButton());
    if (!retryOffered()) hide_element(launchButton());
    return;
  }
  showUpdateButtonOnly(info);
}

function onDownloadErrors(_name, record) {
  const count = record ? record.failed_count : undefined;
  log('收到下载错误事件: ' + count + ' 个文件下载失败');
  if (!updateHeld()) {
    log('下载失败，重新检查更新状态');
    do_check().catch((e) => error('Error in event handler for ' + EVENT_TYPES.DOWNLOAD_ERRORS + ': ' + errorText(e)));
    return;
  }
  downloadRetry = true;
  const label = offerDownloadRetry();
  const failure =
    record && typeof record.error === 'string' ? '下载失败: ' + record.error : '下载失败: 共 ' + count + ' 个文件下载失败';
  error(failure + '，请点击"' + label + '"按钮重试');
}

// Native game-state event: only its launch_state is used.
function onGameState(event) {
  const payload = event ? event.payload : undefined;
  let record;
  try {
    record = JSON.parse(payload);
    if (record === null || typeof record !== 'object' || Array.isArray(record)) {
      throw new Error('not a game state record');
    }
  } catch (e) {
    error('Failed to process game state: ' + errorText(e));
    error('Event payload: ' + (typeof payload === 'string' ? payload : JSON.stringify(payload)));
    // Whatever the game does, the launch button must not stay disabled.
    if (launching) {
      launching = false;
      enable_btn(launchButton());
    }
    return;
  }
  LauncherState.launchState = record.launch_state === undefined ? null : record.launch_state;
  launching = false;
  guarded(onLauncherStateChange)(EVENT_TYPES.LAUNCH_UPDATE, record);
}

export function initLaunch() {
  hideButtons();
  const onState = guarded(onLauncherStateChange);
  eventManager.on(EVENT_TYPES.LOGIN, onState);
  eventManager.on(EVENT_TYPES.LOGOUT, onState);
  eventManager.on(EVENT_TYPES.DOWNLOAD_UPDATE, onState);
  eventManager.on(EVENT_TYPES.UPDATE_INFO, guarded(onGameUpdateInfo));
  eventManager.on(EVENT_TYPES.DOWNLOAD_ERRORS, onDownloadErrors);
  eventManager.on(EVENT_TYPES.CHECK_FAILED, onCheckFailed);
  eventManager.on(EVENT_TYPES.RETRIES_STOPPED, onRetriesStopped);
  const recheck = recheckButton();
  if (recheck) recheck.onclick = do_recheck;
  const button = launchButton();
  hide_element(button);
  enable_btn(button);
  eventManager.on(EVENT_TYPES.READY, guarded(do_check));
}

listen('update_game_state', onGameState);
