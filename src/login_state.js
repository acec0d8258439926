// What the login panel and its parts (the QR tab, the real-name page) share:
// the tab kinds, the panel's state, the reading of an event's record and the
// busy overlay. It imports nothing of the panel, so each part can.
import { hide_element } from './common.js';

export const LOGIN_TYPE = Object.freeze({ ACCOUNT: 0, QR_CODE: 1, MOBILE: 2 });

export const state = {
  loginType: LOGIN_TYPE.ACCOUNT,
  loginData: null,
  qrCodeStatus: null,
  qrCodeData: null,
  savePwd: false,
  autoLogin: false,
  loginUser: { user_name: null, user_token: null, format: null },
  countdown: { timer: null, seconds: 0 },
  lastLoginPhone: '',
  // 1: nobody signed in; 2: signed in, real-name verification pending; 0: signed in and verified.
  loginState() {
    return loginStateOf(this.loginData);
  },
};

// The one rule by which the page judges login data, wherever it decides: no
// account is 1; an account whose is_cert reads as the number 0 (the text "0",
// and also the empty text) still needs real-name verification, 2; else 0.
export function loginStateOf(data) {
  if (!data || !data.account) return 1;
  if (Number(data.is_cert) === 0) return 2;
  return 0;
}

// A record of an event's payload: the object, or the object of its JSON text.
export function readRecord(payload) {
  if (typeof payload === 'string') {
    try {
      payload = JSON.parse(payload);
    } catch (_) {
      return null;
    }
  }
  return payload && typeof payload === 'object' && !Array.isArray(payload) ? payload : null;
}

const el = (id) => document.getElementById(id);

export function showLoading(text) {
  const label = document.querySelector('.login-loading-text');
  if (label) label.textContent = text;
  const overlay = el('login-overlay');
  if (overlay) overlay.style.display = 'flex';
}

export function hideLoading() {
  hide_element(el('login-overlay'));
}
