/*
 * Holds the page zoom as one of thirteen fixed steps. The level is read once at construction and
 * written back on every change. The constructor snaps whatever number the file holds to the
 * nearest step, so zoom_in and zoom_out start from a step. All three stepping calls go through
 * set, which skips the write when the level is unchanged.
 */
#include "shell/zoom.hpp"

#include <glib.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "common/log/log.hpp"
#include "shell/config.hpp"

namespace juv::shell {
namespace {

constexpr std::string_view kTarget = "juv_desktop_lib::shell::zoom";

constexpr std::array<double, 13> kSteps{0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

// Linear scan for the closest step; the strict < keeps the lower step on a tie. For 1.3 the gaps
// are 0.05 to 1.25 and 0.2 to 1.5, so index 7 (1.25) is returned.
size_t index_of(double level) {
  size_t best = 0;
  for (size_t i = 1; i < kSteps.size(); ++i)
    if (std::fabs(kSteps[i] - level) < std::fabs(kSteps[best] - level)) best = i;
  return best;
}

}  // namespace

double Zoom::nearest_step(double level) {
  if (!std::isfinite(level)) return 1.0;
  return kSteps[index_of(level)];
}

Zoom::Zoom(std::string file) : file_(std::move(file)) {
  std::ifstream in(file_);
  // A file that cannot be opened keeps 1.0 without logging; only a file that opens but holds no
  // numeric "zoom" is warned about.
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed JSON comes back as a discarded value, which fails is_object
  // below.
  const auto state = nlohmann::json::parse(text.str(), nullptr, false);
  if (state.is_object() && state.contains("zoom") && state["zoom"].is_number())
    level_ = nearest_step(state["zoom"].get<double>());
  else
    log::warn(kTarget, "Window state unreadable", {{"file", file_}});
}

bool Zoom::set(double level) {
  if (level == level_) return false;
  // The level changes before the write, so a failed save is logged but still returns true.
  level_ = level;
  // The whole file is written beside and moved over, so a crash never leaves half of it.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file_).parent_path(), ec);
  const std::string text = nlohmann::json{{"zoom", level_}}.dump() + "\n";
  GError* err = nullptr;
  if (!g_file_set_contents(file_.c_str(), text.c_str(), static_cast<gssize>(text.size()), &err)) {
    log::warn(kTarget, "Zoom not saved", {{"err", err ? err->message : "unknown"}});
    if (err) g_error_free(err);
  }
  log::info(kTarget, "Zoom changed", {{"level", level_}});
  return true;
}

bool Zoom::zoom_in() {
  const size_t i = index_of(level_);
  // At the top step the short-circuit skips set and returns false.
  return i + 1 < kSteps.size() && set(kSteps[i + 1]);
}

bool Zoom::zoom_out() {
  const size_t i = index_of(level_);
  return i > 0 && set(kSteps[i - 1]);
}

bool Zoom::reset() { return set(1.0); }

std::string window_state_file() {
  return (std::filesystem::path(g_get_user_config_dir()) / context().identifier / "window-state.json").string();
}

}  // namespace juv::shell
