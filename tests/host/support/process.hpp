#pragma once
// Helpers for tests that start the real juv executable: a private session bus, a child
// process with its output in files, and X11 access to its window.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace juv::test {

// A session bus of our own, so single-instance tests never meet another juv.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

class Child {
 public:
  // env: variables to set ("" value unsets it); the rest is inherited.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Child();
  // Exit status, or nullopt when still running after timeout_ms.
  std::optional<int> wait(int timeout_ms);
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }
  void kill();

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::optional<int> status_;
};

// Polls until text appears in the child's standard output.
bool wait_for_output(const Child& c, const std::string& text, int timeout_ms);

std::string juv_binary();
std::string temp_dir(const std::string& prefix);
// The whole content of a file, as bytes; empty when it cannot be read.
std::string read_file(const std::string& path);

struct XWindowInfo {
  unsigned long id = 0;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool undecorated = false;  // Motif hints ask for no decorations
};

// The top-level window titled `title` that belongs to process `pid`.
std::optional<XWindowInfo> find_window(pid_t pid, const std::string& title, int timeout_ms);
// Asks the window to close, as a window manager's close button does.
bool close_window(unsigned long id);

}  // namespace juv::test
