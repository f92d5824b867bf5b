#pragma once
// juv-backend processes for tests: an API node or a voice server started from the built
// program, REST calls to an API node as any user, and joins of a room's voice with a voice
// client connected on the session the join handed out.
#include <glib.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "jwt.hpp"
#include "voice/test_client.hpp"

namespace juvb::testing {

inline std::string backend_bin() {
  const char* bin = std::getenv("JUV_BACKEND_BIN");
  return bin ? bin : "build/juv-backend";
}

// A child process of the backend program, stopped (SIGTERM) and reaped when dropped. Standard
// output is read until a line starting with `ready` has come; lines() holds what was read.
class Process {
 public:
  Process(std::vector<std::string> args, const std::string& ready, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), backend_bin());
    std::vector<gchar*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar** envp = g_get_environ();
    for (const auto& e : env) {
      const auto eq = e.find('=');
      envp = g_environ_setenv(envp, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
    }
    gint out = -1;
    GError* err = nullptr;
    const bool ok = g_spawn_async_with_pipes(nullptr, argv.data(), envp,
                                             GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
                                             nullptr, nullptr, &pid_, nullptr, &out, nullptr, &err);
    g_strfreev(envp);
    if (!ok) throw std::runtime_error(err->message);
    char buf[512];
    while (text_.find("\n" + ready) == std::string::npos && text_.rfind(ready, 0) != 0) {
      const ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) {
        close(out);
        throw std::runtime_error("the backend did not start: " + args[1]);
      }
      text_.append(buf, static_cast<size_t>(n));
    }
    // The ready line may still be coming in pieces.
    while (text_.find('\n', text_.rfind(ready)) == std::string::npos) {
      const ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<size_t>(n));
    }
    close(out);
  }
  ~Process() { stop(SIGTERM); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The rest of the first output line that starts with `prefix` ("" when none).
  std::string line_after(const std::string& prefix) const {
    size_t at = text_.rfind(prefix, 0) == 0 ? 0 : text_.find("\n" + prefix);
    if (at == std::string::npos) return "";
    if (text_[at] == '\n') ++at;
    at += prefix.size();
    return text_.substr(at, text_.find('\n', at) - at);
  }
  GPid pid() const { return pid_; }
  void stop(int signal) {
    if (!pid_) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
    pid_ = 0;
  }

 private:
  GPid pid_ = 0;
  std::string text_;
};

// REST calls to one API node as any user, with access tokens signed by the backend's secret
// and a sign-in session per user made by `juv-backend admin session` on the node's store.
class Rest {
 public:
  Rest(std::string base, std::string secret, std::string db)
      : base_(std::move(base)), secret_(std::move(secret)), db_(std::move(db)), session_(soup_session_new()) {}
  ~Rest() { g_object_unref(session_); }
  Rest(const Rest&) = delete;
  Rest& operator=(const Rest&) = delete;

  const std::string& base() const { return base_; }

  std::string access_token(const std::string& user) {
    return juvb::jwt_sign({{"sub", user},
                           {"aud", "authenticated"},
                           {"role", "authenticated"},
                           {"exp", juvb::unix_now() + 3600},
                           {"session_id", session_of(user)}},
                          secret_);
  }

  // The reply's JSON (null for 204); fails the test on a status of 300 or more.
  nlohmann::json call(const std::string& user, const char* method, const std::string& path,
                      const nlohmann::json* body = nullptr) {
    SoupMessage* m = soup_message_new(method, (base_ + path).c_str());
    soup_message_headers_append(soup_message_get_request_headers(m), "Authorization",
                                ("Bearer " + access_token(user)).c_str());
    if (body) {
      const std::string text = body->dump();
      GBytes* b = g_bytes_new(text.data(), text.size());
      soup_message_set_request_body_from_bytes(m, "application/json", b);
      g_bytes_unref(b);
    }
    GError* err = nullptr;
    GBytes* reply = soup_session_send_and_read(session_, m, nullptr, &err);
    const guint status = soup_message_get_status(m);
    g_object_unref(m);
    if (!reply) {
      ADD_FAILURE() << method << " " << path << ": " << err->message;
      g_error_free(err);
      return nullptr;
    }
    gsize len = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(reply, &len));
    const std::string text(data ? data : "", len);
    g_bytes_unref(reply);
    EXPECT_LT(status, 300u) << method << " " << path << ": " << text;
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(text, nullptr, false);
  }

  // POST …/join: the reply (sfuHost, sfuPort, sessionToken, room, and voiceServerId on a
  // voice server apart).
  nlohmann::json join_reply(const std::string& user, const std::string& room) {
    const nlohmann::json body = {{"platform", "desktop"}};
    return call(user, "POST", "/voice/rooms/" + room + "/join", &body);
  }

  // A join, then a voice client connected with the session token it gave.
  std::unique_ptr<juv::wire::testing::TestClient> join(const std::string& user, const std::string& room,
                                                       int wait_ms = 5000) {
    return connect(join_reply(user, room), user, wait_ms);
  }

  static std::unique_ptr<juv::wire::testing::TestClient> connect(const nlohmann::json& reply, const std::string& user,
                                                                 int wait_ms = 5000) {
    std::array<std::uint8_t, juv::wire::TOKEN_BYTES> token{};
    size_t len = 0;
    const std::string hex = reply.value("sessionToken", "");
    EXPECT_EQ(sodium_hex2bin(token.data(), token.size(), hex.c_str(), hex.size(), nullptr, &len, nullptr), 0);
    auto c = std::make_unique<juv::wire::testing::TestClient>(reply.value("sfuHost", ""),
                                                              static_cast<std::uint16_t>(reply.value("sfuPort", 0)), token);
    EXPECT_TRUE(c->handshake(wait_ms)) << user;
    return c;
  }

 private:
  std::string session_of(const std::string& user) {
    auto& id = sessions_[user];
    if (id.empty()) {
      const std::string cmd = backend_bin() + " admin session " + user + " --db '" + db_ + "'";
      gchar* out = nullptr;
      gint status = 0;
      if (!g_spawn_command_line_sync(cmd.c_str(), &out, nullptr, &status, nullptr) || status != 0)
        throw std::runtime_error("cannot make a sign-in session for " + user);
      id = out;
      g_free(out);
      while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    }
    return id;
  }

  std::string base_, secret_, db_;
  std::map<std::string, std::string> sessions_;
  SoupSession* session_ = nullptr;
};

// A temporary directory, removed with everything in it when dropped.
class TempDir {
 public:
  explicit TempDir(const char* pattern) : path_(g_dir_make_tmp(pattern, nullptr)) {}
  ~TempDir() {
    gchar* argv[] = {const_cast<gchar*>("rm"), const_cast<gchar*>("-rf"), const_cast<gchar*>(path_.c_str()), nullptr};
    g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace juvb::testing
