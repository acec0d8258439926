// The page's own event bus, the names of its events and the state record that
// every module shares. Page events never leave the page.
import { log, error, errorText } from './common.js';

export const EVENT_TYPES = Object.freeze({
  CHECK_UPDATE: 'check_update',
  READY: 'ready',
  LOGIN: 'login',
  LOGOUT: 'logout',
  LAUNCH_UPDATE: 'launch_update',
  DOWNLOAD_UPDATE: 'download_update',
  UPDATE_INFO: 'update_info',
  DOWNLOAD_ERRORS: 'download_errors',
  // A check failed (data: its error text) / a check answered.
  CHECK_FAILED: 'check_failed',
  CHECK_ANSWERED: 'check_answered',
  // The core's automatic retries of a failed download have stopped (data:
  // the record with failed_runs); the player's click asks again.
  RETRIES_STOPPED: 'retries_stopped',
});

export class EventManager {
  constructor() {
    // event name -> Set of handlers, in insertion order
    this.listeners = new Map();
  }

  // Adds a handler; answers a function that removes it again.
  on(name, handler) {
    if (typeof name !== 'string' || name === '' || typeof handler !== 'function') {
      error('Invalid event registration parameters');
      return () => {};
    }
    let handlers = this.listeners.get(name);
    if (!handlers) {
      handlers = new Set();
      this.listeners.set(name, handlers);
    }
    handlers.add(handler);
    return () => this.off(name, handler);
  }

  off(name, handler) {
    const handlers = this.listeners.get(name);
    if (!handlers) return;
    handlers.delete(handler);
    if (handlers.size === 0) this.listeners.delete(name);
  }

  // Calls every handler of the name at once, in insertion order, with (name, data).
  // A handler that throws is logged and the next one still runs; handlers that
  // go on asynchronously are not waited for.
  emit(name, data) {
    const handlers = this.listeners.get(name);
    if (!handlers) return;
    for (const handler of Array.from(handlers)) {
      try {
        handler(name, data);
      } catch (e) {
        error('Error in event handler for ' + name + ': ' + errorText(e));
      }
    }
  }

  clear(name) {
    if (name === undefined || name === null) {
      this.listeners.clear();
      log('All event listeners cleared');
      return;
    }
    this.listeners.delete(name);
  }
}

export const eventManager = new EventManager();

export const LauncherState = {
  isReady: false,
  hasUpdate: true,
  loginState: false,
  launchState: null,
  // True from a download run's first progress record until it ends (complete
  // or failed files).
  downloading: false,

  // True only while the last game state names a launch mode other than 0 and
  // at least one running game.
  isRunning() {
    const state = LauncherState.launchState;
    if (!state || typeof state !== 'object') return false;
    if (state.launch_mode === 0) return false;
    return Array.isArray(state.games) && state.games.length > 0;
  },
};
