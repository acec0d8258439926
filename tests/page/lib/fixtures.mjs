// Records of the native core as the page receives them, and the shape in which
// each native event carries its payload.
import { APP_VERSION } from './server.mjs';

// How the core sends each event's payload: a record object, the JSON text of a
// record, a plain text, or nothing.
export const EVENT_PAYLOADS = Object.freeze({
  update_user_data: 'object',
  update_login_user: 'object',
  clear_user_data: 'none',
  on_qr_status_changed: 'json',
  update_game_state: 'json',
  on_game_update_info: 'json',
  update_downloader: 'json',
  download_errors: 'json',
  game_check_failed: 'json',
  download_retries_stopped: 'json',
  send_app_ready: 'none',
  check_update: 'none',
  close_window: 'text',
  close_window_confirm: 'text',
});

// The listen order of the page's native events.
export const LISTEN_ORDER = Object.freeze([
  'update_user_data',
  'update_login_user',
  'clear_user_data',
  'on_qr_status_changed',
  'update_game_state',
  'on_game_update_info',
  'update_downloader',
  'download_errors',
  'game_check_failed',
  'download_retries_stopped',
  'send_app_ready',
  'check_update',
  'close_window',
  'close_window_confirm',
]);

// The payload of an event as it travels: records of JSON-text events are
// serialised (a text given for them goes as it is, so a test can send text that
// does not parse); plain-text events get the text; payload-less events null.
export function wirePayload(event, payload) {
  const shape = EVENT_PAYLOADS[event];
  if (shape === undefined) throw new Error('unknown native event ' + event);
  if (shape === 'none') return null;
  if (shape === 'text') return payload === undefined || payload === null ? '' : String(payload);
  if (shape === 'json') return typeof payload === 'string' ? payload : JSON.stringify(payload);
  return payload;
}

export function userLoginData(fields = {}) {
  return {
    account: 'player01',
    alias: '',
    is_cert: '1',
    type: '1',
    mobile: '',
    bind_phone: '',
    birth_date: '1990-01-01',
    is_adult: 1,
    online_time: 0,
    token: 'tok-0123456789abcdef',
    age: 35,
    left_play_time: 0,
    new_game_user: 0,
    new_game_user_regtime: 0,
    is_bind_mobile: 0,
    ...fields,
  };
}

export function userData(fields = {}) {
  return { user_name: 'player01', user_token: '0123456789abcdef0123456789abcdef', format: 'm', ...fields };
}

export function appUpdateInfo(fields = {}) {
  return {
    total_size: 0,
    update_state: 0,
    game: 'Tessarine',
    version: { main: 1, sub: 0, res_version: 0 },
    state: 0,
    ...fields,
  };
}

export function downloadProgress(fields = {}) {
  const p = { limit_kbps: 0, total_size: 0, downloaded: 0, speed_kbs: 0, complete: false, ...fields };
  return { limit_kbps: p.limit_kbps, total_size: p.total_size, downloaded: p.downloaded, speed_kbs: p.speed_kbs, complete: p.complete };
}

export function gameUpdateState({ state = 1, pid = 4242, name = 'Tessarine', games, launch_mode = 1 } = {}) {
  return {
    state,
    pid,
    name,
    launch_state: { launch_mode, games: games === undefined ? [{ pid, name }] : games },
  };
}

export function qrData(fields = {}) {
  return { base64_qr: 'iVBORw0KGgo=', code: 'qr-code-1', ...fields };
}

export function qrDataStatus(status, user_info = null) {
  return { status, user_info };
}

export function downloadErrors(failed_count) {
  return { failed_count };
}

// The answer of get_update_records: each record the JSON text of its event's
// payload, or null.
export function updateRecords(fields = {}) {
  return {
    update_info: null,
    progress: null,
    paused: false,
    download_errors: null,
    retries_stopped: null,
    check_failed: null,
    ...fields,
  };
}

// The release record that the self-update module's check answers.
export function release(fields = {}) {
  return {
    rid: 7,
    currentVersion: APP_VERSION,
    version: '1.3.0',
    date: '2026-12-01T08:00:00Z',
    body: '修复了若干问题',
    rawJson: {},
    ...fields,
  };
}

// The self-update download's channel messages.
export const downloadEvents = {
  started: (contentLength) => ({ event: 'Started', data: contentLength === undefined ? {} : { contentLength } }),
  progress: (chunkLength) => ({ event: 'Progress', data: { chunkLength } }),
  finished: () => ({ event: 'Finished' }),
};
