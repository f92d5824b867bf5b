/*
 * Checks for, downloads, verifies and installs releases of the program. check() fetches the
 * expanded endpoint, and evaluate_manifest() picks a newer release and its platform entry.
 * download() validates the version named by the signature, then streams the release into a sealed
 * anonymous memfd through chained async callbacks (on_sent, on_chunk) that own a heap Download.
 * Once verified, the descriptor is staged in Impl, and install() either replaces the AppImage in
 * place or runs dpkg or rpm on it through /proc. Callbacks hold the shared Impl and stop early
 * when alive is false, and busy keeps a download and an install from overlapping.
 */
#include "shell/updater_core.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/mman.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "common/log/log.hpp"
#include "shell/minisign.hpp"
#include "shell/semver.hpp"

namespace juv::shell {
namespace {

constexpr std::string_view kTarget = "juv_desktop_lib::shell::updater";
// One read size serves both network reads and file reads of the release: 65536 bytes.
constexpr gsize kChunk = 64 * 1024;

// Falls back to fixed text when no GError was set, so callers can pass err unchecked after a
// failure.
std::string gerror_text(GError* err) { return err && err->message ? err->message : "unknown error"; }

// A missing key and a non-string value both yield an empty string, which callers treat as absent.
std::string optional_string(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Produces, for example, "404 Not Found". The reason phrase is appended only when it is non-empty.
std::string http_status_text(SoupMessage* msg) {
  std::string text = std::to_string(soup_message_get_status(msg));
  if (const char* reason = soup_message_get_reason_phrase(msg); reason && *reason) text += std::string(" ") + reason;
  return text;
}

std::string uri_text(GUri* uri) {
  char* s = g_uri_to_string(uri);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder is
  // not expanded again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string escaped(const std::string& value) {
  // Percent-escapes every reserved character, with no allowed set and UTF-8 not kept raw. A value
  // therefore cannot add path, query or fragment syntax to the endpoint.
  char* e = g_uri_escape_string(value.c_str(), nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  // Loops because write may store fewer bytes than asked. Interrupted calls are retried; any other
  // error returns false and leaves errno for the caller's message.
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string dirname_of(const std::string& path) {
  char* d = g_path_get_dirname(path.c_str());
  std::string out = d;
  g_free(d);
  return out;
}

std::string basename_of(const std::string& path) {
  char* b = g_path_get_basename(path.c_str());
  std::string out = b;
  g_free(b);
  return out;
}

}  // namespace

// ----- Release and manifest -----

nlohmann::json UpdateRelease::to_json() const {
  // Matches the shape "check" resolves with. A missing date or missing notes become JSON null
  // rather than being omitted.
  return {{"currentVersion", current_version},
          {"version", version},
          {"date", date ? nlohmann::json(*date) : nlohmann::json(nullptr)},
          {"body", notes ? nlohmann::json(*notes) : nlohmann::json(nullptr)},
          {"rawJson", raw}};
}

// Picked at compile time from the compiler's architecture macros; any other architecture yields
// "unknown".
std::string UpdaterOptions::default_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

// Returns an error for a malformed manifest, an empty optional when the offered version is not
// newer, and otherwise a release whose url and signature are present and allowed. The version is
// checked before the platform entries, so a manifest that is not newer returns no release without
// its entries being examined.
Result<std::optional<UpdateRelease>> evaluate_manifest(std::string_view body, const UpdaterOptions& options) {
  // Parses without exceptions: a syntax error yields a discarded value instead of throwing.
  nlohmann::json manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded()) return fail("The update server's answer is not a release manifest (not valid JSON)");
  if (!manifest.is_object()) return fail("The update server's answer is not a release manifest (not a JSON object)");

  std::string version_text = optional_string(manifest, "version");
  // A "name" field stands in for a missing or non-string "version".
  if (version_text.empty()) version_text = optional_string(manifest, "name");
  if (version_text.empty()) return fail("The release manifest has no version");
  auto offered = SemVer::parse(version_text);
  if (!offered) return fail("The release manifest's version \"" + version_text + "\" is not a semantic version");
  auto current = SemVer::parse(options.current_version);
  if (!current) return fail("The running version \"" + options.current_version + "\" is not a semantic version");
  // An equal or older version means no update. That includes a version that differs only in build
  // metadata.
  if (!(*offered > *current)) return std::optional<UpdateRelease>();

  UpdateRelease release;
  release.current_version = options.current_version;
  // The version is kept as written, for example "v1.3.0". Later comparisons parse it again.
  release.version = version_text;
  release.raw = manifest;
  if (auto d = optional_string(manifest, "pub_date"); !d.empty()) release.date = d;
  if (auto n = manifest.find("notes"); n != manifest.end() && n->is_string()) release.notes = n->get<std::string>();

  // The platform entry: the key extended by the package type first, then the plain one.
  const std::string platform = options.os + "-" + options.arch;
  const nlohmann::json* entry = nullptr;
  if (auto p = manifest.find("platforms"); p != manifest.end() && p->is_object()) {
    const std::string bundle = options.target.bundle_type();
    // For os "linux", arch "x86_64" and a deb install, this tries "linux-x86_64-deb" and then
    // "linux-x86_64". With no bundle type the first key is empty and skipped.
    for (const std::string& key : {bundle.empty() ? std::string{} : platform + "-" + bundle, platform}) {
      if (key.empty()) continue;
      if (auto e = p->find(key); e != p->end()) {
        entry = &*e;
        release.platform_key = key;
        break;
      }
    }
  }
  // Without a matching platform entry, a flat manifest with url and signature at its top level
  // serves as the entry. platform_key is not set in that case.
  if (!entry && manifest.contains("url") && manifest.contains("signature")) entry = &manifest;
  if (!entry) return fail("The release manifest has no entry for platform " + platform);
  // A matched entry that is not an object is rejected instead of read.
  if (!entry->is_object()) return fail("The release manifest's entry for " + platform + " is not an object");
  release.url = optional_string(*entry, "url");
  release.signature = optional_string(*entry, "signature");
  if (release.url.empty() || release.signature.empty()) {
    return fail("The release manifest's entry for " + platform + " lacks a url or a signature");
  }
  // The same address rule is applied again before the transfer and to the address finally reached.
  if (!update_url_allowed(release.url)) {
    return fail("The release's download address must use https: " + release.url);
  }
  return std::optional<UpdateRelease>(std::move(release));
}

bool update_url_allowed(std::string_view url) {
  // Accepts https to any host, and plain http only to "localhost" or a literal loopback address
  // such as 127.0.0.1. Over http, any other hostname is refused even if it would resolve to
  // loopback, since no lookup is done. Unparsable or hostless addresses fail.
  GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  bool ok = false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme && host && *host) {
    if (g_ascii_strcasecmp(scheme, "https") == 0) {
      ok = true;
    } else if (g_ascii_strcasecmp(scheme, "http") == 0) {
      if (g_ascii_strcasecmp(host, "localhost") == 0) {
        ok = true;
      } else if (GInetAddress* addr = g_inet_address_new_from_string(host)) {
        ok = g_inet_address_get_is_loopback(addr);
        g_object_unref(addr);
      }
    }
  }
  g_uri_unref(uri);
  return ok;
}

std::string expand_endpoint(const UpdaterOptions& options) {
  std::string url = options.endpoint;
  // Placeholders are filled with escaped values. An empty bundle type replaces {{bundle_type}}
  // with an empty string.
  replace_all(url, "{{current_version}}", escaped(options.current_version));
  replace_all(url, "{{target}}", escaped(options.os));
  replace_all(url, "{{arch}}", escaped(options.arch));
  replace_all(url, "{{bundle_type}}", escaped(options.target.bundle_type()));
  return url;
}

// ----- Install target -----

std::string InstallTarget::bundle_type() const {
  // Kind::none falls through to an empty string, which callers read as no bundle type.
  switch (kind) {
    case Kind::appimage: return "appimage";
    case Kind::deb: return "deb";
    case Kind::rpm: return "rpm";
    case Kind::none: break;
  }
  return {};
}

InstallTarget InstallTarget::detect() {
  InstallTarget t;
  // elevate is the command prefix placed before the package manager in install(). When running as
  // root it is emptied, so the package manager runs directly.
  if (geteuid() == 0) t.elevate.clear();
  // The APPIMAGE variable counts only when it names an existing regular file. That file becomes
  // the path to replace.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage && g_file_test(appimage, G_FILE_TEST_IS_REGULAR)) {
    t.kind = Kind::appimage;
    t.path = appimage;
    return t;
  }
  char exe[PATH_MAX];
  // readlink does not add a terminator, so one byte is kept spare and the length n is used
  // instead. A failure leaves the kind as none.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return t;
  const std::string self(exe, static_cast<std::size_t>(n));
  // dpkg lists every file of an installed package, one path a line.
  std::ifstream list("/var/lib/dpkg/info/" + std::string(kPackageName) + ".list");
  // Matches whole lines exactly against the resolved executable path. A missing list file just
  // ends the loop.
  for (std::string line; list && std::getline(list, line);) {
    if (line == self) {
      t.kind = Kind::deb;
      return t;
    }
  }
  // rpm is assumed only for an executable under /usr but outside /usr/local, on a system that has
  // rpm and no dpkg.
  if (self.rfind("/usr/", 0) == 0 && self.rfind("/usr/local/", 0) != 0 &&
      (g_file_test("/usr/bin/rpm", G_FILE_TEST_IS_EXECUTABLE) && !g_file_test("/usr/bin/dpkg", G_FILE_TEST_EXISTS))) {
    t.kind = Kind::rpm;
  }
  return t;
}

// ----- Updater -----

struct Updater::Impl : std::enable_shared_from_this<Updater::Impl> {
  // Shared through shared_ptr by the Updater and every pending callback. A callback that fires
  // after the Updater is destroyed therefore still touches valid memory, and it finds alive false.
  UpdaterOptions options;
  SoupSession* session = nullptr;
  GCancellable* cancellable = nullptr;  // cancelled when the Updater goes away
  bool alive = true;
  bool busy = false;       // a download or install is running
  int staged = -1;         // the verified release, sealed (see seal()), ready for install()

  ~Impl() {
    drop_staged();
    if (session) g_object_unref(session);
    if (cancellable) g_object_unref(cancellable);
  }

  void drop_staged() {
    // Closing the descriptor discards the memfd's bytes. Staging a new release or finishing an
    // install calls this, so at most one release is staged.
    if (staged >= 0) ::close(staged);
    staged = -1;
  }
};

namespace {

// One download in flight.
struct Download {
  // Keeps Impl alive for the whole transfer and gives the callbacks access to busy, staged and
  // options.
  std::shared_ptr<Updater::Impl> impl;
  SoupMessage* msg = nullptr;
  GInputStream* stream = nullptr;
  Updater::Progress progress;
  Updater::Done done;
  int fd = -1;  // the release as it arrives, in memory (memfd)
  // Set only when the response length is reliable, and compared with received at the end of the
  // stream.
  std::optional<goffset> total;
  std::uint64_t received = 0;
  minisign::PublicKey key;
  minisign::Signature signature;
  std::string version;  // the release's version, which its signature names too

  ~Download() {
    if (fd >= 0) ::close(fd);
    if (stream) g_object_unref(stream);
    if (msg) g_object_unref(msg);
  }

  void emit(const nlohmann::json& event) {
    if (progress) progress(event);
  }

  // Ends the download; the staging file is removed unless it was handed over.
  void finish(std::unique_ptr<Download> self, Result<void> outcome) {
    impl->busy = false;
    if (!outcome) log::warn(kTarget, "Update download failed", {{"err", outcome.error()}});
    // The callback is moved out before the Download is destroyed. The memfd, stream and message
    // are therefore released first, and busy is already false, so the callback may start an
    // install or another download.
    auto cb = std::move(done);
    self.reset();
    cb(std::move(outcome));
  }
};

// The release is kept in an anonymous in-memory file (memfd) and sealed once it is complete:
// after that no process, this one included, can change, grow or shrink its bytes. It never has
// a name another process could replace, and the installer reads it through /proc (fd_path()).
Result<int> new_release_file() {
  // MFD_ALLOW_SEALING is required for the later F_ADD_SEALS. MFD_CLOEXEC keeps child processes
  // from inheriting the descriptor; they reach it by path through /proc instead.
  const int fd = memfd_create("juv-update", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail(std::string("Could not create a file for the update: ") + std::strerror(errno));
  return fd;
}

Result<void> seal(int fd) {
  // F_SEAL_SEAL forbids any further change to the seals. Adding F_SEAL_WRITE fails while a
  // writable shared mapping of the file exists.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail(std::string("Could not seal the downloaded update: ") + std::strerror(errno));
  return {};
}

// The path through which other programs (the package tools, the installer running as root)
// open this process's file descriptor.
std::string fd_path(int fd) { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd); }

// Calls `chunk` with the file's bytes from its start, in pieces.
Result<void> read_file(int fd, const std::function<Result<void>(const char*, std::size_t)>& chunk) {
  std::vector<char> buf(kChunk);
  for (off_t at = 0;;) {
    // pread at an explicit offset leaves the file position alone. The file can therefore be read
    // from the start several times: once to verify it and again to copy it.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("Could not read the downloaded update: ") + std::strerror(errno));
    if (n == 0) return {};
    // An error from the chunk callback stops the read and is returned unchanged.
    JUV_TRY(chunk(buf.data(), static_cast<std::size_t>(n)));
    at += n;
  }
}

Result<void> verify_file(int fd, const minisign::PublicKey& key, const minisign::Signature& sig) {
  minisign::Verifier verifier(key, sig);
  JUV_TRY(read_file(fd, [&](const char* data, std::size_t size) -> Result<void> {
    verifier.update(data, size);
    return {};
  }));
  // Success is decided by the verifier's finish() after the whole file has been fed through
  // update().
  return verifier.finish();
}

// The version a package names, in the form releases use: a Debian epoch dropped and "~" (the
// package formats' pre-release mark) read as "-", as scripts/release writes it.
std::string release_form(std::string version) {
  // Drops everything up to the first colon: "1:1.2.0~rc1" becomes "1.2.0-rc1".
  if (auto colon = version.find(':'); colon != std::string::npos) version.erase(0, colon + 1);
  for (auto& c : version)
    if (c == '~') c = '-';
  return version;
}

bool same_version(const std::string& a, const std::string& b) {
  const auto va = SemVer::parse(a), vb = SemVer::parse(b);
  // Two strings match only when both parse and print the same. "v1.2.0" matches "1.2.0", differing
  // build metadata does not match, and an unparsable side never matches.
  return va && vb && va->to_string() == vb->to_string();
}

// Runs a package tool on the sealed release and returns its standard output.
Result<std::string> package_query(std::vector<std::string> argv) {
  std::vector<const char*> cargv;
  for (const auto& a : argv) cargv.push_back(a.c_str());
  cargv.push_back(nullptr);
  GError* err = nullptr;
  const auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE);
  // Runs the tool synchronously and blocks until it exits. stderr is discarded, so a failure
  // without a GError is reported as an unreadable package.
  GSubprocess* proc = g_subprocess_newv(cargv.data(), flags, &err);
  char* out = nullptr;
  if (proc && g_subprocess_communicate_utf8(proc, nullptr, nullptr, &out, nullptr, &err) &&
      g_subprocess_get_successful(proc)) {
    std::string text = out ? out : "";
    g_free(out);
    g_object_unref(proc);
    return text;
  }
  std::string why = err ? gerror_text(err) : "it is not a package " + argv.front() + " can read";
  g_clear_error(&err);
  g_free(out);
  if (proc) g_object_unref(proc);
  return fail("The update package could not be read: " + why);
}

std::string program_path(const char* name) {
  char* found = g_find_program_in_path(name);
  // Falls back to the bare name when the program is not found on PATH.
  std::string path = found ? found : name;
  g_free(found);
  return path;
}

// A package must be this program's, at the version its signature names: a validly signed
// package of something else, or of another version, is never handed to the installer.
Result<void> check_package(int fd, const InstallTarget& target, const std::string& version) {
  std::string name, package_version;
  if (target.kind == InstallTarget::Kind::deb) {
    JUV_TRY_ASSIGN(fields, package_query({program_path("dpkg-deb"), "--showformat=${Package}\n${Version}\n",
                                          "--show", fd_path(fd)}));
    const auto nl = fields.find('\n');
    name = fields.substr(0, nl);
    // The output has the form "name\nversion\n": the name is before the first newline and the
    // version is the next line. Output without a newline gives an empty version, which then fails
    // the version comparison.
    package_version = nl == std::string::npos ? "" : fields.substr(nl + 1, fields.find('\n', nl + 1) - nl - 1);
  } else if (target.kind == InstallTarget::Kind::rpm) {
    JUV_TRY_ASSIGN(fields, package_query({program_path("rpm"), "-qp", "--queryformat", "%{NAME}\n%{VERSION}\n",
                                          fd_path(fd)}));
    const auto nl = fields.find('\n');
    name = fields.substr(0, nl);
    package_version = nl == std::string::npos ? "" : fields.substr(nl + 1, fields.find('\n', nl + 1) - nl - 1);
  } else {
    return {};  // an AppImage carries no package fields; its signature names the version
  }
  // The package name must equal kPackageName exactly.
  if (name != kPackageName) return fail("The update package is " + name + ", not " + std::string(kPackageName));
  if (!same_version(release_form(package_version), version))
    return fail("The update package has version " + package_version + ", not the offered " + version);
  return {};
}

// A signature names the version it was made for in its trusted comment, which the key signed
// too. It must be the version the manifest offers, and newer than the running one: a manifest
// cannot pass off a genuinely signed older build as a new version. Checked before any transfer.
Result<void> signed_version_check(const minisign::PublicKey& key, const minisign::Signature& sig,
                                  const std::string& offered, const std::string& running) {
  // The trusted comment's own signature is checked first, so the version read from it is covered
  // by the key.
  JUV_TRY(minisign::check_trusted_comment(key, sig));
  const auto named = minisign::trusted_version(sig);
  if (!named) return fail("The update's signature names no version");
  if (!same_version(*named, offered))
    return fail("The update's signature is for version " + *named + ", not the offered " + offered);
  const auto version = SemVer::parse(*named), current = SemVer::parse(running);
  // An unparsable running version also fails here, which refuses the download.
  if (!version || !current || !(*version > *current))
    return fail("The update's version " + *named + " is not newer than the running version " + running);
  return {};
}

// Sealing comes before verification, so the verified bytes cannot change afterwards. The package
// fields are then read from the same sealed file.
Result<void> seal_and_check(const Download& d) {
  JUV_TRY(seal(d.fd));
  JUV_TRY(verify_file(d.fd, d.key, d.signature));
  return check_package(d.fd, d.impl->options.target, d.version);
}

// Writes the sealed release beside the AppImage it replaces (so the rename stays on one file
// system), with the old file's permissions, then swaps it in with one rename: at every moment
// the path holds either the complete old or the complete new program.
Result<void> replace_appimage(int release, const std::string& path) {
  // The template has the form "/opt/.Juv.AppImage.download-XXXXXX", a hidden file in the same
  // directory. g_mkstemp_full fills in the Xs in place, so tmpl then holds the real name.
  std::string tmpl = dirname_of(path) + "/." + basename_of(path) + ".download-XXXXXX";
  const int out = g_mkstemp_full(tmpl.data(), O_RDWR | O_CLOEXEC, 0600);
  if (out < 0) return fail("Could not replace " + path + ": " + std::strerror(errno));
  struct stat st {};
  // Keeps the old file's permission bits, or uses 0755 when stat fails. The owner execute bit is
  // forced on below.
  const mode_t mode = (::stat(path.c_str(), &st) == 0) ? (st.st_mode & 07777) : 0755;
  auto copied = read_file(release, [&](const char* data, std::size_t size) -> Result<void> {
    if (!write_all(out, data, size)) return fail("Could not replace " + path + ": " + std::strerror(errno));
    return {};
  });
  // fsync before the rename puts the new contents on disk before the name points at them.
  if (copied && (::fchmod(out, mode | S_IXUSR) != 0 || ::fsync(out) != 0))
    copied = fail("Could not replace " + path + ": " + std::strerror(errno));
  ::close(out);
  if (copied && ::rename(tmpl.c_str(), path.c_str()) != 0)
    copied = fail("Could not replace " + path + ": " + std::strerror(errno));
  // On any failure the temporary file is removed and the old AppImage stays in place.
  if (!copied) {
    ::unlink(tmpl.c_str());
    return copied;
  }
  // Syncing the directory makes the rename itself durable. Failures here are ignored, since the
  // swap has already happened.
  if (int dir = ::open(dirname_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

void on_chunk(GObject* source, GAsyncResult* result, gpointer data);

void read_next(Download* d) {
  // Ownership of the Download passes to the pending read as a raw pointer and is taken back in
  // on_chunk.
  g_input_stream_read_bytes_async(d->stream, kChunk, G_PRIORITY_DEFAULT, d->impl->cancellable, on_chunk, d);
}

void on_chunk(GObject* source, GAsyncResult* result, gpointer data) {
  // Taking ownership back here frees the Download on every return path, unless it is released
  // again for the next read.
  std::unique_ptr<Download> d(static_cast<Download*>(data));
  GError* err = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &err);
  // Once the Updater is gone, the result is dropped and done is never called; the Download is
  // freed quietly.
  if (!d->impl->alive) {
    if (bytes) g_bytes_unref(bytes);
    g_clear_error(&err);
    return;
  }
  if (!bytes) {
    std::string text = "Download failed: " + gerror_text(err);
    g_clear_error(&err);
    d->finish(std::move(d), fail(text));
    return;
  }
  gsize size = 0;
  const void* chunk = g_bytes_get_data(bytes, &size);
  // A zero-length read marks the end of the stream.
  if (size == 0) {
    g_bytes_unref(bytes);
    // A known length that was not reached means the transfer was cut short.
    if (d->total && d->received != static_cast<std::uint64_t>(*d->total)) {
      d->finish(std::move(d), fail("Download failed: the connection closed after " + std::to_string(d->received) +
                                   " of " + std::to_string(*d->total) + " bytes"));
      return;
    }
    d->emit({{"event", "Finished"}});
    // Sealed first, then verified: the bytes checked are the bytes installed, whatever any
    // other process wrote into the file while it was arriving.
    if (auto checked = seal_and_check(*d); !checked) {
      d->finish(std::move(d), checked);
      return;
    }
    // Any previously staged release is closed before this one takes its place. std::exchange
    // clears d->fd, so the Download's destructor does not close the staged descriptor.
    d->impl->drop_staged();
    d->impl->staged = std::exchange(d->fd, -1);
    log::info(kTarget, "Update downloaded and verified", {{"bytes", static_cast<unsigned long long>(d->received)}});
    d->finish(std::move(d), Result<void>());
    return;
  }
  // Bytes are appended at the memfd's current position. The file is not sealed yet, so the writes
  // are allowed.
  bool written = write_all(d->fd, chunk, size);
  g_bytes_unref(bytes);
  if (!written) {
    d->finish(std::move(d), fail(std::string("Could not save the update: ") + std::strerror(errno)));
    return;
  }
  d->received += size;
  // chunkLength is the size of this one read, at most 65536 bytes.
  d->emit({{"event", "Progress"}, {"data", {{"chunkLength", size}}}});
  read_next(d.release());
}

void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Download> d(static_cast<Download*>(data));
  GError* err = nullptr;
  GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &err);
  if (!d->impl->alive) {
    if (stream) g_object_unref(stream);
    g_clear_error(&err);
    return;
  }
  if (!stream) {
    std::string text = "Download failed: " + gerror_text(err);
    g_clear_error(&err);
    d->finish(std::move(d), fail(text));
    return;
  }
  // The stream is stored before the status check, so the destructor releases it on every later
  // path.
  d->stream = stream;
  if (!SOUP_STATUS_IS_SUCCESSFUL(soup_message_get_status(d->msg))) {
    d->finish(std::move(d), fail("Download failed: the server answered " + http_status_text(d->msg)));
    return;
  }
  // Redirects are followed; the address finally reached must pass the same rule.
  if (std::string final_url = uri_text(soup_message_get_uri(d->msg)); !update_url_allowed(final_url)) {
    d->finish(std::move(d), fail("The release's download address must use https: " + final_url));
    return;
  }
  SoupMessageHeaders* headers = soup_message_get_response_headers(d->msg);
  // A length is reported only when it is the length of the bytes we will read.
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      !soup_message_headers_get_one(headers, "Content-Encoding")) {
    d->total = soup_message_headers_get_content_length(headers);
  }
  d->emit({{"event", "Started"},
           {"data", {{"contentLength", d->total ? nlohmann::json(*d->total) : nlohmann::json(nullptr)}}}});
  read_next(d.release());
}

}  // namespace

Updater::Updater(UpdaterOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  std::string agent = "Juv/" + impl_->options.current_version;
  // The session timeout comes from the options. The user agent is "Juv/" followed by the running
  // version.
  impl_->session = soup_session_new_with_options("timeout", impl_->options.timeout_seconds, "user-agent",
                                                 agent.c_str(), nullptr);
  impl_->cancellable = g_cancellable_new();
}

Updater::~Updater() {
  // alive is cleared before cancelling, so the callbacks the cancellation triggers skip their done
  // callbacks. The staged release is closed at once.
  impl_->alive = false;
  g_cancellable_cancel(impl_->cancellable);
  impl_->drop_staged();
}

const UpdaterOptions& Updater::options() const { return impl_->options; }

bool Updater::busy() const { return impl_->busy; }

// done is called once: synchronously for configuration errors, otherwise from the async callback.
// It is never called if the Updater is destroyed first.
void Updater::check(CheckDone done) {
  if (impl_->options.endpoint.empty()) {
    done(fail("No update endpoint is configured"));
    return;
  }
  // The address rule is checked on the expanded address, after the placeholders are filled.
  const std::string url = expand_endpoint(impl_->options);
  if (!update_url_allowed(url)) {
    done(fail("The update endpoint must use https: " + url));
    return;
  }
  SoupMessage* msg = soup_message_new(SOUP_METHOD_GET, url.c_str());
  if (!msg) {
    done(fail("The update endpoint is not a valid address: " + url));
    return;
  }
  soup_message_headers_replace(soup_message_get_request_headers(msg), "Accept", "application/json");

  // Heap state for the request: it keeps Impl alive and releases the message when the callback
  // ends.
  struct Check {
    std::shared_ptr<Impl> impl;
    SoupMessage* msg;
    CheckDone done;
    ~Check() { g_object_unref(msg); }
  };
  auto* c = new Check{impl_, msg, std::move(done)};
  log::info(kTarget, "Checking for updates", {{"url", url}});
  soup_session_send_and_read_async(
      impl_->session, msg, G_PRIORITY_DEFAULT, impl_->cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Check> c(static_cast<Check*>(data));
        GError* err = nullptr;
        GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &err);
        if (!c->impl->alive) {
          if (body) g_bytes_unref(body);
          g_clear_error(&err);
          return;
        }
        if (!body) {
          std::string text = "Update check failed: " + gerror_text(err);
          g_clear_error(&err);
          log::warn(kTarget, "Update check failed", {{"err", text}});
          c->done(fail(text));
          return;
        }
        gsize size = 0;
        const char* data_ptr = static_cast<const char*>(g_bytes_get_data(body, &size));
        // The body is copied using its explicit size, so it need not be NUL-terminated.
        std::string text(data_ptr ? data_ptr : "", size);
        g_bytes_unref(body);
        const guint status = soup_message_get_status(c->msg);
        // 204 No Content means no update, whatever the body. It is tested before the general
        // success check.
        if (status == SOUP_STATUS_NO_CONTENT) {
          log::info(kTarget, "No update available");
          c->done(std::optional<UpdateRelease>());
          return;
        }
        if (!SOUP_STATUS_IS_SUCCESSFUL(status)) {
          std::string error = "Update check failed: the server answered " + http_status_text(c->msg);
          log::warn(kTarget, "Update check failed", {{"err", error}});
          c->done(fail(error));
          return;
        }
        // Redirects may have moved the request, so the final address must pass the same rule as
        // the endpoint.
        if (std::string final_url = uri_text(soup_message_get_uri(c->msg)); !update_url_allowed(final_url)) {
          c->done(fail("The update endpoint must use https: " + final_url));
          return;
        }
        auto checked = evaluate_manifest(text, c->impl->options);
        if (!checked) {
          log::warn(kTarget, "Update check failed", {{"err", checked.error()}});
        } else if (*checked) {
          log::info(kTarget, "Update available", {{"version", (*checked)->version}});
        } else {
          log::info(kTarget, "No update available");
        }
        c->done(std::move(checked));
      },
      c);
}

// Every check before the transfer fails synchronously through done. The checks cover a busy
// updater, an unknown install target, a missing or malformed key or signature, a signature naming
// another or an older version, and a disallowed address. busy is set only once the request exists.
void Updater::download(const UpdateRelease& release, Progress progress, Done done) {
  Impl& impl = *impl_;
  if (impl.busy) return done(fail("An update is already being downloaded or installed"));
  if (impl.options.target.kind == InstallTarget::Kind::none) {
    return done(fail("This copy of Juv was not installed from a package or an AppImage, so it cannot update itself"));
  }
  if (impl.options.pubkey.empty()) return done(fail("No public key is configured for verifying updates"));
  auto key = minisign::parse_public_key(impl.options.pubkey);
  if (!key) return done(key.failure());
  auto sig = minisign::parse_signature(release.signature);
  if (!sig) return done(sig.failure());
  if (auto named = signed_version_check(*key, *sig, release.version, impl.options.current_version); !named)
    return done(named);
  if (!update_url_allowed(release.url)) return done(fail("The release's download address must use https: " + release.url));
  auto fd = new_release_file();
  if (!fd) return done(fd.failure());

  auto d = std::make_unique<Download>();
  d->impl = impl_;
  d->progress = std::move(progress);
  d->done = std::move(done);
  d->fd = *fd;
  d->key = *key;
  d->signature = std::move(*sig);
  d->version = release.version;

  d->msg = soup_message_new(SOUP_METHOD_GET, release.url.c_str());
  // finish also clears busy, which is not yet set, and the Download's destructor closes the memfd.
  if (!d->msg) return d->finish(std::move(d), fail("The release's download address is not valid: " + release.url));
  impl.busy = true;
  log::info(kTarget, "Downloading update", {{"version", release.version}, {"url", release.url}});
  // Ownership passes to the async send, and on_sent takes it back.
  Download* raw = d.release();
  soup_session_send_async(impl.session, raw->msg, G_PRIORITY_DEFAULT, impl.cancellable, on_sent, raw);
}

// Requires a staged release and no running operation. The AppImage path completes synchronously;
// the package path starts the installer and completes from its callback.
void Updater::install(Done done) {
  Impl& impl = *impl_;
  if (impl.busy) return done(fail("An update is already being downloaded or installed"));
  if (impl.staged < 0) return done(fail("No verified update has been downloaded"));
  const InstallTarget& target = impl.options.target;

  if (target.kind == InstallTarget::Kind::appimage) {
    auto replaced = replace_appimage(impl.staged, target.path);
    // The staged release is dropped whether or not the replacement succeeded, so a failed install
    // needs a new download.
    impl.drop_staged();
    if (!replaced) {
      log::error(kTarget, "Update install failed", {{"err", replaced.error()}});
      return done(replaced);
    }
    log::info(kTarget, "Update installed", {{"path", target.path}});
    return done(Result<void>());
  }
  if (target.kind != InstallTarget::Kind::deb && target.kind != InstallTarget::Kind::rpm) {
    return done(fail("This copy of Juv was not installed from a package or an AppImage, so it cannot update itself"));
  }

  // The elevation prompt runs the package manager by absolute path: its environment is reset.
  // The package manager reads the sealed release through this process's descriptor, which
  // stays open until it is done.
  std::vector<std::string> argv = target.elevate;
  // The command is the elevate prefix, then "dpkg -i /proc/<pid>/fd/<n>" for deb, or the same with
  // "rpm -U" for rpm.
  if (target.kind == InstallTarget::Kind::deb) {
    argv.insert(argv.end(), {program_path("dpkg"), "-i", fd_path(impl.staged)});
  } else {
    argv.insert(argv.end(), {program_path("rpm"), "-U", fd_path(impl.staged)});
  }
  std::vector<const char*> cargv;
  for (const auto& a : argv) cargv.push_back(a.c_str());
  cargv.push_back(nullptr);
  GError* err = nullptr;
  // stderr is merged into stdout, so the captured output includes the installer's error messages
  // for the failure text below.
  GSubprocess* proc = g_subprocess_newv(cargv.data(), static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                                    G_SUBPROCESS_FLAGS_STDERR_MERGE),
                                        &err);
  if (!proc) {
    std::string error = "Could not start the package installer: " + gerror_text(err);
    g_clear_error(&err);
    // A failed start also drops the staged release.
    impl.drop_staged();
    return done(fail(error));
  }
  impl.busy = true;
  log::info(kTarget, "Installing update package", {{"package", argv.back()}});
  struct Install {
    std::shared_ptr<Impl> impl;
    Done done;
  };
  g_subprocess_communicate_utf8_async(
      proc, nullptr, impl.cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Install> in(static_cast<Install*>(data));
        GSubprocess* proc = G_SUBPROCESS(source);
        GError* err = nullptr;
        char* out = nullptr;
        gboolean ok = g_subprocess_communicate_utf8_finish(proc, result, &out, nullptr, &err);
        std::string output = out ? out : "";
        g_free(out);
        g_object_unref(proc);
        // Once the Updater is gone nothing is reported, and busy and staged no longer matter.
        if (!in->impl->alive) {
          g_clear_error(&err);
          return;
        }
        in->impl->busy = false;
        // The staged release is dropped after the installer exits, whatever the result. Until then
        // the descriptor stays open for the installer to read.
        in->impl->drop_staged();
        std::string error;
        if (!ok) {
          error = "The package installer failed: " + gerror_text(err);
          g_clear_error(&err);
        } else if (!g_subprocess_get_if_exited(proc) || g_subprocess_get_exit_status(proc) != 0) {
          int status = g_subprocess_get_if_exited(proc) ? g_subprocess_get_exit_status(proc) : -1;
          // With an elevation prefix, exit statuses 126 and 127 are read as a dismissed prompt and
          // as failed authentication. Without a prefix they fall through to the generic message.
          if (!in->impl->options.target.elevate.empty() && status == 126) {
            error = "The update was not installed: the administrator password prompt was dismissed";
          } else if (!in->impl->options.target.elevate.empty() && status == 127) {
            error = "The update was not installed: administrator authentication failed";
          } else {
            // The installer's last line of output usually names the problem.
            while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
            // For output ending in "...\nerror: conflicts\n", the trailing newlines are trimmed
            // and "error: conflicts" is reported after the exit status.
            std::string last = output.substr(output.find_last_of('\n') == std::string::npos ? 0 : output.find_last_of('\n') + 1);
            error = "The package installer failed (exit status " + std::to_string(status) + ")" +
                    (last.empty() ? std::string{} : ": " + last);
          }
        }
        if (error.empty()) {
          log::info(kTarget, "Update installed");
          return in->done(Result<void>());
        }
        log::error(kTarget, "Update install failed", {{"err", error}});
        in->done(fail(std::move(error)));
      },
      new Install{impl_, std::move(done)});
}

void Updater::download_and_install(const UpdateRelease& release, Progress progress, Done done) {
  // done is shared because both the download-failure path and the install callback need it. The
  // weak pointer lets the download callback skip install when Impl no longer exists.
  std::weak_ptr<Impl> weak = impl_;
  auto shared_done = std::make_shared<Done>(std::move(done));
  download(release, std::move(progress), [this, weak, shared_done](Result<void> downloaded) {
    if (!downloaded) return (*shared_done)(std::move(downloaded));
    if (weak.expired()) return;
    install([shared_done](Result<void> installed) { (*shared_done)(std::move(installed)); });
  });
}

}  // namespace juv::shell
