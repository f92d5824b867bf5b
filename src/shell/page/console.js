// Forwards the page's console messages and uncaught errors to the host log (handler
// "juvConsole").
(function () {
  var channel = /** @type {HostMessageHandler} */ (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.juvConsole);
  if (!channel) return;
  function show(v) {
    if (typeof v === 'string') return v;
    if (v instanceof Error) return v.stack || String(v);
    try { return JSON.stringify(v); } catch (e) { return String(v); }
  }
  ['debug', 'log', 'info', 'warn', 'error'].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      try {
        channel.postMessage({ level: level, text: Array.prototype.map.call(arguments, show).join(' '),
                              url: String(location.href) });
      } catch (e) {}
      return original.apply(console, arguments);
    };
  });
  window.addEventListener('error', function (e) {
    try { channel.postMessage({ level: 'error', text: 'Uncaught ' + show(e.error || e.message),
                                url: String(e.filename || location.href) }); } catch (x) {}
  });
  window.addEventListener('unhandledrejection', function (e) {
    try { channel.postMessage({ level: 'error', text: 'Unhandled rejection ' + show(e.reason),
                                url: String(location.href) }); } catch (x) {}
  });
})();
