// The download strip along the bottom of the window: progress label, progress
// bar and the pause button. This module also receives the core's five update
// events, parses each once and passes the records on to the page's event bus.
// The events that come before initDownload has run are held and handled, in
// order, right after it, so that no module's start undoes what they showed.
// Once it listens the module asks the core for what those events would send
// now (get_update_records): a page loaded again during a download shows it.
// After a run in which files failed the strip stays, with its bar as it was,
// but its label tells of the failure and the pause button is gone: nothing
// runs until the retry sends progress again. A check that fails then (the
// page's event CHECK_FAILED) puts its own failure in that label, until a check
// answers (CHECK_ANSWERED, or a new update record); the retry beside it stays,
// as it compares again. While a run's progress shows the strip stays as it is;
// when no progress comes for a few seconds, its label shows the stall.
import { eventManager, EVENT_TYPES, LauncherState } from './launcher_state.js';
import { log, error, errorText, invoke, listen, show_element, hide_element, formatBytes, set_download_state } from './common.js';

const KB = 1024;
const MB = 1048576;

// The last progress record received, or null.
let downloader = null;
// The page's own pause state; changed only by the pause button.
let isDownloadPaused = false;
// True from a report of failed files until the next progress record.
let downloadFailed = false;
// The label's text after that report, shown again when a check failure over it goes.
let downloadFailureText = '';
// True while the label shows a failed check over that report.
let checkFailed = false;
// True once the player has pressed the pause button in this page's life: from
// then on the page's pause state is the player's, not the core's record.
let pauseChosen = false;
// The last payload text of each native event, to know a record already applied.
const lastPayload = new Map();

// The core sends progress as bytes arrive, so a run that receives nothing
// sends nothing. After STALL_MS without a record, while the run goes on and
// is not paused, the label shows the stall: speed 0 and an unknown time left.
const STALL_MS = 3000;
let lastProgressAt = 0;
let stallTimer = null;

let strip = null;
let label = null;
let bar = null;

const byId = (id) => document.getElementById(id);

function payloadText(payload) {
  if (typeof payload === 'string') return payload;
  try {
    return JSON.stringify(payload);
  } catch (e) {
    return String(payload);
  }
}

function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function isByteCount(value) {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0;
}

function lookUpElements() {
  strip = byId('downloadForm');
  label = byId('downloadContent');
  bar = byId('downloadProgress');
}

const pauseButton = () => byId('button-download-pause');

// The label shows, except while the player holds a running download paused.
function showLabelUnlessPaused() {
  if (isDownloadPaused && !downloadFailed) hide_element(label);
  else show_element(label);
}

function hideGameButtons() {
  hide_element(byId('button-launch'));
  hide_element(byId('button-update'));
}

// Speed text of a rate in bytes per second.
export function formatSpeed(bytesPerSecond) {
  const v = bytesPerSecond;
  if (typeof v !== 'number' || Number.isNaN(v) || v < 0) return '0 KB/s';
  if (v >= MB) return (v / MB).toFixed(2) + ' MB/s';
  if (v >= KB) return (v / KB).toFixed(2) + ' KB/s';
  return v.toFixed(2) + ' B/s';
}

// The label's text for a progress record that is not complete.
export function progressText(progress) {
  const total = progress.total_size;
  if (!(total > 0)) return '正在准备下载...';
  const done = progress.downloaded;
  const speed = progress.speed_kbs;
  const rate = typeof speed === 'number' ? speed * KB : NaN;
  let remaining = '未知';
  if (typeof speed === 'number' && speed > 0) {
    // Past the announced total nothing is left to wait for.
    const seconds = Math.max(0, Math.ceil((total - done) / (speed * KB)));
    remaining = '约' + seconds + '秒';
  }
  return (
    '正在下载.....' + formatSpeed(rate) + '  (' + formatBytes(done) + '/' + formatBytes(total) + ')  剩余时间:' + remaining
  );
}

// The bar's value (0 to 100) for a progress record.
export function progressValue(progress) {
  const total = progress.total_size;
  if (!(total > 0)) return 0;
  const value = (progress.downloaded / total) * 100;
  return Math.min(100, Math.max(0, value));
}

function running() {
  return !!downloader && downloader.complete !== true && !downloadFailed && !isDownloadPaused;
}

function showStall() {
  if (!running() || !label || performance.now() - lastProgressAt < STALL_MS) return;
  label.textContent = progressText({ ...downloader, speed_kbs: 0 });
}

function watchForStall() {
  lastProgressAt = performance.now();
  if (stallTimer === null) stallTimer = setInterval(showStall, 1000);
}

function stopStallWatch() {
  if (stallTimer !== null) clearInterval(stallTimer);
  stallTimer = null;
}

function parseProgress(payload) {
  const record = JSON.parse(payload);
  if (!isRecord(record)) throw new Error('not a progress record');
  if (!isByteCount(record.total_size) || !isByteCount(record.downloaded)) {
    throw new Error('progress record without byte counts');
  }
  return record;
}

function onGameUpdateInfo(event) {
  let record;
  try {
    record = JSON.parse(event.payload);
    if (record !== null && !isRecord(record)) throw new Error('not an update record');
  } catch (e) {
    error('Failed to process download update: ' + errorText(e));
    return;
  }
  LauncherState.hasUpdate = !!record && record.update_state !== 0;
  // A new record: the check that made it answered.
  clearCheckFailure();
  // Nothing to fetch: the failed run that the strip tells of is over.
  if (!LauncherState.hasUpdate && downloadFailed) endFailure();
  eventManager.emit(EVENT_TYPES.UPDATE_INFO, record);
}

function endFailure() {
  downloadFailed = false;
  checkFailed = false;
  downloader = null;
  LauncherState.downloading = false;
  if (!strip) lookUpElements();
  hide_element(strip);
  show_element(pauseButton());
}

function onDownloadProgress(event) {
  const payload = event ? event.payload : undefined;
  try {
    const record = parseProgress(payload);
    downloader = record;
    LauncherState.hasUpdate = record.complete !== true;
    LauncherState.downloading = record.complete !== true;

    if (!strip || !label || !bar) {
      error('下载元素未初始化，尝试重新获取');
      lookUpElements();
      if (!strip || !label || !bar) {
        error('下载元素仍然未找到');
        return;
      }
    }

    if (downloadFailed) {
      // Progress again after failed files: the run goes on (the retry).
      downloadFailed = false;
      checkFailed = false;
      show_element(pauseButton());
    }

    if (record.complete === true) {
      stopStallWatch();
      hide_element(strip);
      label.textContent = '下载完成';
      eventManager.emit(EVENT_TYPES.DOWNLOAD_UPDATE, record);
      return;
    }

    show_element(strip);
    show_element(label);
    hideGameButtons();
    eventManager.emit(EVENT_TYPES.DOWNLOAD_UPDATE, record);

    bar.value = progressValue(record);
    label.textContent = progressText(record);
    watchForStall();

    showLabelUnlessPaused();
  } catch (e) {
    error('Failed to process download update: ' + errorText(e));
    error('Event payload: ' + payloadText(payload));
  }
}

// The strip after a run with failed files: it stays as shown and its bar
// keeps its value; the label gives the failure, paused or not, and the pause
// button goes, as no download runs.
function showFailure(text) {
  if (!label) lookUpElements();
  downloadFailed = true;
  downloadFailureText = text;
  checkFailed = false;
  stopStallWatch();
  hide_element(pauseButton());
  if (!label) return;
  label.textContent = text;
  show_element(label);
}

// A failed check in the label of a strip that reports failed files.
function showCheckFailure(_name, text) {
  if (!downloadFailed || !label || getComputedStyle(strip).display === 'none') return;
  checkFailed = true;
  label.textContent = '检查更新失败: ' + text;
}

// A check answered: the report of the failed files shows again.
function clearCheckFailure() {
  if (!checkFailed) return;
  checkFailed = false;
  if (label) label.textContent = downloadFailureText;
}

function onDownloadErrors(event) {
  let record;
  try {
    record = JSON.parse(event.payload);
    if (!isRecord(record)) throw new Error('not a download errors record');
  } catch (e) {
    error('Failed to process download errors: ' + errorText(e));
    return;
  }
  const text =
    typeof record.error === 'string' ? '下载失败: ' + record.error : '下载失败: 共 ' + record.failed_count + ' 个文件下载失败';
  log(text);
  LauncherState.downloading = false;
  showFailure(text);
  eventManager.emit(EVENT_TYPES.DOWNLOAD_ERRORS, record);
}

function onGameCheckFailed(event) {
  let text;
  try {
    const record = JSON.parse(event.payload);
    if (!isRecord(record) || typeof record.error !== 'string') throw new Error('not a check failure record');
    text = record.error;
  } catch (e) {
    error('Failed to process check failure: ' + errorText(e));
    return;
  }
  error('检查更新失败: ' + text);
  eventManager.emit(EVENT_TYPES.CHECK_FAILED, text);
}

// The core's automatic retries of the failed download have stopped: no
// further run comes until the player asks for one.
function onRetriesStopped(event) {
  let record;
  try {
    record = JSON.parse(event.payload);
    if (!isRecord(record)) throw new Error('not a retries record');
  } catch (e) {
    error('Failed to process stopped retries: ' + errorText(e));
    return;
  }
  log('自动重试已停止: 连续 ' + record.failed_runs + ' 次下载失败');
  eventManager.emit(EVENT_TYPES.RETRIES_STOPPED, record);
}

// Click handler of the pause button.
export function pauseDownload() {
  pauseChosen = true;
  isDownloadPaused = !isDownloadPaused;
  const button = byId('button-download-pause');
  if (isDownloadPaused) {
    if (button) button.textContent = '继续';
    set_download_state(1);
  } else {
    if (button) button.textContent = '暂停';
    set_download_state(0);
    // Bytes may take their time to come again after a pause.
    lastProgressAt = performance.now();
  }
  showLabelUnlessPaused();
  if (downloader && downloader.complete !== true) hideGameButtons();
}

// The pause state the core holds (a page loaded again takes it over), unless
// the player has already chosen one here.
function applyPaused(paused) {
  if (pauseChosen || paused !== true || isDownloadPaused) return;
  isDownloadPaused = true;
  const button = pauseButton();
  if (button) button.textContent = '继续';
  showLabelUnlessPaused();
}

export function initDownload() {
  try {
    lookUpElements();
    eventManager.on(EVENT_TYPES.CHECK_FAILED, showCheckFailure);
    eventManager.on(EVENT_TYPES.CHECK_ANSWERED, clearCheckFailure);
    hide_element(strip);
    hide_element(label);
    hide_element(byId('bottom-container'));
    const button = pauseButton();
    if (button) {
      button.textContent = isDownloadPaused ? '继续' : '暂停';
      button.onclick = pauseDownload;
    }
  } finally {
    started = true;
    while (held.length) {
      const [name, handler, event] = held.shift();
      runHandler(name, handler, event);
    }
  }
}

// ---------------------------------------------------------------------------
// Native events, held until initDownload has run
// ---------------------------------------------------------------------------
let started = false;
const held = [];

function runHandler(name, handler, event) {
  try {
    handler(event);
  } catch (e) {
    error('Error in ' + name + ' handler: ' + errorText(e));
  }
}

function deliverNative(name, handler, event) {
  if (!started) held.push([name, handler, event]);
  else runHandler(name, handler, event);
}

// The payload is taken as held when its handler runs, in the events' order.
function listenNative(name, handler) {
  const handle = (event) => {
    if (event) lastPayload.set(name, event.payload);
    handler(event);
  };
  listen(name, (event) => deliverNative(name, handle, event));
}

listenNative('on_game_update_info', onGameUpdateInfo);
listenNative('update_downloader', onDownloadProgress);
listenNative('download_errors', onDownloadErrors);
listenNative('game_check_failed', onGameCheckFailed);
listenNative('download_retries_stopped', onRetriesStopped);

// The answer of get_update_records in the order the events would have come.
// From the first record the page does not hold yet on, each is handled as its
// event (what a record does depends on those before it: the progress on the
// update it fetches), and the core's pause state before the progress.
const RECORDS = Object.freeze([
  ['update_info', 'on_game_update_info', onGameUpdateInfo],
  ['progress', 'update_downloader', onDownloadProgress],
  ['download_errors', 'download_errors', onDownloadErrors],
  ['retries_stopped', 'download_retries_stopped', onRetriesStopped],
  ['check_failed', 'game_check_failed', onGameCheckFailed],
]);

function applyUpdateRecords(answer) {
  if (!isRecord(answer)) {
    error('get_update_records: not a records object');
    return;
  }
  let behind = false;
  for (const [key, name, handler] of RECORDS) {
    if (key === 'progress') applyPaused(answer.paused);
    const payload = answer[key];
    if (typeof payload !== 'string') continue;
    behind = behind || lastPayload.get(name) !== payload;
    if (!behind) continue;
    lastPayload.set(name, payload);
    runHandler(name, handler, { event: name, payload });
  }
  // A page that starts during a download says what it shows of it, and how
  // long after its own start.
  if (downloader && downloader.complete !== true && stripShown()) {
    log(
      '下载状态已恢复 (页面载入后 ' + Math.round(performance.now()) + ' ms): ' + label.textContent +
        (isDownloadPaused ? ' (已暂停)' : '')
    );
  }
}

function stripShown() {
  const shown = (element) => !!element && getComputedStyle(element).display !== 'none';
  return shown(strip) && shown(byId('bottom-container'));
}

// The events may have come before the page listened, or before it was loaded
// again; the answer comes in its place among them.
invoke('get_update_records').then(
  (answer) => deliverNative('get_update_records', applyUpdateRecords, answer),
  (e) => error('get_update_records: ' + errorText(e))
);
