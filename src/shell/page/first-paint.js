// Two reports to the host (handler "juvPainted"), each two animation frames after its screen
// is on the page, that is once it is on the display: the start-up screen of index.html
// ("splash", as soon as the document is parsed) and the interface's own first screen
// ("frame", on its "juv:first-screen" event, whose detail says which screen: "app" for the
// signed-in frame, "signin" for the sign-in screen, ...). Times are milliseconds from the start
// of the page's navigation.
(function () {
  var channel = /** @type {HostMessageHandler} */ (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.juvPainted);
  if (!channel) return;
  function report(screen, shown) {
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        try { channel.postMessage({ screen: screen, at: Math.round(performance.now()), shown: shown }); } catch (e) {}
      });
    });
  }
  if (document.readyState === 'loading')
    document.addEventListener('DOMContentLoaded', function () { report('splash'); }, { once: true });
  else report('splash');
  window.addEventListener('juv:first-screen', function (e) {
    report('frame', /** @type {CustomEvent} */ (e).detail);
  }, { once: true });
})();
