// The launcher's update of itself, run once per page life: the window title,
// the release check and, when a newer launcher is published, the notice, the
// download (progress only in the log), the restart notice and the install.
import { log, error, errorText, invoke, getLauncherVersion, set_cache } from './common.js';
import { show } from './dialog.js';

let isUpdating = false;

function text(value, absent) {
  return value === undefined || value === null || value === '' ? absent : String(value);
}

export async function CheckPatchInfo() {
  try {
    await invoke('query_launcher_patch');
  } catch (e) {
    error('fail to check patch ' + errorText(e));
  }
}

export async function StartDownload(update) {
  log('开始下载');
  let received = 0;
  let length = 0;
  await update.download((event) => {
    const data = (event && event.data) || {};
    switch (event && event.event) {
      case 'Started':
        if (typeof data.contentLength === 'number') length = data.contentLength;
        log('开始下载，文件大小：' + length + ' 字节');
        break;
      case 'Progress':
        if (typeof data.chunkLength === 'number') received += data.chunkLength;
        log('已下载：' + received + ' / ' + length);
        break;
      case 'Finished':
        log('下载完成');
        break;
      default:
        break;
    }
  });
}

export async function StartInstall(update) {
  show({
    mode: 'ok',
    showClose: false,
    mandatory: true,
    title: '温馨提示',
    message: '立即重启并安装更新',
    okText: '确定',
    onOk: () => {
      update.install().catch((e) => error('安装更新失败: ' + errorText(e)));
    },
  });
}

async function downloadThenInstall(update) {
  try {
    await StartDownload(update);
  } catch (e) {
    error('下载更新失败: ' + errorText(e));
    return;
  }
  await StartInstall(update);
}

export async function fetchVersion() {
  log('fetchVersion');
  if (isUpdating) {
    log('当前正在检查app更新,跳过此次更新');
    return;
  }
  let version;
  try {
    version = await getLauncherVersion();
  } catch (e) {
    error('fail to get launcher version ' + errorText(e));
    return;
  }
  try {
    await invoke('set_launcher_title', { title: 'Tessarine启动器 v' + version });
  } catch (e) {
    error('fail to set title ' + errorText(e));
  }
  log('自检开始...当前版本号 ' + version);
  isUpdating = true;
  try {
    const update = await window.__LAUNCHER__.updater.check();
    if (update) {
      const notes = text(update.body, '无');
      log('发现新版本 ' + update.version + '，发布日期：' + text(update.date, '未知') + '，更新内容：' + notes);
      show({
        mode: 'ok',
        showClose: false,
        mandatory: true,
        title: '更新提示',
        message: '更新说明：\r\n' + notes,
        okText: '确定',
        onOk: () => downloadThenInstall(update),
      });
    } else {
      await set_cache('LauncherVersion', String(version), '');
      log('自检无更新');
    }
  } catch (e) {
    error('自检失败: ' + errorText(e));
  }
  isUpdating = false;
}
