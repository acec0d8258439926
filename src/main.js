// A small start page that exercises the native bridge until the launcher's
// real page takes its place.
const L = window.__LAUNCHER__;

function show(id, text) {
  const el = document.getElementById(id);
  if (el) el.textContent = text;
}

async function start() {
  if (!L) {
    show('version', '没有原生接口');
    return;
  }
  L.listen('send_app_ready', () => show('app-ready', '已收到')).catch((e) => show('app-ready', '失败: ' + e));
  try {
    show('version', await L.app.getVersion());
  } catch (e) {
    show('version', '失败: ' + e);
  }
  try {
    await L.invoke('set_app_state', { state: 1 });
    show('app-state', '成功');
  } catch (e) {
    show('app-state', '失败: ' + e);
  }
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
