// juv-backend: the local backend program.
//   juv-backend [--listen ADDR:PORT] [--db FILE|URL] [--secret TEXT] [--seed] [--open-access] [--public-url URL]
//               [--nats nats://HOST:PORT] [--images DIR]
//   juv-backend anon-key [--db FILE|URL] [--secret TEXT]
//   juv-backend admin grant-access|suspend --reason TEXT|unsuspend USERNAME [--db FILE|URL]
//   juv-backend admin session USER_ID [--db FILE|URL]
//   juv-backend voice-server [--db FILE|URL] [--listen ADDR:PORT] [--advertise HOST] [--secret TEXT]
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <sodium.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "common/log/log.hpp"
#include "app.hpp"
#include "auth_service.hpp"
#include "cluster.hpp"
#include "connections.hpp"
#include "core.hpp"
#include "db.hpp"
#include "jwt.hpp"
#include "seed.hpp"
#include "voice.hpp"
#include "voice_node.hpp"

using namespace juvb;

namespace {

struct Options {
  std::string listen = "127.0.0.1:8787";
  std::string db;
  std::string secret;
  std::string public_url;
  std::string nats;  // empty: events stay in this process
  std::string images;  // empty: beside the database (images_dir_for)
  bool seed = false;
  bool open_access = false;
};

[[noreturn]] void usage_exit(const std::string& why) {
  std::fprintf(stderr,
               "juv-backend: %s\n"
               "usage: juv-backend [--listen ADDR:PORT] [--db FILE|URL] [--secret TEXT] [--seed] [--open-access]\n"
               "                   [--public-url URL] [--nats nats://HOST:PORT] [--images DIR]\n"
               "       juv-backend anon-key [--db FILE|URL] [--secret TEXT]\n"
               "       juv-backend admin grant-access|unsuspend USERNAME [--db FILE|URL]\n"
               "       juv-backend admin suspend --reason TEXT USERNAME [--db FILE|URL]\n"
               "       juv-backend admin session USER_ID [--db FILE|URL]\n"
               "       juv-backend voice-server [--db FILE|URL] [--listen ADDR:PORT] [--advertise HOST] [--secret TEXT]\n",
               why.c_str());
  std::exit(2);
}

// One accepted option: "--name VALUE" stored in `value`, or a "--name" flag that sets `flag`.
struct OptionSpec {
  const char* name;
  std::string* value = nullptr;
  bool* flag = nullptr;
};

// Reads a command's options; anything not in `accepted` (or a value missing) ends the program
// with the usage text.
void parse_options(const std::vector<std::string>& args, std::initializer_list<OptionSpec> accepted) {
  for (size_t i = 0; i < args.size(); ++i) {
    const OptionSpec* spec = nullptr;
    for (const auto& s : accepted)
      if (args[i] == s.name) spec = &s;
    if (!spec) usage_exit("unknown option " + args[i]);
    if (spec->flag) {
      *spec->flag = true;
      continue;
    }
    if (i + 1 >= args.size()) usage_exit(args[i] + " needs a value");
    *spec->value = args[++i];
  }
}

std::string default_db_path() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base = xdg && *xdg ? xdg : std::string(g_get_home_dir()) + "/.local/share";
  return base + "/juv-backend/juv.db";
}

// Images of messages live in --images DIR, else beside the database in "<database>-images/";
// a database in memory gets a temporary folder, a PostgreSQL database "images-<hash of its
// address>" in the data folder (nodes that share the database on other machines must be given
// one shared folder with --images).
std::string images_dir_for(const std::string& db) {
  if (is_postgres_url(db)) {
    const std::string dir = default_db_path();
    gchar* hash = g_compute_checksum_for_string(G_CHECKSUM_SHA256, db.c_str(), -1);
    const std::string name = "images-" + std::string(hash).substr(0, 16);
    g_free(hash);
    return dir.substr(0, dir.rfind('/')) + "/" + name;
  }
  if (db == ":memory:" || db.rfind("file::memory:", 0) == 0) {
    gchar* tmp = g_dir_make_tmp("juv-images-XXXXXX", nullptr);
    std::string dir = tmp ? tmp : "";
    g_free(tmp);
    return dir;
  }
  return db + "-images";
}

// The directory of a database file (nothing for a PostgreSQL URL).
void ensure_parent_dir(const std::string& path) {
  if (is_postgres_url(path)) return;
  gchar* dir = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(dir, 0700);
  g_free(dir);
}

// The token secret: given, from the environment, or stored beside the database file (created on
// first use, readable by the owner only). Nodes sharing a PostgreSQL database must sign with one
// secret, so there it is always given.
std::string load_secret(const Options& o) {
  if (!o.secret.empty()) return o.secret;
  if (const char* env = std::getenv("JUV_BACKEND_SECRET"); env && *env) return env;
  if (is_postgres_url(o.db)) usage_exit("a PostgreSQL database needs --secret or JUV_BACKEND_SECRET");
  const std::string path = o.db + ".secret";
  {
    std::ifstream in(path);
    std::string s;
    if (in && std::getline(in, s) && !s.empty()) return s;
  }
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  std::string s = base64url_encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  ensure_parent_dir(path);
  const mode_t old = umask(077);
  FILE* f = std::fopen(path.c_str(), "w");
  umask(old);
  if (!f) usage_exit("cannot write the secret file " + path);
  std::fprintf(f, "%s\n", s.c_str());
  std::fclose(f);
  chmod(path.c_str(), 0600);
  return s;
}

int run_admin(const std::vector<std::string>& args, Options& o) {
  std::string action, username, reason;
  bool has_reason = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--db" && i + 1 < args.size()) o.db = args[++i];
    else if (args[i] == "--reason" && i + 1 < args.size()) reason = args[++i], has_reason = true;
    else if (action.empty()) action = args[i];
    else if (username.empty()) username = args[i];
    else usage_exit("unexpected argument " + args[i]);
  }
  if (username.empty()) usage_exit("admin needs an action and a username");
  if (o.db.empty()) o.db = default_db_path();
  if (action == "session") {
    // A sign-in session for a user id, for tokens minted outside the sign-in flow (tests,
    // scripts): prints the session id to put in the token's session_id claim.
    ensure_parent_dir(o.db);
    Db* db = db_open(o.db);
    const auto issued = auth_start_session(db, username);
    db_close(db);
    std::printf("%s\n", issued.session_id.c_str());
    return 0;
  }
  if (action != "grant-access" && action != "suspend" && action != "unsuspend") usage_exit("unknown admin action");
  if (action == "suspend" && !has_reason) usage_exit("suspend needs --reason TEXT");
  ensure_parent_dir(o.db);
  Db* db = db_open(o.db);
  int changed = 0;
  {
    std::string lower = username;
    for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    if (action == "grant-access") {
      Stmt s(db, "UPDATE profiles SET has_access = 1 WHERE username = ?1");
      s.bind(1, lower).run();
    } else if (action == "suspend") {
      Stmt s(db, "UPDATE profiles SET suspended = 1, suspended_reason = ?2 WHERE username = ?1");
      s.bind(1, lower).bind(2, reason).run();
    } else {
      Stmt s(db, "UPDATE profiles SET suspended = 0, suspended_reason = NULL WHERE username = ?1");
      s.bind(1, lower).run();
    }
    changed = db_changes(db);
  }
  db_close(db);
  if (!changed) {
    std::fprintf(stderr, "juv-backend: no user named %s\n", username.c_str());
    return 1;
  }
  std::printf("%s: %s\n", action.c_str(), username.c_str());
  return 0;
}

bool split_listen(const std::string& listen, std::string& host, int& port) {
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  const long p = std::strtol(listen.c_str() + colon + 1, &end, 10);
  if (!end || *end || p < 0 || p > 65535 || colon + 1 == listen.size()) return false;
  port = static_cast<int>(p);
  return !host.empty();
}

// The secret voice session tokens are derived with: JUV_VOICE_SECRET, shared by the API nodes
// and the voice servers, or else the backend's token secret.
std::string voice_secret_for(const Options& o) {
  if (const char* env = std::getenv("JUV_VOICE_SECRET"); env && *env) return env;
  return load_secret(o);
}

// juv-backend voice-server: the voice forwarding alone, registered in the shared store.
int run_voice_server_command(const std::vector<std::string>& args, Options& o) {
  VoiceNodeOptions v;
  std::string listen = "127.0.0.1:0";
  parse_options(args, {{"--db", &o.db}, {"--listen", &listen}, {"--advertise", &v.advertise}, {"--secret", &o.secret}});
  if (o.db.empty()) o.db = default_db_path();
  ensure_parent_dir(o.db);
  if (!split_listen(listen, v.bind, v.port)) usage_exit("--listen wants ADDR:PORT");
  v.db = o.db;
  v.voice_secret = voice_secret_for(o);
  if (const char* t = std::getenv("JUV_VOICE_IDLE_TIMEOUT_MS"); t && std::atoll(t) > 0) v.idle_timeout_ms = std::atoll(t);
  if (const char* t = std::getenv("JUV_VOICE_POLL_MS"); t && std::atoll(t) > 0) v.poll_ms = std::atoll(t);
  if (const char* t = std::getenv("JUV_VOICE_RATE_PPS"); t && std::atoll(t) > 0)
    v.rate_pps = v.rate_burst = static_cast<unsigned>(std::atoll(t));
  return run_voice_node(v);
}

gboolean on_quit_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  // Log lines go to standard error (standard output carries the address and the key); the
  // filter is JUV_LOG, as for the desktop program, with targets under juv_backend.
  juv::log::install_from_env({"JUV_LOG", stderr});
  std::signal(SIGPIPE, SIG_IGN);
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command;
  if (!args.empty() && (args[0] == "anon-key" || args[0] == "admin" || args[0] == "voice-server")) {
    command = args[0];
    args.erase(args.begin());
  }
  if (command == "admin") {
    try {
      return run_admin(args, o);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "juv-backend: %s\n", e.what());
      return 1;
    }
  }
  if (command == "voice-server") return run_voice_server_command(args, o);
  if (command == "anon-key")
    parse_options(args, {{"--listen", &o.listen}, {"--db", &o.db}, {"--secret", &o.secret}, {"--public-url", &o.public_url}});
  else
    parse_options(args, {{"--listen", &o.listen},
                         {"--db", &o.db},
                         {"--secret", &o.secret},
                         {"--public-url", &o.public_url},
                         {"--nats", &o.nats},
                         {"--images", &o.images},
                         {"--seed", nullptr, &o.seed},
                         {"--open-access", nullptr, &o.open_access}});
  if (o.db.empty()) o.db = default_db_path();
  ensure_parent_dir(o.db);
  const std::string secret = load_secret(o);
  if (command == "anon-key") {
    std::printf("%s\n", make_anon_key(secret).c_str());
    return 0;
  }

  std::string host;
  int port = 0;
  if (!split_listen(o.listen, host, port)) usage_exit("--listen wants ADDR:PORT");

  App app;
  app.secret = secret;
  app.anon_key = make_anon_key(secret);
  try {
    app.db = db_open(o.db);
    app.images_dir = o.images.empty() ? images_dir_for(o.db) : o.images;
    if (o.seed) seed_demo(app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "juv-backend: %s\n", e.what());
    return 1;
  }

  SoupServer* server = soup_server_new("server-header", "juv-backend", nullptr);
  GInetAddress* addr = g_inet_address_new_from_string(host == "localhost" ? "127.0.0.1" : host.c_str());
  if (!addr) usage_exit("--listen wants a numeric address, not " + host);
  GSocketAddress* sa = g_inet_socket_address_new(addr, static_cast<guint16>(port));
  GError* err = nullptr;
  app.limits = limits_from_env();
  if (!serve_http(server, sa, app.limits, &err)) {
    std::fprintf(stderr, "juv-backend: cannot listen on %s: %s\n", o.listen.c_str(), err->message);
    return 1;
  }
  g_object_unref(sa);
  g_object_unref(addr);
  GSList* uris = soup_server_get_uris(server);
  const int actual_port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : port;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  const std::string url_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string base = "http://" + url_host + ":" + std::to_string(actual_port);
  app.public_base_url = o.public_url.empty() ? base : o.public_url;
  while (!app.public_base_url.empty() && app.public_base_url.back() == '/') app.public_base_url.pop_back();

  app.demo_sign_in = demo_sign_in_allowed(o.seed, host, o.public_url);
  if (o.seed && !app.demo_sign_in)
    juv::log::warn("juv_backend", "Demo sign-in is off: it needs a loopback listening address and public URL");

  CoreOptions core;
  core.open_access = o.open_access;
  core_install(app, server, core);
  auth_install(app, server);
  realtime_install(app, server);
  VoiceOptions voice = voice_options_from_env();
  voice.voice_secret = voice_secret_for(o);
  voice_install(app, server, voice);
  if (!o.nats.empty()) {
    std::string why;
    if (!cluster_start(app, cluster_options_from_env(o.nats), &why)) usage_exit(why);
  }

  std::printf("listening on %s\n", base.c_str());
  std::printf("anon key: %s\n", app.anon_key.c_str());
  std::fflush(stdout);
  juv::log::info("juv_backend", "Backend started", {{"addr", base}, {"db", o.db}});

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, on_quit_signal, loop);
  g_unix_signal_add(SIGTERM, on_quit_signal, loop);
  g_main_loop_run(loop);

  juv::log::info("juv_backend", "Backend stopping");
  core_shutdown(app);
  // Let close frames go out before the sockets are dropped.
  for (int i = 0; i < 20 && g_main_context_iteration(nullptr, FALSE); ++i) {}
  cluster_stop(app);
  soup_server_disconnect(server);
  g_object_unref(server);
  db_close(app.db);
  g_main_loop_unref(loop);
  return 0;
}
