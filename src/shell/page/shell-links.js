// Body-level click handler: target="_blank" web, mail and telephone links open through the
// shell facility.
(function () {
  function attach() {
    if (!document.body) return;
    document.body.addEventListener('click', function (e) {
      var el = /** @type {any} */ (e.target);
      while (el && !(el.tagName && el.tagName.toUpperCase() === 'A')) el = el.parentElement;
      if (!el) return;
      var href = el.href;
      if (href && /^(https?:\/\/|mailto:|tel:)/.test(href) && el.target === '_blank') {
        e.preventDefault();
        window.__JUV__.invoke('plugin:shell|open', { path: href }).catch(function (err) {
          console.error('Could not open link: ' + err);
        });
      }
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', attach);
  else attach();
})();
