// Window-level click handler: Ctrl/Shift-clicks (or target="_blank") on web, mail and
// telephone links open through the opener facility.
(function () {
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = /** @type {any[]} */ (e.composedPath ? e.composedPath() : []);
    var a = /** @type {HTMLAnchorElement | null} */ (null);
    for (var i = 0; i < path.length; i++) {
      if (path[i] && path[i].tagName && path[i].tagName.toUpperCase() === 'A') { a = path[i]; break; }
    }
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href); } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) === -1) return;
    e.preventDefault();
    window.__JUV__.invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) {
      console.error('Could not open link: ' + err);
    });
  });
})();
