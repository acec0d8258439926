// The user agreement: the tick box under the login tabs, which must be ticked
// before a sign-in is sent or a QR sign-in applied, the dialog that asks for
// it, and the three links to the agreement texts.
import { error, errorText, set_cache, get_cache_int } from './common.js';
import { show as showDialog } from './dialog.js';
import { AGREEMENT_HOST, ACCOUNT_APP_ID } from './build_settings.js';

const TEXT = Object.freeze({
  agreeTitle: '温馨提示',
  agreeMessage:
    '尊敬的用户，你需要详细阅读并勾选同意《游戏许可及服务协议》《隐私保护指引》《儿童隐私保护指引》才可进入游戏',
  agreeYes: '同意',
  agreeNo: '拒绝',
});

// The agreement pages: one host (a build setting), fixed paths, one query.
const AGREEMENT_PATHS = ['/v19/Agreement', '/v19/privacy', '/v19/Children'];
const AGREEMENT_PACKAGE = 'com.velkor.brenthaven.pc';
const AGREEMENT_CHANNEL = 'pty71736';

const el = (id) => document.getElementById(id);

export function agreementUrl(path) {
  const url = new URL('https://' + AGREEMENT_HOST + path);
  url.search = new URLSearchParams([
    ['app_id', ACCOUNT_APP_ID],
    ['package_name', AGREEMENT_PACKAGE],
    ['channel_id', AGREEMENT_CHANNEL],
  ]).toString();
  return url.toString();
}

// Points the agreement links of the login panel at their pages.
export function setAgreementLinks() {
  const links = document.querySelectorAll('.privicy-form .external-link');
  links.forEach((a, i) => {
    if (i < AGREEMENT_PATHS.length) a.setAttribute('href', agreementUrl(AGREEMENT_PATHS[i]));
  });
}

// Ticks the box as the settings remember it.
export async function restoreAgreement() {
  const agree = el('agreeCheckbox');
  if (agree) agree.checked = (await get_cache_int('agree_user_protocol', '', 0)) === 1;
}

export function isAgreed() {
  const box = el('agreeCheckbox');
  return !!box && box.checked;
}

export function storeAgreement(agreed) {
  return set_cache('agree_user_protocol', agreed ? '1' : '0', '');
}

function setAgreement(agreed) {
  const box = el('agreeCheckbox');
  if (box) box.checked = agreed;
  return storeAgreement(agreed);
}

export function showAgreeProtocol(onYes, onNo) {
  showDialog({
    title: TEXT.agreeTitle,
    message: TEXT.agreeMessage,
    mode: 'confirm',
    yesText: TEXT.agreeYes,
    noText: TEXT.agreeNo,
    showClose: true,
    onYes: () => answerAgreement(true, onYes),
    onNo: () => answerAgreement(false, onNo),
  });
}

async function answerAgreement(agreed, next) {
  try {
    await setAgreement(agreed);
    if (typeof next === 'function') await next();
  } catch (e) {
    error('agreement: ' + errorText(e));
  }
}
