// The real-name page: it collects a player's true name and identity-card
// number when the account service reports the account as not yet verified,
// and sends them to the native side, which verifies them. The login panel
// (login.js) opens and closes it; the busy overlay it shows is the panel's
// (login_state.js).
import { log, error, errorText, invoke, enable_btn, disable_btn, show_element, hide_element } from './common.js';
import { showErrorTip, clearErrorTip } from './dialog.js';
import { state, showLoading, hideLoading } from './login_state.js';

const TEXT = Object.freeze({
  submittingAuth: '正在提交实名认证...',
  authEmpty: '真实姓名和身份证号不能为空',
  authSubmit: '提交认证',
  authSubmitting: '提交中...',
});

const el = (id) => document.getElementById(id);

function setDisplay(element, value) {
  if (element) element.style.display = value;
}

export function openRealName() {
  log('打开实名认证面板');
  hide_element(el('loginForm'));
  show_element(el('login-main'));
  setDisplay(el('realNamePage'), 'flex');
  hide_element(el('logoutForm'));
}

function resetRealNameButtons() {
  const submit = el('realname-submit');
  enable_btn(submit);
  enable_btn(el('realname-back'));
  if (submit) submit.textContent = TEXT.authSubmit;
}

export function closeRealName() {
  resetRealNameButtons();
  clearErrorTip(el('realname-error'));
  hide_element(el('realNamePage'));
  if (state.loginState() === 0) {
    hide_element(el('loginForm'));
    setDisplay(el('logoutForm'), 'flex');
  } else {
    hide_element(el('logoutForm'));
    show_element(el('loginForm'));
  }
}

export async function submitRealName() {
  const label = el('realname-error');
  const submit = el('realname-submit');
  clearErrorTip(label);
  disable_btn(submit);
  if (submit) submit.textContent = TEXT.authSubmitting;
  disable_btn(el('realname-back'));
  const realName = el('realname-name').value.trim();
  const idCard = el('realname-id').value.trim();
  if (!realName || !idCard) {
    showErrorTip(TEXT.authEmpty, label);
    resetRealNameButtons();
    return;
  }
  showLoading(TEXT.submittingAuth);
  let failure = null;
  try {
    await invoke('on_click_auth', { realName, idCard });
    log('实名认证成功，等待用户数据更新事件...');
  } catch (e) {
    failure = errorText(e);
  }
  hideLoading();
  resetRealNameButtons();
  if (failure !== null) {
    error('实名认证失败: ' + failure);
    showErrorTip(failure, label);
  }
}
