#pragma once
// Helpers shared by the updater tests: a temporary directory, minisign keys made with the
// minisign tool, a loopback release server, and a main-loop pump.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace updater_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string base64(const std::string& data) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out = b;
  g_free(b);
  return out;
}

// Runs the default main context until pred() holds; false on timeout.
inline bool run_until(const std::function<bool()>& pred, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Runs argv to completion; returns its exit status and fills *output with stdout+stderr.
inline int run_command(const std::vector<std::string>& argv, std::string* output = nullptr, const char* cwd = nullptr) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = -1;
  GError* error = nullptr;
  if (!g_spawn_sync(cwd, cargv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error)) {
    if (output) *output = error->message;
    g_clear_error(&error);
    return -1;
  }
  if (output) *output = std::string(out ? out : "") + (err ? err : "");
  g_free(out);
  g_free(err);
  return g_spawn_check_wait_status(status, nullptr) ? 0 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// A minimal Debian package with the given name and version, built with dpkg-deb; its bytes.
inline std::string make_deb(const fs::path& work, const std::string& name, const std::string& version) {
  const fs::path root = work / (name + "-" + version);
  fs::create_directories(root / "DEBIAN");
  write_file(root / "DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                          "\nArchitecture: all\nMaintainer: Juv <juv@example.com>\n"
                                          "Description: test package\n");
  const fs::path deb = root.string() + ".deb";
  std::string out;
  EXPECT_EQ(run_command({"dpkg-deb", "--root-owner-group", "--build", root.string(), deb.string()}, &out), 0) << out;
  return read_file(deb);
}

class TempDir {
 public:
  TempDir() {
    gchar* d = g_dir_make_tmp("juv-updater-XXXXXX", nullptr);
    path_ = d;
    g_free(d);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // The names of the files in the directory.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path path_;
};

// A minisign key pair made with the minisign tool, without a password.
class MinisignKey {
 public:
  explicit MinisignKey(const fs::path& dir) : pub_(dir / "key.pub"), sec_(dir / "key.sec") {
    fs::create_directories(dir);
    std::string out;
    int rc = run_command({"minisign", "-G", "-W", "-p", pub_.string(), "-s", sec_.string()}, &out);
    EXPECT_EQ(rc, 0) << out;
  }
  // The public key as configured: Base64 of the public-key file.
  std::string pubkey() const { return base64(read_file(pub_)); }
  const fs::path& secret_key_file() const { return sec_; }
  // Base64 of the signature file for `file`, as a release manifest carries it.
  // The trusted comment names the version, as scripts/release writes it.
  std::string sign(const fs::path& file, bool legacy = false,
                   const std::string& trusted = "timestamp:1 file:release version:0.2.0") const {
    fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec_.string(), "-m", file.string(), "-x", sig.string(), "-t", trusted};
    if (legacy) argv.push_back("-l");
    std::string out;
    int rc = run_command(argv, &out);
    EXPECT_EQ(rc, 0) << out;
    std::string text = read_file(sig);
    fs::remove(sig);
    return base64(text);
  }

 private:
  fs::path pub_, sec_;
};

// A loopback HTTP server on a free port that answers from a table of paths.
class ReleaseServer {
 public:
  struct Response {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool cut_off = false;  // announce the full length, send half, then drop the connection
  };

  ReleaseServer() {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &ReleaseServer::handle, this, nullptr);
    GError* err = nullptr;
    EXPECT_TRUE(soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) << (err ? err->message : "");
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~ReleaseServer() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void set(const std::string& path, Response response) { routes_[path] = std::move(response); }
  // Paths requested so far, with their query when there was one.
  const std::vector<std::string>& requests() const { return requests_; }
  const std::string& last_accept() const { return last_accept_; }

 private:
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<ReleaseServer*>(data);
    GUri* uri = soup_server_message_get_uri(msg);
    std::string seen = path;
    if (const char* q = g_uri_get_query(uri)) seen += std::string("?") + q;
    self->requests_.push_back(seen);
    const char* accept = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Accept");
    self->last_accept_ = accept ? accept : "";
    auto it = self->routes_.find(path);
    if (it == self->routes_.end()) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    const Response& r = it->second;
    if (r.cut_off) {
      GIOStream* conn = soup_server_message_steal_connection(msg);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                         std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
      std::string half = head + r.body.substr(0, r.body.size() / 2);
      GOutputStream* out = g_io_stream_get_output_stream(conn);
      g_output_stream_write_all(out, half.data(), half.size(), nullptr, nullptr, nullptr);
      g_output_stream_flush(out, nullptr, nullptr);
      g_io_stream_close(conn, nullptr, nullptr);
      g_object_unref(conn);
      return;
    }
    soup_server_message_set_status(msg, r.status, nullptr);
    if (r.status != 204) {
      soup_server_message_set_response(msg, r.content_type.c_str(), SOUP_MEMORY_COPY, r.body.data(), r.body.size());
    }
  }

  SoupServer* server_ = nullptr;
  unsigned port_ = 0;
  std::map<std::string, Response> routes_;
  std::vector<std::string> requests_;
  std::string last_accept_;
};

}  // namespace updater_test
