// The utilities the launch controls and the download strip use.
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}
export function invoke(cmd, args) {
  return window.__LAUNCHER__.invoke(cmd, args === undefined ? {} : args);
}
export function listen(event, handler) {
  return window.__LAUNCHER__.listen(event, handler).catch(() => {});
}
export function log(text) {
  invoke('log_message', { msg: String(text), level: 'info' }).catch(() => {});
}
export function error(text) {
  invoke('log_message', { msg: String(text), level: 'error' }).catch(() => {});
}
export function enable_btn(el) {
  if (!el) return;
  el.removeAttribute('disabled');
  el.classList.remove('disabled');
  Object.assign(el.style, { cursor: 'pointer', pointerEvents: 'auto', opacity: '1' });
}
export function disable_btn(el) {
  if (!el) return;
  el.setAttribute('disabled', 'true');
  el.classList.add('disabled');
  Object.assign(el.style, { cursor: 'not-allowed', pointerEvents: 'none', opacity: '0.5' });
}
export function show_element(el) {
  if (el) el.style.display = 'block';
}
export function hide_element(el) {
  if (el) el.style.display = 'none';
}
export function formatBytes(bytes) {
  if (bytes === 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  const i = Math.floor(Math.log(bytes) / Math.log(1024));
  return parseFloat((bytes / Math.pow(1024, i)).toFixed(2)) + ' ' + units[i];
}
export async function start_update_app() {
  try {
    await invoke('start_update_app', { game: '' });
  } catch (e) {
    error('fail to start update ' + errorText(e));
  }
}
export async function start_check_app() {
  try {
    return JSON.parse(await invoke('start_check_app'));
  } catch (e) {
    error('fail to check app ' + errorText(e));
    return null;
  }
}
export async function set_download_state(state) {
  try {
    await invoke('set_download_state', { state });
  } catch (e) {
    error('fail to set_download_state ' + errorText(e));
  }
}
