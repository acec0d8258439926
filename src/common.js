// Utilities shared by every module of the page: the launcher's log, the
// settings cache, element helpers, the size text and thin command wrappers.
// The page reaches native code only through window.__LAUNCHER__.

function bridge() {
  const launcher = window.__LAUNCHER__;
  if (!launcher) throw 'launcher bridge is not available';
  return launcher;
}

// The text of a failure: a rejection of a command is its plain error text;
// anything else (an exception of the page itself) is described by its message.
export function errorText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure.message === 'string') return failure.message;
  if (failure === undefined) return 'undefined';
  try {
    const json = JSON.stringify(failure);
    return json === undefined ? String(failure) : json;
  } catch (_) {
    return String(failure);
  }
}

// invoke(cmd, args): the command's answer, or a rejection with its error text.
export function invoke(cmd, args) {
  try {
    return bridge().invoke(cmd, args === undefined ? {} : args);
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

// listen(event, handler): registers a native event handler for the page's life.
// The handler gets the event record {event, id, payload}.
export function listen(event, handler) {
  let registration;
  try {
    registration = bridge().listen(event, handler);
  } catch (e) {
    registration = Promise.reject(errorText(e));
  }
  return registration.catch((e) => {
    error('fail to listen ' + event + ': ' + errorText(e));
  });
}

function writeLog(text, level) {
  invoke('log_message', { msg: String(text), level }).catch(() => {});
}

export function log(text) {
  writeLog(text, 'info');
}

export function error(text) {
  writeLog(text, 'error');
}

export function enable_btn(element) {
  if (!element) return;
  element.removeAttribute('disabled');
  element.classList.remove('disabled');
  element.style.cursor = 'pointer';
  element.style.pointerEvents = 'auto';
  element.style.opacity = '1';
}

export function disable_btn(element) {
  if (!element) return;
  element.setAttribute('disabled', 'true');
  element.classList.add('disabled');
  element.style.cursor = 'not-allowed';
  element.style.pointerEvents = 'none';
  element.style.opacity = '0.5';
}

export function show_element(element) {
  if (!element) return;
  element.style.display = 'block';
}

export function hide_element(element) {
  if (!element) return;
  element.style.display = 'none';
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB'];

// 0 -> "0 B", 1536 -> "1.5 KB", 5.5e9 -> "5.12 GB"; sizes of 1024 GB and more stay in GB.
export function formatBytes(bytes) {
  const count = Number(bytes);
  if (!Number.isFinite(count) || count <= 0) return '0 B';
  let unit = 0;
  while (unit < SIZE_UNITS.length - 1 && count >= Math.pow(1024, unit + 1)) unit++;
  const value = Math.round((count / Math.pow(1024, unit)) * 100) / 100;
  return String(value) + ' ' + SIZE_UNITS[unit];
}

export async function getLauncherVersion() {
  return bridge().app.getVersion();
}

export async function force_exit_games() {
  try {
    await invoke('kill_game_if_exist');
  } catch (e) {
    error('exit game error: ' + errorText(e));
  }
}

function checkKey(key) {
  if (typeof key !== 'string' || key.length < 2) throw 'key必须为至少2个字符的字符串';
}

// Reads a settings value; format "-s" reads the protected store. Answers the
// stored text, else the default when one is given and not empty, else "".
export async function get_cache(key, format, defaultValue) {
  try {
    checkKey(key);
    let answer = await invoke('cache_command', { cmd: 'get', key, format: format || '', value: '' });
    if (typeof answer !== 'string') answer = JSON.stringify(answer) ?? '';
    if (answer !== '') return answer;
    if (defaultValue !== undefined && defaultValue !== null && String(defaultValue) !== '') return String(defaultValue);
    return '';
  } catch (e) {
    error('Failed to get cache ' + key + ': ' + errorText(e));
    return '';
  }
}

// Writes a settings value; an empty value removes the key.
export async function set_cache(key, value, format) {
  try {
    checkKey(key);
    if (typeof value !== 'string') throw 'value必须为字符串';
    await invoke('cache_command', { cmd: 'set', key, format: format || '', value });
  } catch (e) {
    error('Failed to set cache ' + key + ': ' + errorText(e));
  }
}

export async function get_cache_int(key, format, defaultValue) {
  try {
    const text = await get_cache(key, format);
    const parsed = parseInt(text, 10);
    if (!Number.isNaN(parsed)) return parsed;
    const fallback = Number(defaultValue);
    return Number.isFinite(fallback) ? fallback | 0 : 0;
  } catch (e) {
    error('Failed to get int cache ' + key + ': ' + errorText(e));
    return 0;
  }
}

export async function set_cache_int(key, value, format) {
  try {
    if (!Number.isInteger(value)) throw 'value必须为整数';
    await set_cache(key, String(value), format);
  } catch (e) {
    error('Failed to set int cache ' + key + ': ' + errorText(e));
  }
}

export async function start_update_app(_game) {
  try {
    await invoke('start_update_app', { game: '' });
  } catch (e) {
    error('fail to start update ' + errorText(e));
  }
}

// Checks the game against the game file server; answers the AppUpdateInfo
// record. A failed check is logged and rejects with its error text.
export async function start_check_app() {
  try {
    const answer = await invoke('start_check_app');
    const record = typeof answer === 'string' ? JSON.parse(answer) : answer;
    if (record === null || typeof record !== 'object' || Array.isArray(record)) throw 'not an update record';
    return record;
  } catch (e) {
    error('fail to check app ' + errorText(e));
    throw errorText(e);
  }
}

export async function set_download_state(state) {
  try {
    await invoke('set_download_state', { state });
  } catch (e) {
    error('fail to set_download_state ' + errorText(e));
  }
}

export async function open_url(address) {
  try {
    await invoke('open_url', { url: address });
    log('URL opened successfully');
  } catch (e) {
    error('Failed to open URL:' + errorText(e));
  }
}
