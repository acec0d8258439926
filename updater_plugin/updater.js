// Page side of the launcher's self-update plug-in ("updater"):
//   __LAUNCHER__.updater.check(options) -> Promise of an Update, or null when no newer release exists
//   update.download(onEvent, options)  -> Promise; onEvent gets {event: "Started"|"Progress"|"Finished", data}
//   update.install()                    -> Promise; the launcher ends
//   update.downloadAndInstall(onEvent, options)
(function () {
  'use strict';
  const L = window.__LAUNCHER__;
  if (!L) return;

  class Update {
    constructor(metadata) {
      this.rid = metadata.rid;
      this.available = true;
      this.currentVersion = metadata.currentVersion;
      this.version = metadata.version;
      this.date = metadata.date;
      this.body = metadata.body;
      this.rawJson = metadata.rawJson;
      this.downloadedBytes = undefined;
    }

    async download(onEvent, options) {
      const channel = new L.Channel();
      if (onEvent) channel.onmessage = onEvent;
      const args = Object.assign({}, options || {}, { rid: this.rid, onEvent: channel });
      const bytesRid = await L.invoke('plugin:updater|download', args);
      this.downloadedBytes = bytesRid;
    }

    async install() {
      if (this.downloadedBytes === undefined) throw 'Update.install called before Update.download';
      await L.invoke('plugin:updater|install', { updateRid: this.rid, bytesRid: this.downloadedBytes });
      this.downloadedBytes = undefined;
    }

    async downloadAndInstall(onEvent, options) {
      const channel = new L.Channel();
      if (onEvent) channel.onmessage = onEvent;
      const args = Object.assign({}, options || {}, { rid: this.rid, onEvent: channel });
      await L.invoke('plugin:updater|download_and_install', args);
    }

    async close() {
      await L.invoke('plugin:resources|close', { rid: this.rid });
    }
  }

  async function check(options) {
    const metadata = await L.invoke('plugin:updater|check', Object.assign({}, options || {}));
    return metadata ? new Update(metadata) : null;
  }

  Object.defineProperty(L, 'updater', { value: Object.freeze({ check: check, Update: Update }), enumerable: false });
})();
