/*
 * Provides process, temporary directory, session bus and X11 helpers for host tests. spawn forks a
 * program into its own process group, with stdout and stderr going to files in a per-child
 * temporary directory. Child owns one such process and reads those files back. PrivateBus starts a
 * dbus-daemon and keeps the address it prints. find_window polls the X server for a visible
 * top-level window by owner process and title, and close_window asks a window to close the way a
 * window manager would.
 */
#include "support/process.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace juv::test {

// A missing or unreadable file gives an empty string.
std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// On fork failure the parent receives -1 unchanged. In the child, an empty value in env unsets
// that variable instead of setting it empty.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out, const std::string& err) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Its own process group lets Child::kill signal the program together with anything it started.
  setpgid(0, 0);
  for (const auto& [k, v] : env) {
    if (v.empty()) unsetenv(k.c_str());
    else setenv(k.c_str(), v.c_str(), 1);
  }
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(o, 1);
  dup2(e, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // _exit skips static destructors in the child, which would otherwise delete the directories
  // temp_dir made for the parent. 127 is the usual code for a program that could not be executed.
  _exit(127);
}

}  // namespace

// Without JUV_BUILD_DIR, the path is relative to the current directory.
std::string juv_binary() {
  const char* dir = std::getenv("JUV_BUILD_DIR");
  return std::string(dir ? dir : "build") + "/juv";
}

std::string temp_dir(const std::string& prefix) {
  // Removed when the test program ends (the programs under test may still write to them
  // until then).
  static struct Made {
    std::vector<std::string> dirs;
    ~Made() {
      std::error_code ec;
      for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    }
  } made;
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place; on failure the caller gets an empty path.
  if (!mkdtemp(tmpl.data())) return "";
  made.dirs.push_back(tmpl);
  return tmpl;
}

PrivateBus::PrivateBus() {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
    _exit(127);
  }
  // The parent closes its write end so that read sees end of file if the daemon exits; the address
  // then stays empty.
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  address_ = line;
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Reaps the daemon so it does not linger as a zombie.
    waitpid(pid_, nullptr, 0);
  }
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  dir_ = temp_dir("juv-child");
  pid_ = spawn(argv, env, dir_ + "/out", dir_ + "/err");
}

Child::~Child() {
  kill();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Polls every 10 ms, and the do-while still checks once when the timeout is zero. A finished
// status is cached and returned on later calls. A signal death is reported shell-style as 128 plus
// the signal, so SIGKILL gives 137.
std::optional<int> Child::wait(int timeout_ms) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

void Child::kill() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    wait(5000);
  }
}

std::string Child::out() const { return read_file(dir_ + "/out"); }
std::string Child::err() const { return read_file(dir_ + "/err"); }

// Rereads the whole output file on every poll, every 20 ms.
bool wait_for_output(const Child& c, const std::string& text, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    if (c.out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

namespace {

// Matches only when _NET_WM_PID equals pid and the window name equals title exactly. With True,
// XInternAtom does not create the atom, so a missing atom means no window carries it.
std::optional<XWindowInfo> inspect(Display* d, Window w, pid_t pid, const std::string& title) {
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) != Success ||
      !data)
    return std::nullopt;
  // Xlib returns format-32 property items as longs.
  const long owner = *reinterpret_cast<long*>(data);
  XFree(data);
  if (owner != pid) return std::nullopt;
  char* name = nullptr;
  if (!XFetchName(d, w, &name) || !name) return std::nullopt;
  const bool match = title == name;
  XFree(name);
  if (!match) return std::nullopt;
  XWindowInfo info;
  info.id = w;
  XWindowAttributes attrs;
  XGetWindowAttributes(d, w, &attrs);
  info.width = attrs.width;
  info.height = attrs.height;
  XSizeHints hints;
  long supplied = 0;
  // The minimum size is filled in only when the hints include PMinSize.
  if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
    info.min_width = hints.min_width;
    info.min_height = hints.min_height;
  }
  Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", True);
  if (motif != None && XGetWindowProperty(d, w, motif, 0, 5, False, AnyPropertyType, &type, &format, &n, &after,
                                          &data) == Success && data) {
    auto* v = reinterpret_cast<long*>(data);
    // In the Motif hints, bit 2 of the flags field marks the third field (decorations) as present,
    // and a zero there means no decorations.
    info.undecorated = n >= 3 && (v[0] & 2) && v[2] == 0;
    XFree(data);
  }
  return info;
}

// Opens the display, trying again until `end`: an X server that resets when its last client
// leaves (Xvfb without -noreset) refuses connections for a moment.
Display* open_display(std::chrono::steady_clock::time_point end) {
  for (;;) {
    if (Display* d = XOpenDisplay(nullptr)) return d;
    if (std::chrono::steady_clock::now() >= end) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::optional<XWindowInfo> find_window(pid_t pid, const std::string& title, int timeout_ms) {
  // Windows may vanish between listing and inspecting them; such errors are not ours.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Display* d = open_display(end);
  if (!d) return std::nullopt;
  std::optional<XWindowInfo> found;
  do {
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    // Only direct children of the root window that are viewable are inspected, and the scan stops
    // at the first match.
    if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
          found = inspect(d, children[i], pid, title);
      }
      if (children) XFree(children);
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (!found && std::chrono::steady_clock::now() < end);
  XCloseDisplay(d);
  return found;
}

// Sends WM_DELETE_WINDOW as a WM_PROTOCOLS client message. A true result only means the event was
// sent, not that the window closed.
bool close_window(unsigned long id) {
  Display* d = open_display(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = id;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const bool ok = XSendEvent(d, id, False, NoEventMask, &ev) != 0;
  XFlush(d);
  XCloseDisplay(d);
  return ok;
}

}  // namespace juv::test
