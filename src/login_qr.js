// The QR sign-in of the login panel's QR tab: fetching a code and showing it,
// the status reports of the core's poll, and applying the sign-in it reports
// once the agreement is ticked. The panel (login.js) owns the tab; the code and
// the last status are kept in the shared `state` (login_state.js).
import { log, error, errorText, invoke, hide_element } from './common.js';
import { isAgreed, showAgreeProtocol } from './agreement.js';
import { LOGIN_TYPE, state, readRecord } from './login_state.js';

export const QR_STATUS = Object.freeze({ WAITING: 1, SCANNED: 2, LOGGED_IN: 3, EXPIRED: 4 });

// Standard base64 with padding, nothing else (no blanks, no data: prefix).
const BASE64_RULE = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// A QR sign-in that the core has made but the page has not applied yet, waiting
// for the player's answer to the agreement dialog.
let qrAgreementPending = false;
let qrFetchSeq = 0;

// What the panel (login.js) does for the tab; it connects them when it loads.
const panel = {
  leaveTab: async () => {},
  applySignIn: async () => {},
};

export function connectQrTab(hooks) {
  Object.assign(panel, hooks);
}

const el = (id) => document.getElementById(id);

function setDisplay(element, value) {
  if (element) element.style.display = value;
}

// A sign-in was applied (or the QR tab fetches a new code): no QR sign-in waits
// for the agreement any longer.
export function dropPendingQrSignIn() {
  qrAgreementPending = false;
}

// The core signed in by QR code but the page will not apply it: sign the core
// out too, so that page and core agree (and no automatic sign-in picks the
// token up later).
function signCoreOut(reason) {
  log(reason);
  invoke('on_click_logout').catch((e) => error('登出失败: ' + errorText(e)));
}

// The dialog was closed without an answer.
export function onDialogClosed() {
  if (!qrAgreementPending) return;
  qrAgreementPending = false;
  signCoreOut('协议未同意，退出扫码登录的账号');
}

export function stopQrPoll() {
  invoke('stop_qr_request').catch((e) => error('stopQrTask: ' + errorText(e)));
}

function readQrData(answer) {
  if (typeof answer !== 'string' || answer === '') throw 'the answer is empty';
  let data;
  try {
    data = JSON.parse(answer);
  } catch (_) {
    throw 'the answer is not JSON';
  }
  if (!data || typeof data !== 'object' || typeof data.base64_qr !== 'string') throw 'the answer holds no QR code';
  if (data.base64_qr === '' || !BASE64_RULE.test(data.base64_qr)) throw 'the QR image is not base64';
  return data;
}

export async function initQrLogin() {
  const seq = ++qrFetchSeq;
  // The core signs out whoever is signed in before it hands out a code.
  qrAgreementPending = false;
  const image = el('qrCodeImage');
  const cover = el('qrRefreshOverlay');
  state.qrCodeData = null;
  state.qrCodeStatus = null;
  if (image) image.setAttribute('src', '');
  setDisplay(cover, 'flex');
  let answer;
  let failure = null;
  try {
    answer = await invoke('on_click_qr');
  } catch (e) {
    failure = errorText(e);
  }
  // A newer fetch owns the tab now.
  if (seq !== qrFetchSeq) return;
  hide_element(cover);
  if (state.loginType !== LOGIN_TYPE.QR_CODE) {
    // The player left the tab while the code was being fetched.
    if (failure === null) stopQrPoll();
    return;
  }
  if (failure === null) {
    try {
      const data = readQrData(answer);
      state.qrCodeData = data;
      if (image) image.setAttribute('src', 'data:image/png;base64,' + data.base64_qr);
      log('QR code login initialized');
      return;
    } catch (e) {
      failure = errorText(e);
    }
  }
  error('Failed to initialize QR login: ' + failure);
  await panel.leaveTab();
}

export async function onQrStatusChanged(payload) {
  const status = readRecord(payload);
  if (!status) {
    error('on_qr_status_changed: unreadable status');
    return;
  }
  if (state.loginType !== LOGIN_TYPE.QR_CODE) {
    if (status.status === QR_STATUS.LOGGED_IN) signCoreOut('扫码登录到达时未在扫码页，退出该账号');
    return;
  }
  state.qrCodeStatus = status;
  hide_element(el('qrRefreshOverlay'));
  switch (status.status) {
    case QR_STATUS.LOGGED_IN:
      await onQrSignedIn(status.user_info);
      break;
    case QR_STATUS.EXPIRED:
    case 0: {
      const image = el('qrCodeImage');
      if (image) image.setAttribute('src', '');
      log('二维码已过期');
      break;
    }
    default:
      break;
  }
}

async function onQrSignedIn(userInfo) {
  const data = readRecord(userInfo) || {};
  if (isAgreed()) {
    await panel.applySignIn(data);
    return;
  }
  qrAgreementPending = true;
  showAgreeProtocol(
    () => {
      qrAgreementPending = false;
      return panel.applySignIn(data);
    },
    () => {
      qrAgreementPending = false;
      signCoreOut('用户拒绝协议，退出扫码登录的账号');
    }
  );
}
