#pragma once
// The page's zoom: a ladder of levels from 50 % to 300 % that Ctrl+= / Ctrl+- step through and
// Ctrl+0 resets, kept in a small JSON file so the next start opens at the same size. Only the
// level is here; the window turns key presses and wheel turns into these calls.
#include <string>

namespace juv::shell {

class Zoom {
 public:
  // Reads the level kept in `file` (1.0 when there is none, or when it cannot be read).
  explicit Zoom(std::string file);

  double level() const { return level_; }
  // One step larger, one smaller, back to 100 %; each writes the new level to the file and
  // returns true when the level changed.
  bool zoom_in();
  bool zoom_out();
  bool reset();

  // The nearest step to any level (what a hand-edited file is read as).
  static double nearest_step(double level);

 private:
  bool set(double level);

  std::string file_;
  double level_ = 1.0;
};

// Where the window keeps its zoom: <user config dir>/<identifier>/window-state.json.
std::string window_state_file();

}  // namespace juv::shell
