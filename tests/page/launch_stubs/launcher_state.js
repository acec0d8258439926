// Event bus and shared page state.
import { error, errorText } from './common.js';

export const EVENT_TYPES = Object.freeze({
  CHECK_UPDATE: 'check_update',
  READY: 'ready',
  LOGIN: 'login',
  LOGOUT: 'logout',
  LAUNCH_UPDATE: 'launch_update',
  DOWNLOAD_UPDATE: 'download_update',
  UPDATE_INFO: 'update_info',
  DOWNLOAD_ERRORS: 'download_errors',
});

const handlers = new Map();
export const eventManager = {
  on(name, fn) {
    if (!name || typeof fn !== 'function') return () => {};
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name).add(fn);
    return () => eventManager.off(name, fn);
  },
  off(name, fn) {
    const set = handlers.get(name);
    if (!set) return;
    set.delete(fn);
    if (set.size === 0) handlers.delete(name);
  },
  emit(name, data) {
    for (const fn of Array.from(handlers.get(name) || [])) {
      try {
        fn(name, data);
      } catch (e) {
        error('Error in event handler for ' + name + ': ' + errorText(e));
      }
    }
  },
};

export const LauncherState = {
  isReady: false,
  hasUpdate: true,
  loginState: false,
  launchState: null,
  isRunning() {
    const s = this.launchState;
    return !!s && s.launch_mode !== 0 && Array.isArray(s.games) && s.games.length > 0;
  },
};
