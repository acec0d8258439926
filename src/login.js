import { listen } from './common.js';

function onUserData() {}

function onLoginUser() {}

function onClearUserData() {}

function onQrStatusChanged() {}

listen('update_user_data', onUserData);
listen('update_login_user', onLoginUser);
listen('clear_user_data', onClearUserData);
listen('on_qr_status_changed', onQrStatusChanged);

export function initLogin() {}

export function updateQrcodeLoginVisible() {}
