// Start-up steps of the page, as far as the launch controls need them.
import { initLogin } from './login.js';
import { initLaunch } from './launch.js';
import { initDownload } from './download.js';
import { eventManager, EVENT_TYPES, LauncherState } from './launcher_state.js';
import { invoke, listen } from './common.js';

listen('send_app_ready', () => {
  LauncherState.isReady = true;
  eventManager.emit(EVENT_TYPES.READY);
});

await invoke('set_app_state', { state: 1 }).catch(() => {});
initLogin();
initLaunch();
initDownload();
