// Page side of the launcher's "app" plug-in.
(function () {
  'use strict';
  const L = window.__LAUNCHER__;
  if (!L) return;
  const app = {
    getName: async function () {
      return L.invoke('plugin:app|name');
    },
    getShellVersion: async function () {
      return L.invoke('plugin:app|shell_version');
    },
    getVersion: async function () {
      return L.invoke('plugin:app|version');
    },
    hide: async function () {
      return L.invoke('plugin:app|hide');
    },
    show: async function () {
      return L.invoke('plugin:app|show');
    },
  };
  try {
    Object.defineProperty(L, 'app', { value: app, writable: false, enumerable: false, configurable: false });
  } catch (_) {
    // A member that cannot be redefined stays as it is.
  }
})();
