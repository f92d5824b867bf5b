#pragma once
// The application's one window, labelled "main": an undecorated GTK window holding the web
// view that shows the embedded interface on the app://localhost origin. Ctrl+= / Ctrl+- /
// Ctrl+0 and Ctrl with the wheel zoom the page; the level is kept for the next start. The window owns the
// web view and its web context; the page's calls go to the bridge it is given, and the
// bridge's events go to the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "bridge/bridge.hpp"
#include "shell/frame_stream.hpp"
#include "shell/zoom.hpp"

namespace juv::shell {

struct WindowOptions {
  bool automation = false;  // let WebKitWebDriver drive the web view
};

class Window {
 public:
  explicit Window(bridge::Bridge& bridge);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Registers the app:// scheme, the page's message handlers and the window commands, and
  // opens the window. Main thread, once.
  void open(const WindowOptions& options);

  // Closes the window, lets the web view's storage reach the disk, then ends the main loop;
  // exit_status() then gives `status`. Safe to call more than once (the first status wins).
  void close(int status);

  // The window and its web view, or nullptr once they are gone.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // The page's zoom, or nullptr before open().
  const Zoom* zoom() const { return zoom_.get(); }
  // The status given to close() (0 when the user closed the window).
  int exit_status() const { return status_; }
  // Frames of the watched shares for the page (read at kFramesPath); shared with the voice
  // media thread, which may outlive the window.
  const std::shared_ptr<FrameStream>& frames() const { return frames_; }

 private:
  struct Callbacks;
  friend struct Callbacks;

  void add_window_commands();
  std::string page_origin() const;

  bridge::Bridge& bridge_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  bool closing_ = false;
  int status_ = 0;
  int last_width_ = 0, last_height_ = 0;
  GdkWindowState gdk_state_ = GdkWindowState(0);
  bool painted_ = false, frame_shown_ = false;
  std::unique_ptr<Zoom> zoom_;
  double wheel_ = 0;  // smooth-scroll distance turned with Ctrl held, not yet a zoom step
  std::shared_ptr<FrameStream> frames_;
};

// Sets the web engine's environment for the configured painting; called once, early, while
// the process still has a single thread (the environment is not safe to change later).
void prepare_engine_environment();

// Where the web view keeps its storage: <user data dir>/<identifier>.
std::string website_data_directory();

}  // namespace juv::shell
