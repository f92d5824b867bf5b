/*
 * Registers the shell's bridge commands and the helpers behind them. The Facilities constructor
 * reads the installed context, takes a first deep link from argv, and adds the app, event,
 * deep-link, opener and process commands, plus shell open only when it is enabled. Later launches
 * pass their arguments to handle_args, which updates the current link and emits it through
 * post_to_main. Link opening passes an address check and then goes to the desktop's default
 * handler; reveal_item asks the file manager over D-Bus and falls back to opening the folder. Exit
 * and restart answer the page first, then call the supplied quit function.
 */
#include "shell/facilities.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <unistd.h>

#include <filesystem>

#include "common/log/log.hpp"
#include "shell/config.hpp"

namespace juv::shell {

using nlohmann::json;

namespace {
constexpr std::string_view kTarget = "juv_desktop_lib::shell";

using bridge::Args;
using bridge::Json;
using bridge::Reply;

// ASCII-only lowering, so scheme comparison does not depend on the locale.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}
}  // namespace

void post_to_main(std::function<void()> work) {
  // GLib carries only a pointer, so the closure is boxed on the heap; the destroy notify frees it
  // once the source is done.
  auto* boxed = new std::function<void()>(std::move(work));
  // A null context means the default main context; GLib runs the work at once when the caller
  // already owns it, otherwise on its next iteration.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string executable_path() {
  // Inside an AppImage the running image is a mounted copy, so the file named by APPIMAGE is the
  // one to re-run or register.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return appimage;
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path means failure; register_all refuses it.
  if (ec) return "";
  std::string s = p.string();
  // After an in-place update the old image is gone; the new file sits at the same path.
  constexpr std::string_view kDeleted = " (deleted)";
  // E.g. "/opt/app/juv (deleted)" becomes "/opt/app/juv"; a path that is only the suffix is kept
  // as is.
  if (s.size() > kDeleted.size() && s.compare(s.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    s.resize(s.size() - kDeleted.size());
  return s;
}

// ---- deep link ------------------------------------------------------------------------

namespace deep_link {

std::optional<std::string> accepted_url(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& schemes) {
  // Only [program, url] counts; any extra argument rejects the launch as a deep link.
  if (argv.size() != 2) return std::nullopt;
  const std::string& url = argv[1];
  if (!g_utf8_validate(url.data(), static_cast<gssize>(url.size()), nullptr)) return std::nullopt;
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return std::nullopt;
  char* scheme = g_uri_parse_scheme(url.c_str());
  if (!scheme) return std::nullopt;
  const std::string s = lower(scheme);
  g_free(scheme);
  for (const auto& allowed : schemes)
    if (lower(allowed) == s) return url;
  return std::nullopt;
}

std::string quote_exec_arg(const std::string& arg) {
  // Desktop-entry Exec quoting: reserved characters force double quotes, inside which ",
  // `, $ and \ are backslash-escaped; then the value itself escapes every backslash again.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument is quoted so it still counts as an argument.
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string inner;
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) inner += '\\';
    // '%' starts a field code in Exec, so a literal one is doubled.
    if (c == '%') {
      inner += "%%";
      continue;
    }
    inner += c;
  }
  if (quote) inner = "\"" + inner + "\"";
  std::string out;
  // Second pass doubles every backslash, e.g. "/a b/x$" becomes "/a b/x\$" in quotes, then "/a
  // b/x\\$".
  for (char c : inner) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<void> register_all(const std::string& exe) {
  const auto& cfg = context();
  if (exe.empty()) return fail("cannot determine the path of the running executable");
  // The same id names the file and the handler entries in mimeapps.list.
  const std::string id = cfg.identifier + ".desktop";
  const std::filesystem::path dir = std::filesystem::path(g_get_user_data_dir()) / "applications";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());

  std::string mime;
  for (const auto& s : cfg.schemes) mime += "x-scheme-handler/" + s + ";";
  // The %u field code hands the clicked URL over as one argument, giving the [program, url] shape
  // that accepted_url requires.
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + cfg.product_name +
                            "\nExec=" + quote_exec_arg(exe) + " %u\nTerminal=false\nMimeType=" + mime +
                            "\nCategories=Network;Chat;InstantMessaging;\nStartupNotify=true\n";
  const std::string file = (dir / id).string();
  GError* err = nullptr;
  if (!g_file_set_contents(file.c_str(), entry.c_str(), static_cast<gssize>(entry.size()), &err)) {
    std::string msg = err->message;
    g_error_free(err);
    return fail(msg);
  }

  // The desktop database is only a cache: refresh it in the background when the tool exists.
  if (char* tool = g_find_program_in_path("update-desktop-database")) {
    const std::string d = dir.string();
    char* argv[] = {tool, const_cast<char*>("-q"), const_cast<char*>(d.c_str()), nullptr};
    // Not waited on; its outcome does not affect the result.
    g_spawn_async(nullptr, argv, nullptr,
                  GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, nullptr,
                  nullptr);
    g_free(tool);
  }

  // Default handler for each scheme, in the user's mimeapps.list.
  const std::filesystem::path conf = std::filesystem::path(g_get_user_config_dir());
  std::filesystem::create_directories(conf, ec);
  const std::string list = (conf / "mimeapps.list").string();
  GKeyFile* kf = g_key_file_new();
  // A missing or unreadable list is ignored and the scheme entries are written into an empty key
  // file; keeping comments and translations preserves the rest of a loaded file.
  g_key_file_load_from_file(kf, list.c_str(), GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                            nullptr);
  for (const auto& s : cfg.schemes) {
    const std::string type = "x-scheme-handler/" + s;
    g_key_file_set_string(kf, "Default Applications", type.c_str(), id.c_str());
    // The value is a list, hence the trailing ';'; it replaces any associations already listed for
    // that scheme.
    g_key_file_set_string(kf, "Added Associations", type.c_str(), (id + ";").c_str());
  }
  Result<void> result;
  if (!g_key_file_save_to_file(kf, list.c_str(), &err)) {
    result = fail(err->message);
    g_error_free(err);
  }
  g_key_file_free(kf);
  // Logged only when the save recorded no failure.
  if (result) log::info(kTarget, "Deep link schemes registered", {{"entry", file}});
  return result;
}

}  // namespace deep_link

// ---- address checks ---------------------------------------------------------------------

bool shell_open_allowed(const std::string& path) {
  const auto& cfg = context();
  // When disabled, every path is refused whatever the pattern says.
  if (!cfg.shell_open) return false;
  // GLib's matcher keeps its backtracking off the stack, so an address of any length is
  // checked safely; text that is not UTF-8 or a pattern that does not compile opens nothing.
  GError* err = nullptr;
  // Compiled afresh on every call from the current context.
  GRegex* pattern = g_regex_new(cfg.shell_open_pattern.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, &err);
  if (!pattern) {
    log::error(kTarget, "The shell open pattern does not compile", {{"err", err->message}});
    g_error_free(err);
    return false;
  }
  // A match anywhere in the path counts, so only anchors in the pattern confine it; a matching
  // error yields false.
  const bool matched = g_regex_match_full(pattern, path.c_str(), static_cast<gssize>(path.size()), 0,
                                          G_REGEX_MATCH_DEFAULT, nullptr, &err);
  g_clear_error(&err);
  g_regex_unref(pattern);
  return matched;
}

bool opener_url_allowed(const std::string& url) {
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
  for (const auto& pattern : context().opener_url_scope)
    if (g_pattern_match_simple(pattern.c_str(), url.c_str())) return true;
  return false;
}

// ---- commands ---------------------------------------------------------------------------

namespace {

void open_with_default_handler(const std::string& uri, const Reply& reply) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    // The call can fail without setting an error, hence the fallback message.
    std::string msg = err ? err->message : "cannot open " + uri;
    if (err) g_error_free(err);
    reply.reject(msg);
    return;
  }
  reply.resolve(nullptr);
}

void reveal_item(const std::string& path, Reply reply) {
  GFile* file = g_file_new_for_path(path.c_str());
  if (!g_file_query_exists(file, nullptr)) {
    g_object_unref(file);
    reply.reject("Path does not exist: " + path);
    return;
  }
  char* uri = g_file_get_uri(file);
  GFile* parent = g_file_get_parent(file);
  // A root path has no parent, so its own URI is opened instead.
  char* parent_uri = parent ? g_file_get_uri(parent) : g_strdup(uri);
  struct Ctx {
    Reply reply;
    std::string parent_uri;
  };
  // The context outlives this function while the D-Bus call is pending; each path that finishes
  // the reply deletes it exactly once.
  auto* ctx = new Ctx{std::move(reply), parent_uri};
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  auto fallback = [](Ctx* c) {
    // No file manager on the bus: open the containing folder instead.
    open_with_default_handler(c->parent_uri, c->reply);
    delete c;
  };
  if (!bus) {
    g_variant_builder_clear(&items);
    fallback(ctx);
  } else {
    // ShowItems takes the item URIs and an empty startup id; any failure, including no such
    // service or the 5 s timeout, falls back to opening the folder.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          GError* e = nullptr;
          GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
          if (v) {
            g_variant_unref(v);
            c->reply.resolve(nullptr);
            delete c;
            return;
          }
          g_error_free(e);
          open_with_default_handler(c->parent_uri, c->reply);
          delete c;
        },
        ctx);
    g_object_unref(bus);
  }
  (void)fallback;
  // The builder and the context hold their own copies, so the GLib strings can be freed before the
  // call completes.
  g_free(uri);
  g_free(parent_uri);
  if (parent) g_object_unref(parent);
  g_object_unref(file);
}

}  // namespace

Facilities::Facilities(bridge::Bridge& bridge, const std::vector<std::string>& argv, QuitFn quit) : bridge_(bridge) {
  const auto& cfg = context();
  // current_ stays null when the launch carried no accepted URL.
  if (auto url = deep_link::accepted_url(argv, cfg.schemes)) current_ = json::array({*url});

  // Application information.
  bridge.add("plugin:app|version", [](Args&) { return Result<Json>(context().version); });
  bridge.add("plugin:app|name", [](Args&) { return Result<Json>(context().product_name); });
  bridge.add("plugin:app|identifier", [](Args&) { return Result<Json>(context().identifier); });
  bridge.add("plugin:app|bundle_type", [](Args&) {
    const char* appimage = std::getenv("APPIMAGE");
    return Result<Json>(appimage && *appimage ? "AppImage" : "Deb");
  });
  bridge.add("plugin:app|app_version", [](Args&) { return Result<Json>(context().version); });
  // Accepted and answered with null; they keep no state.
  bridge.add("plugin:app|register_listener", [](Args&) { return Result<Json>(nullptr); });
  bridge.add("plugin:app|remove_listener", [](Args&) { return Result<Json>(nullptr); });

  // Events: listeners live in the page; the host only hands out ids and delivers.
  bridge.add("plugin:event|listen", [this](Args& a) -> Result<Json> {
    JUV_TRY(a.string("event"));
    return Json(next_listener_++);
  });
  bridge.add("plugin:event|unlisten", [](Args& a) -> Result<Json> {
    JUV_TRY(a.string("event"));
    return Json(nullptr);
  });
  // emit and emit_to share one handler: any target is ignored and the payload, or null, goes
  // through the bridge.
  auto emit = [this](Args& a) -> Result<Json> {
    JUV_TRY_ASSIGN(event, a.string("event"));
    const json* payload = a.optional("payload");
    bridge_.emit(event, payload ? *payload : json());
    return Json(nullptr);
  };
  bridge.add("plugin:event|emit", emit);
  bridge.add("plugin:event|emit_to", emit);

  // Deep link.
  bridge.add("plugin:deep-link|get_current", [this](Args&) { return Result<Json>(current_); });

  // Shell open: web, mail and telephone addresses only.
  if (cfg.shell_open) {
    bridge.add("plugin:shell|open", [](Args& a, Reply r) {
      auto path = a.string("path");
      if (!path) return r.reject(path.error());
      if (!shell_open_allowed(*path)) return r.reject("Not allowed to open path " + *path);
      open_with_default_handler(*path, r);
    });
  }

  // Opener.
  bridge.add("plugin:opener|open_url", [](Args& a, Reply r) {
    auto url = a.string("url");
    if (!url) return r.reject(url.error());
    if (!opener_url_allowed(*url)) return r.reject("Not allowed to open url " + *url);
    open_with_default_handler(*url, r);
  });
  bridge.add("plugin:opener|reveal_item_in_dir", [](Args& a, Reply r) {
    auto path = a.string("path");
    if (!path) return r.reject(path.error());
    // The reply is moved because it may be answered after this handler returns.
    reveal_item(*path, std::move(r));
  });

  // Process.
  bridge.add("plugin:process|exit", [quit](Args& a, Reply r) {
    int code = 0;
    // A missing or non-integer code exits with 0.
    if (const json* c = a.optional("code"); c && c->is_number_integer()) code = c->get<int>();
    // The page gets its answer before shutdown begins.
    r.resolve(nullptr);
    quit(code);
  });
  bridge.add("plugin:process|restart", [this, quit](Args&, Reply r) {
    // Set before quitting so run() sees it once the window is gone.
    restart_ = true;
    r.resolve(nullptr);
    quit(0);
  });
}

void Facilities::handle_args(const std::vector<std::string>& argv) {
  auto url = deep_link::accepted_url(argv, context().schemes);
  if (!url) return;
  // Updated at once, so get_current already returns the new URL before the event is delivered.
  current_ = json::array({*url});
  post_to_main([this, u = *url] {
    log::info(kTarget, "Deep link received");
    bridge_.emit("deep-link://new-url", json::array({u}));
  });
}

}  // namespace juv::shell
