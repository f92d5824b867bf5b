#include "shell/scripts.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace juv::shell::scripts {

std::string bridge() {
  return R"JS((function () {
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
)JS";
}

std::string settings_from_env() {
  static constexpr std::pair<const char*, const char*> kVars[] = {
      {"JUV_API_BASE_URL", "apiBaseUrl"},
      {"JUV_SUPABASE_URL", "supabaseUrl"},
      {"JUV_SUPABASE_ANON_KEY", "supabaseAnonKey"},
  };
  nlohmann::json settings = nlohmann::json::object();
  for (const auto& [var, key] : kVars)
    if (const char* v = std::getenv(var)) settings[key] = v;
  if (settings.empty()) return "";
  // ASCII-only JSON: any byte of the variables stays inside the string literal.
  return "globalThis.__JUV_SETTINGS__ = Object.assign({}, globalThis.__JUV_SETTINGS__ || {}, " +
         settings.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");\n";
}

std::string console_forwarder() {
  return R"JS((function () {
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.juvConsole;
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
)JS";
}

std::string first_paint() {
  // Two reports, each two animation frames after its screen is on the page, that is once it
  // is on the display: the start-up screen of index.html ("splash", as soon as the document
  // is parsed) and the interface's own first screen ("frame", on its "juv:first-screen"
  // event). Times are milliseconds from the start of the page's navigation.
  return R"JS((function () {
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.juvPainted;
  if (!channel) return;
  function report(screen) {
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        try { channel.postMessage({ screen: screen, at: Math.round(performance.now()) }); } catch (e) {}
      });
    });
  }
  if (document.readyState === 'loading')
    document.addEventListener('DOMContentLoaded', function () { report('splash'); }, { once: true });
  else report('splash');
  window.addEventListener('juv:first-screen', function () { report('frame'); }, { once: true });
})();
)JS";
}

std::string shell_links() {
  return R"JS((function () {
  function attach() {
    if (!document.body) return;
    document.body.addEventListener('click', function (e) {
      var el = e.target;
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
)JS";
}

std::string opener_links() {
  return R"JS((function () {
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var a = null;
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
)JS";
}

}  // namespace juv::shell::scripts
