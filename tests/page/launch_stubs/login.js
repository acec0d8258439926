// The part of the login panel that the launch controls read and call.
import { eventManager, EVENT_TYPES, LauncherState } from './launcher_state.js';
import { invoke, listen, log } from './common.js';
import { CheckPatchInfo } from './updater.js';

let loginData = null;
const byId = (id) => document.getElementById(id);
const display = (id, value) => {
  if (byId(id)) byId(id).style.display = value;
};

export const state = {
  loginState() {
    if (!loginData || !loginData.account) return 1;
    return Number(loginData.is_cert) === 0 ? 2 : 0;
  },
};

export function HideLoginUI() {
  display('loginForm', 'none');
  display('login-main', 'none');
  display('logoutForm', 'none');
}

export function ShowLoginUI() {
  if (!LauncherState.loginState) {
    display('loginForm', 'block');
    display('login-main', 'block');
    display('logoutForm', 'none');
  } else {
    display('loginForm', 'none');
    display('login-main', 'none');
    display('logoutForm', 'flex');
  }
}

function signedOut() {
  LauncherState.loginState = false;
  eventManager.emit(EVENT_TYPES.LOGOUT, loginData);
  display('loginForm', 'block');
  display('login-main', 'block');
  display('logoutForm', 'none');
}

export async function StartLogin() {
  if (state.loginState() !== 1) return;
  if (!(parseInt(await invoke('cache_command', { cmd: 'get', key: 'autoLogin', format: '', value: '' }), 10) > 0)) return;
  const token = await invoke('cache_command', { cmd: 'get', key: 'USER_INFO', format: '-s', value: '' });
  if (token.length <= 5) return;
  log('开始自动登录');
  HideLoginUI();
  try {
    await invoke('on_auto_login');
  } catch (e) {
    signedOut();
  }
}

export async function handleLogout() {
  try {
    await invoke('on_click_logout');
  } catch (e) {
    return;
  }
  loginData = null;
  signedOut();
}

export function openRealName() {
  display('loginForm', 'none');
  display('login-main', 'block');
  display('realNamePage', 'flex');
}

export function initLogin() {
  display('logoutForm', 'none');
  display('bottom-container', 'none');
  ShowLoginUI();
}

listen('update_user_data', async (event) => {
  loginData = event.payload;
  if (loginData.is_cert === '0') {
    openRealName();
    return;
  }
  LauncherState.loginState = true;
  await CheckPatchInfo();
  eventManager.emit(EVENT_TYPES.LOGIN, loginData);
  display('loginForm', 'none');
  display('login-main', 'none');
  display('logoutForm', 'flex');
});

listen('clear_user_data', () => {
  loginData = null;
  LauncherState.loginState = false;
  eventManager.emit(EVENT_TYPES.LOGOUT, null);
  signedOut();
});
