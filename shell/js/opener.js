// Page side of the "opener" plug-in: openUrl/openPath, and links that leave the
// page (target "_blank", or any link with Ctrl or Shift held) open in the
// system's handler instead of the web view.
(function () {
  'use strict';
  const L = window.__LAUNCHER__;
  if (!L) return;
  const api = {
    openUrl: function (url, openWith) {
      return L.invoke('plugin:opener|open_url', openWith === undefined ? { url: url } : { url: url, with: openWith });
    },
    openPath: function (path, openWith) {
      return L.invoke('plugin:opener|open_path', openWith === undefined ? { path: path } : { path: path, with: openWith });
    },
  };
  Object.defineProperty(L, 'opener', { value: Object.freeze(api), enumerable: false });

  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(a.href);
    } catch (_) {
      return;
    }
    if (url.origin === window.location.origin || schemes.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    api.openUrl(url.toString()).catch(function () {});
  });
})();
