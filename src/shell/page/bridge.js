// window.__JUV__, the page's side of the bridge: invoke(cmd, args) -> Promise of the result
// (or the rejection text), on(event, handler) -> unsubscribe, and deliver(event, payload),
// which the host calls to hand an event to the listeners registered with on().
(function () {
  if (window.__JUV__) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.juv;
  var listeners = new Map();
  function text(e) {
    if (e && typeof e === 'object' && 'message' in e) return String(e.message);
    return String(e);
  }
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!channel) { reject('Not running in the desktop shell'); return; }
      var pending;
      try {
        pending = channel.postMessage({ cmd: cmd, args: args === undefined ? null : args });
      } catch (e) {
        reject(text(e));
        return;
      }
      // The host answers with the result's JSON text, which keeps the key order it was built in.
      Promise.resolve(pending).then(function (v) {
        try { resolve(typeof v === 'string' ? JSON.parse(v) : null); } catch (e) { reject(text(e)); }
      }, function (e) { reject(text(e)); });
    });
  }
  function on(event, handler) {
    var set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    var entry = function (e) { handler(e); };
    set.add(entry);
    return function () {
      set.delete(entry);
      if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
    };
  }
  function deliver(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (h) {
      try { h({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__JUV__', {
    value: Object.freeze({ invoke: invoke, on: on, deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });
})();
