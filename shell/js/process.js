// Page side of the "process" plug-in.
(function () {
  'use strict';
  const L = window.__LAUNCHER__;
  if (!L) return;
  const api = {
    exit: function (code) {
      return L.invoke('plugin:process|exit', { code: code === undefined ? 0 : code });
    },
    relaunch: function () {
      return L.invoke('plugin:process|restart', {});
    },
  };
  Object.defineProperty(L, 'process', { value: Object.freeze(api), enumerable: false });
})();
