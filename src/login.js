// The login panel: its tabs, phone and account sign-in, the remembered
// credentials, the automatic sign-in, the signed-in strip with logout and the
// busy overlay. The QR tab's sign-in (login_qr.js), the real-name page
// (real_name.js) and the user agreement (agreement.js) are modules of their
// own, which the panel drives; what they share with it (the panel's state, the
// tab kinds, the busy overlay) lives in login_state.js, which imports none of
// them. What other modules took from the panel before they were parted
// (openRealName, QR_STATUS, state, ...) is still exported here.
//
// Every sign-in goes to the core as a command; the panel changes only when the
// core reports the outcome by event (update_user_data, update_login_user,
// clear_user_data, on_qr_status_changed), or answers the page's question for
// the first two (get_user_records) when the page starts. Other page modules learn about the
// sign-in through LOGIN and LOGOUT on the event bus, LauncherState.loginState
// and the exported `state`.
import {
  log,
  error,
  errorText,
  invoke,
  listen,
  enable_btn,
  disable_btn,
  show_element,
  hide_element,
  get_cache,
  set_cache,
  get_cache_int,
  force_exit_games,
} from './common.js';
import { eventManager, EVENT_TYPES, LauncherState } from './launcher_state.js';
import { showErrorTip, clearErrorTip } from './dialog.js';
import { CheckPatchInfo } from './updater.js';
import { isAgreed, showAgreeProtocol, storeAgreement, setAgreementLinks, restoreAgreement } from './agreement.js';
import { initQrLogin, stopQrPoll, onQrStatusChanged, onDialogClosed, dropPendingQrSignIn, connectQrTab } from './login_qr.js';
import { openRealName, closeRealName, submitRealName } from './real_name.js';
import { LOGIN_TYPE, state, loginStateOf, readRecord, showLoading, hideLoading } from './login_state.js';

export { agreementUrl, showAgreeProtocol } from './agreement.js';
export { QR_STATUS } from './login_qr.js';
export { LOGIN_TYPE, state, readRecord, showLoading, hideLoading } from './login_state.js';
export { openRealName, closeRealName } from './real_name.js';


const TEXT = Object.freeze({
  accountEmpty: '账号或密码不能为空。',
  mobileEmpty: '手机或验证码不能为空',
  phoneEmpty: '请输入手机号',
  phoneWrong: '请输入正确的手机号',
  codeButton: '获取验证码',
  codeRetry: '秒后重试',
  loggingIn: '正在登录中...',
  autoLoggingIn: '正在自动登录中...',
  playerPrefix: '玩家 ',
  logoutWhileRunning: '此操作会关闭正在运行中的游戏, 确定要退出登录吗？',
});

// Phone numbers the SMS service accepts: 11 digits, "1", then 3 to 9.
const PHONE_RULE = /^1[3-9][0-9]{9}$/;
const COUNTDOWN_SECONDS = 60;



// The QR tab leaves for the phone tab when it has no code to show, and hands a
// scanned sign-in to the panel.
connectQrTab({
  leaveTab: () => updateLoginType(LOGIN_TYPE.MOBILE),
  applySignIn: (data) => on_login_result(data),
});

// A rejected automatic sign-in is not tried again until the player signs in or out.
let autoLoginRefused = false;
let autoLoginRunning = null;

const el = (id) => document.getElementById(id);

function setDisplay(element, value) {
  if (element) element.style.display = value;
}

// ---------------------------------------------------------------------------
// Native events. They are registered when the module loads; an event that
// arrives before initLogin has run is held and handled, in order, right after.
// ---------------------------------------------------------------------------
let started = false;
const held = [];

async function runHandler(name, handler, payload) {
  try {
    await handler(payload);
  } catch (e) {
    error('Error in ' + name + ' handler: ' + errorText(e));
  }
}

function deliverNative(name, handler, payload) {
  if (!started) held.push([name, handler, payload]);
  else runHandler(name, handler, payload);
}

function listenNative(name, handler) {
  listen(name, (event) => deliverNative(name, handler, event ? event.payload : undefined));
}


listenNative('update_user_data', (payload) => {
  const data = readRecord(payload);
  if (!data) {
    error('update_user_data: unreadable login data');
    return;
  }
  return on_login_result(data);
});
listenNative('update_login_user', (payload) => {
  const user = readRecord(payload);
  if (!user) {
    error('update_login_user: unreadable credentials');
    return;
  }
  return onLoginUser(user);
});
listenNative('clear_user_data', () => onClearUserData());
listenNative('on_qr_status_changed', (payload) => onQrStatusChanged(payload));

// The core sends the remembered and the signed-in account once, when it has
// them: maybe before this module listened, or before the page was loaded
// again. So the page asks for them once it listens; the answer comes in its
// place among the events (in the order the core sent them) and is applied as
// update_user_data and update_login_user would be, unless the page already
// holds the same record.
invoke('get_user_records').then(
  (records) => deliverNative('get_user_records', applyUserRecords, records),
  (e) => error('get_user_records: ' + errorText(e))
);

async function applyUserRecords(records) {
  const answer = readRecord(records) || {};
  const data = readRecord(answer.user_data);
  if (data && JSON.stringify(data) !== JSON.stringify(state.loginData)) await on_login_result(data);
  const user = readRecord(answer.login_user);
  const known = state.loginUser;
  if (
    user &&
    (textOrNull(user.user_name) !== known.user_name ||
      textOrNull(user.user_token) !== known.user_token ||
      textOrNull(user.format) !== known.format)
  ) {
    await onLoginUser(user);
  }
}

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------
export async function initLogin() {
  try {
    bindElements();
    await updateLoginState(false);
    await updateLoginType(LOGIN_TYPE.MOBILE);
    await restoreAgreement();
    hide_element(el('logoutForm'));
    hide_element(el('bottom-container'));
    ShowLoginUI();
    eventManager.on(EVENT_TYPES.READY, () => onReady().catch((e) => error('ready: ' + errorText(e))));
    await onReady();
  } finally {
    while (held.length) {
      const [name, handler, payload] = held.shift();
      await runHandler(name, handler, payload);
    }
    started = true;
  }
}

function bindElements() {
  const on = (id, type, fn) => {
    const e = el(id);
    if (e) e.addEventListener(type, fn);
  };
  const click = (id, fn) =>
    on(id, 'click', (ev) => {
      ev.preventDefault();
      Promise.resolve(fn()).catch((e) => error(id + ': ' + errorText(e)));
    });
  click('button-login', handleAccLogin);
  click('mobile-button-login', handleMobileLogin);
  click('mobile-button-code', handleSendCode);
  click('logoutButton', handleClickLogout);
  click('btn-mobile-login', () => updateLoginType(LOGIN_TYPE.MOBILE));
  click('btn-account-login', () => updateLoginType(LOGIN_TYPE.ACCOUNT));
  click('btn-qr-login', () => updateLoginType(LOGIN_TYPE.QR_CODE));
  on('savePassword', 'change', onSavePasswordChange);
  on('autoLogin', 'change', (ev) => onAutoLoginChange(ev.currentTarget, el('mobile-autoLogin')));
  on('mobile-autoLogin', 'change', (ev) => onAutoLoginChange(ev.currentTarget, el('autoLogin')));
  on('pwdinput', 'input', () => {
    state.loginUser.format = null;
  });
  click('realname-submit', submitRealName);
  click('realname-back', closeRealName);
  // Enter in a form's last fields presses its button, as the player expects.
  pressOnEnter('pwdinput', 'button-login');
  pressOnEnter('codeinput', 'mobile-button-login');
  pressOnEnter('realname-name', 'realname-submit');
  pressOnEnter('realname-id', 'realname-submit');
  on('agreeCheckbox', 'change', (ev) => storeAgreement(ev.currentTarget.checked));
  on('btn-dialog-close', 'click', onDialogClosed);
  setAgreementLinks();
}

// Enter in the field `fieldId` clicks the button `buttonId` (a disabled one
// takes no click). The Enter that ends an input method's composition is the
// composition's own.
function pressOnEnter(fieldId, buttonId) {
  const field = el(fieldId);
  if (!field) return;
  field.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' || ev.isComposing || ev.keyCode === 229 || ev.repeat) return;
    ev.preventDefault();
    const button = el(buttonId);
    if (button) button.click();
  });
}

async function onReady() {
  state.autoLogin = (await get_cache_int('autoLogin', '', 0)) > 0;
  state.savePwd = (await get_cache_int('savePwd', '', 0)) > 0;
  state.lastLoginPhone = await get_cache('LOGIN_PHONE', '', '');
  const auto = el('autoLogin');
  const mobileAuto = el('mobile-autoLogin');
  const save = el('savePassword');
  if (auto) auto.checked = state.autoLogin;
  if (mobileAuto) mobileAuto.checked = state.autoLogin;
  if (save) save.checked = state.savePwd;
  const phone = el('mobileinput');
  if (phone) phone.value = state.lastLoginPhone;
  await updateQrcodeLoginVisible();
}

// ---------------------------------------------------------------------------
// Tabs
// ---------------------------------------------------------------------------
const TABS = [
  { type: LOGIN_TYPE.MOBILE, button: 'btn-mobile-login', body: 'mobileLoginForm' },
  { type: LOGIN_TYPE.ACCOUNT, button: 'btn-account-login', body: 'accountLoginForm' },
  { type: LOGIN_TYPE.QR_CODE, button: 'btn-qr-login', body: 'qrCodeForm' },
];

export async function updateLoginType(type) {
  const previous = state.loginType;
  state.loginType = type;
  for (const tab of TABS) {
    const selected = tab.type === type;
    setDisplay(el(tab.body), selected ? 'block' : 'none');
    const button = el(tab.button);
    if (button) {
      button.classList.toggle('active', selected);
      button.setAttribute('aria-pressed', selected ? 'true' : 'false');
    }
  }
  if (type === LOGIN_TYPE.MOBILE) {
    const phone = el('mobileinput');
    if (phone) phone.value = state.lastLoginPhone;
  }
  updateLoginMethodsLayout();
  if (previous === LOGIN_TYPE.QR_CODE && type !== LOGIN_TYPE.QR_CODE) stopQrPoll();
  if (type === LOGIN_TYPE.QR_CODE) await initQrLogin();
}

function isDisplayed(element) {
  for (let e = element; e && e.nodeType === 1; e = e.parentElement) {
    if (getComputedStyle(e).display === 'none') return false;
  }
  return !!element;
}

export function updateLoginMethodsLayout() {
  const bar = document.querySelector('.login-methods');
  if (!bar) return;
  const count = TABS.filter((t) => isDisplayed(el(t.button))).length;
  bar.classList.remove('login-methods-2', 'login-methods-3');
  if (count === 2) bar.classList.add('login-methods-2');
  else if (count === 3) bar.classList.add('login-methods-3');
}

export async function updateQrcodeLoginVisible() {
  let on = false;
  try {
    on = (await invoke('has_func_switch', { switchName: 'qrLogin' })) === true;
  } catch (e) {
    error('has_func_switch: ' + errorText(e));
  }
  if (on) {
    show_element(el('btn-qr-login'));
  } else {
    hide_element(el('btn-qr-login'));
    hide_element(el('qrCodeForm'));
    if (state.loginType === LOGIN_TYPE.QR_CODE) await updateLoginType(LOGIN_TYPE.MOBILE);
  }
  updateLoginMethodsLayout();
}

// ---------------------------------------------------------------------------
// Busy overlay and panel visibility
// ---------------------------------------------------------------------------

export function HideLoginUI() {
  hide_element(el('loginForm'));
  hide_element(el('login-main'));
  hide_element(el('logoutForm'));
}

export function ShowLoginUI() {
  if (!LauncherState.loginState) {
    show_element(el('loginForm'));
    show_element(el('login-main'));
    hide_element(el('logoutForm'));
  } else {
    hide_element(el('loginForm'));
    hide_element(el('login-main'));
    setDisplay(el('logoutForm'), 'flex');
  }
  updateLoginMethodsLayout();
}

function hideTabErrors() {
  clearErrorTip(el('login-error'));
  clearErrorTip(el('login-mobile-error'));
}

// ---------------------------------------------------------------------------
// Account sign-in
// ---------------------------------------------------------------------------
async function handleAccLogin() {
  const account = el('accinput').value;
  const password = el('pwdinput').value;
  const label = el('login-error');
  if (!account || !password) {
    showErrorTip(TEXT.accountEmpty, label);
    return;
  }
  if (!isAgreed()) {
    showAgreeProtocol();
    return;
  }
  showLoading(TEXT.loggingIn);
  let failure = null;
  try {
    await invoke('on_click_login', { account, password, format: state.loginUser.format || '' });
  } catch (e) {
    failure = errorText(e);
  }
  hideLoading();
  if (failure !== null) {
    showErrorTip(failure, label);
    error('登录失败: ' + failure);
  }
}

// ---------------------------------------------------------------------------
// Phone sign-in and the SMS code
// ---------------------------------------------------------------------------
async function handleSendCode() {
  const phone = el('mobileinput').value;
  const button = el('mobile-button-code');
  let failure = null;
  if (!phone) failure = TEXT.phoneEmpty;
  else if (!PHONE_RULE.test(phone)) failure = TEXT.phoneWrong;
  if (failure === null) {
    el('codeinput').value = '';
    try {
      await invoke('get_mobile_code', { phone });
      startCountdown();
      return;
    } catch (e) {
      failure = errorText(e);
    }
  }
  showErrorTip(failure, el('login-mobile-error'));
  error('发送验证码失败: ' + failure);
  enable_btn(button);
  if (button) button.textContent = TEXT.codeButton;
}

function startCountdown() {
  const button = el('mobile-button-code');
  const cd = state.countdown;
  if (cd.timer !== null) clearInterval(cd.timer);
  cd.seconds = COUNTDOWN_SECONDS;
  disable_btn(button);
  if (button) button.textContent = cd.seconds + TEXT.codeRetry;
  cd.timer = setInterval(() => {
    cd.seconds -= 1;
    if (cd.seconds <= 0) {
      clearInterval(cd.timer);
      cd.timer = null;
      enable_btn(button);
      if (button) button.textContent = TEXT.codeButton;
    } else if (button) {
      button.textContent = cd.seconds + TEXT.codeRetry;
    }
  }, 1000);
}

async function handleMobileLogin() {
  const label = el('login-mobile-error');
  clearErrorTip(label);
  const phone = el('mobileinput').value;
  const code = el('codeinput').value;
  if (!phone || !code) {
    showErrorTip(TEXT.mobileEmpty, label);
    return;
  }
  state.lastLoginPhone = phone;
  await set_cache('LOGIN_PHONE', phone, '');
  if (!isAgreed()) {
    showAgreeProtocol();
    return;
  }
  showLoading(TEXT.loggingIn);
  let failure = null;
  try {
    await invoke('on_mobile_login', { phone, code });
  } catch (e) {
    failure = errorText(e);
  }
  hideLoading();
  if (failure !== null) {
    showErrorTip(failure, label);
    error('登录失败: ' + failure);
  }
}

// ---------------------------------------------------------------------------
// Settings and remembered credentials
// ---------------------------------------------------------------------------
async function onSavePasswordChange(ev) {
  const ticked = ev.currentTarget.checked;
  state.savePwd = ticked;
  if (!ticked && state.autoLogin) {
    for (const id of ['autoLogin', 'mobile-autoLogin']) {
      const box = el(id);
      if (box) box.checked = false;
    }
    state.autoLogin = false;
    await set_cache('autoLogin', '0', '');
  }
  await set_cache('savePwd', ticked ? '1' : '0', '');
}

async function onAutoLoginChange(box, other) {
  const ticked = box.checked;
  state.autoLogin = ticked;
  if (other) other.checked = ticked;
  const save = el('savePassword');
  if (ticked && save && !save.checked) {
    save.checked = true;
    state.savePwd = true;
    await set_cache('savePwd', '1', '');
  }
  await set_cache('autoLogin', ticked ? '1' : '0', '');
}

function textOrNull(v) {
  return typeof v === 'string' ? v : null;
}

async function onLoginUser(user) {
  state.loginUser = {
    user_name: textOrNull(user.user_name),
    user_token: textOrNull(user.user_token),
    format: textOrNull(user.format),
  };
  hideTabErrors();
  if (!state.loginUser.user_name) return;
  el('accinput').value = state.loginUser.user_name;
  state.autoLogin = (await get_cache_int('autoLogin', '', 0)) > 0;
  state.savePwd = (await get_cache_int('savePwd', '', 0)) > 0;
  if (state.savePwd) el('pwdinput').value = state.loginUser.user_token || '';
}

// ---------------------------------------------------------------------------
// Applying a sign-in
// ---------------------------------------------------------------------------
// Every sign-in, the QR sign-in included, passes the real-name check: an
// account that still needs verification gets the real-name page, never the
// signed-in strip.
export async function on_login_result(data) {
  const wasUnverified = loginStateOf(state.loginData) === 2;
  state.loginData = data;
  const name = el('loginPlayerName');
  if (name) name.textContent = TEXT.playerPrefix + (data.account == null ? '' : String(data.account));
  // The QR poll has already ended with the sign-in it reported.
  const stopQr = state.loginType !== LOGIN_TYPE.QR_CODE;
  if (loginStateOf(data) === 2) {
    openRealName();
  } else {
    closeRealName();
    await updateLoginState(!!data.account);
    if (wasUnverified) eventManager.emit(EVENT_TYPES.LOGIN, state.loginData);
  }
  if (stopQr) {
    try {
      await invoke('stop_qr_request');
    } catch (e) {
      error('stopQrTask: ' + errorText(e));
    }
  }
}

async function updateLoginState(signedIn) {
  if (signedIn) {
    LauncherState.loginState = true;
    autoLoginRefused = false;
    dropPendingQrSignIn();
    hideTabErrors();
    await CheckPatchInfo();
    eventManager.emit(EVENT_TYPES.LOGIN, state.loginData);
    hide_element(el('loginForm'));
    hide_element(el('login-main'));
    setDisplay(el('logoutForm'), 'flex');
  } else {
    LauncherState.loginState = false;
    eventManager.emit(EVENT_TYPES.LOGOUT, state.loginData);
    show_element(el('loginForm'));
    show_element(el('login-main'));
    hide_element(el('logoutForm'));
    const code = el('codeinput');
    if (code) code.value = '';
  }
}

// ---------------------------------------------------------------------------
// Automatic sign-in
// ---------------------------------------------------------------------------
export function StartLogin() {
  // Two checks that end at nearly the same time share one attempt.
  if (!autoLoginRunning) {
    autoLoginRunning = startLoginOnce().finally(() => {
      autoLoginRunning = null;
    });
  }
  return autoLoginRunning;
}

async function startLoginOnce() {
  const current = state.loginState();
  if (current === 0 || current === 2) {
    log('已经登录，跳过自动登录');
    return;
  }
  if (!state.autoLogin) {
    log('未启用自动登录，跳过自动登录');
    return;
  }
  if (autoLoginRefused) {
    log('自动登录已被拒绝，等待玩家重新登录');
    return;
  }
  const token = await get_cache('USER_INFO', '-s', '');
  if (token.length > 5) {
    log('检测到 token 且启用自动登录，开始自动登录');
    await handleAutoLogin();
  } else {
    log('没有 token 或 token 无效，无法自动登录');
  }
}

async function handleAutoLogin() {
  log('开始自动登录');
  HideLoginUI();
  showLoading(TEXT.autoLoggingIn);
  let failure = null;
  try {
    await invoke('on_auto_login');
  } catch (e) {
    failure = errorText(e);
  }
  hideLoading();
  if (failure !== null) {
    error('fail to auto login ' + failure);
    autoLoginRefused = true;
    await updateLoginState(false);
  }
}

// ---------------------------------------------------------------------------
// Logout and sign-out
// ---------------------------------------------------------------------------
async function handleClickLogout() {
  if (LauncherState.isRunning()) {
    if (!window.confirm(TEXT.logoutWhileRunning)) return;
    await force_exit_games();
  }
  await handleLogout();
}

export async function handleLogout() {
  try {
    try {
      await invoke('on_click_logout');
    } catch (e) {
      error('登出失败: ' + errorText(e));
      return;
    }
    await set_cache('USER_INFO', '', '-s');
    if (!state.savePwd) {
      el('pwdinput').value = '';
      state.loginUser = { user_name: state.loginUser.user_name, user_token: null, format: null };
    }
    state.loginData = null;
    autoLoginRefused = false;
    await updateLoginState(false);
    await updateLoginType(state.loginType);
    updateLoginMethodsLayout();
    log('用户已登出，USER_INFO token已清除');
  } finally {
    enable_btn(el('logoutButton'));
  }
}

async function onClearUserData() {
  await set_cache('USER_INFO', '', '-s');
  state.loginData = null;
  state.loginUser.user_token = null;
  autoLoginRefused = false;
  LauncherState.loginState = false;
  eventManager.emit(EVENT_TYPES.LOGOUT, null);
  await updateLoginState(false);
  updateLoginMethodsLayout();
}
