#include "shell/facilities.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>

#include "common/log/log.hpp"
#include "shell/config.hpp"
#include "shell/ipc.hpp"

namespace juv::shell {

using nlohmann::json;

namespace {
constexpr std::string_view kTarget = "juv_desktop_lib::shell";

std::string arg_string(const json& args, const char* key) {
  if (!args.contains(key)) throw std::runtime_error(std::string("missing required key ") + key);
  if (!args.at(key).is_string()) throw std::runtime_error(std::string("`") + key + "` must be a string");
  return args.at(key).get<std::string>();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}
}  // namespace

void post_to_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string executable_path() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return appimage;
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  std::string s = p.string();
  // After an in-place update the old image is gone; the new file sits at the same path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.size() > kDeleted.size() && s.compare(s.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    s.resize(s.size() - kDeleted.size());
  return s;
}

// ---- deep link ------------------------------------------------------------------------

namespace deep_link {
namespace {
std::mutex g_mutex;
json g_current;  // null or a list of URL texts
}  // namespace

std::optional<std::string> accepted_url(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& schemes) {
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

void init(const std::vector<std::string>& argv) {
  auto url = accepted_url(argv, context().schemes);
  std::lock_guard lock(g_mutex);
  g_current = url ? json::array({*url}) : json();
}

json current() {
  std::lock_guard lock(g_mutex);
  return g_current;
}

void handle_args(const std::vector<std::string>& argv) {
  auto url = accepted_url(argv, context().schemes);
  if (!url) return;
  {
    std::lock_guard lock(g_mutex);
    g_current = json::array({*url});
  }
  post_to_main([u = *url] {
    log::info(kTarget, "Deep link received");
    emit_event("deep-link://new-url", json::array({u}));
  });
}

std::string quote_exec_arg(const std::string& arg) {
  // Desktop-entry Exec quoting: reserved characters force double quotes, inside which ",
  // `, $ and \ are backslash-escaped; then the value itself escapes every backslash again.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string inner;
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) inner += '\\';
    if (c == '%') {
      inner += "%%";
      continue;
    }
    inner += c;
  }
  if (quote) inner = "\"" + inner + "\"";
  std::string out;
  for (char c : inner) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string register_all(const std::string& exe) {
  const auto& cfg = context();
  if (exe.empty()) return "cannot determine the path of the running executable";
  const std::string id = cfg.identifier + ".desktop";
  const std::filesystem::path dir = std::filesystem::path(g_get_user_data_dir()) / "applications";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot create " + dir.string() + ": " + ec.message();

  std::string mime;
  for (const auto& s : cfg.schemes) mime += "x-scheme-handler/" + s + ";";
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + cfg.product_name +
                            "\nExec=" + quote_exec_arg(exe) + " %u\nTerminal=false\nMimeType=" + mime +
                            "\nCategories=Network;Chat;InstantMessaging;\nStartupNotify=true\n";
  const std::string file = (dir / id).string();
  GError* err = nullptr;
  if (!g_file_set_contents(file.c_str(), entry.c_str(), static_cast<gssize>(entry.size()), &err)) {
    std::string msg = err->message;
    g_error_free(err);
    return msg;
  }

  // The desktop database is only a cache: refresh it in the background when the tool exists.
  if (char* tool = g_find_program_in_path("update-desktop-database")) {
    const std::string d = dir.string();
    char* argv[] = {tool, const_cast<char*>("-q"), const_cast<char*>(d.c_str()), nullptr};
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
  g_key_file_load_from_file(kf, list.c_str(), GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                            nullptr);
  for (const auto& s : cfg.schemes) {
    const std::string type = "x-scheme-handler/" + s;
    g_key_file_set_string(kf, "Default Applications", type.c_str(), id.c_str());
    g_key_file_set_string(kf, "Added Associations", type.c_str(), (id + ";").c_str());
  }
  std::string result;
  if (!g_key_file_save_to_file(kf, list.c_str(), &err)) {
    result = err->message;
    g_error_free(err);
  }
  g_key_file_free(kf);
  if (result.empty()) log::info(kTarget, "Deep link schemes registered", {{"entry", file}});
  return result;
}

}  // namespace deep_link

// ---- address checks ---------------------------------------------------------------------

bool shell_open_allowed(const std::string& path) {
  const auto& cfg = context();
  if (!cfg.shell_open) return false;
  try {
    return std::regex_search(path, std::regex(cfg.shell_open_pattern));
  } catch (const std::regex_error&) {
    return false;
  }
}

bool opener_url_allowed(const std::string& url) {
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
  for (const auto& pattern : context().opener_url_scope)
    if (g_pattern_match_simple(pattern.c_str(), url.c_str())) return true;
  return false;
}

// ---- commands ---------------------------------------------------------------------------

namespace {

std::atomic<bool> g_restart{false};

void open_with_default_handler(const std::string& uri, Reply reply) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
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
  char* parent_uri = parent ? g_file_get_uri(parent) : g_strdup(uri);
  struct Ctx {
    Reply reply;
    std::string parent_uri;
  };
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
  g_free(uri);
  g_free(parent_uri);
  if (parent) g_object_unref(parent);
  g_object_unref(file);
}

}  // namespace

bool restart_requested() { return g_restart.load(); }

void install_facilities(const std::vector<std::string>& args, QuitFn quit) {
  (void)args;
  const auto& cfg = context();

  // Application information.
  register_plugin_command("app", "version", [](const json&, Reply r) { r.resolve(context().version); });
  register_plugin_command("app", "name", [](const json&, Reply r) { r.resolve(context().product_name); });
  register_plugin_command("app", "identifier", [](const json&, Reply r) { r.resolve(context().identifier); });
  register_plugin_command("app", "bundle_type", [](const json&, Reply r) {
    const char* appimage = std::getenv("APPIMAGE");
    r.resolve(appimage && *appimage ? json("AppImage") : json("Deb"));
  });
  register_plugin_command("app", "app_version", [](const json&, Reply r) { r.resolve(context().version); });
  register_plugin_command("app", "register_listener", [](const json&, Reply r) { r.resolve(nullptr); });
  register_plugin_command("app", "remove_listener", [](const json&, Reply r) { r.resolve(nullptr); });

  // Events: listeners live in the page; the host only hands out ids and delivers.
  static std::atomic<long long> next_listener{1};
  register_plugin_command("event", "listen", [](const json& a, Reply r) {
    arg_string(a, "event");
    r.resolve(next_listener++);
  });
  register_plugin_command("event", "unlisten", [](const json& a, Reply r) {
    arg_string(a, "event");
    r.resolve(nullptr);
  });
  auto emit = [](const json& a, Reply r) {
    const std::string event = arg_string(a, "event");
    emit_event(event, a.contains("payload") ? a.at("payload") : json());
    r.resolve(nullptr);
  };
  register_plugin_command("event", "emit", emit);
  register_plugin_command("event", "emit_to", emit);

  // Deep link.
  register_plugin_command("deep-link", "get_current", [](const json&, Reply r) { r.resolve(deep_link::current()); });

  // Shell open: web, mail and telephone addresses only.
  if (cfg.shell_open) {
    register_plugin_command("shell", "open", [](const json& a, Reply r) {
      const std::string path = arg_string(a, "path");
      if (!shell_open_allowed(path)) {
        r.reject("Not allowed to open path " + path);
        return;
      }
      open_with_default_handler(path, std::move(r));
    });
  }

  // Opener.
  register_plugin_command("opener", "open_url", [](const json& a, Reply r) {
    const std::string url = arg_string(a, "url");
    if (!opener_url_allowed(url)) {
      r.reject("Not allowed to open url " + url);
      return;
    }
    open_with_default_handler(url, std::move(r));
  });
  register_plugin_command("opener", "reveal_item_in_dir", [](const json& a, Reply r) {
    reveal_item(arg_string(a, "path"), std::move(r));
  });

  // Process.
  register_plugin_command("process", "exit", [quit](const json& a, Reply r) {
    int code = 0;
    if (a.contains("code") && a.at("code").is_number_integer()) code = a.at("code").get<int>();
    r.resolve(nullptr);
    quit(code);
  });
  register_plugin_command("process", "restart", [quit](const json&, Reply r) {
    g_restart = true;
    r.resolve(nullptr);
    quit(0);
  });
}

}  // namespace juv::shell
