// Page side of the "log" plug-in.
(function () {
  'use strict';
  const L = window.__LAUNCHER__;
  if (!L) return;
  function at(level) {
    return function (message) {
      return L.invoke('plugin:log|log', { level: level, message: String(message) });
    };
  }
  const api = { trace: at(5), debug: at(4), info: at(3), warn: at(2), error: at(1) };
  Object.defineProperty(L, 'log', { value: Object.freeze(api), enumerable: false });
})();
