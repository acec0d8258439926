import { listen } from './common.js';

function onGameUpdateInfo() {}

function onDownloadProgress() {}

function onDownloadErrors() {}

listen('on_game_update_info', onGameUpdateInfo);
listen('update_downloader', onDownloadProgress);
listen('download_errors', onDownloadErrors);

export function initDownload() {}
