#pragma once
// Desktop notifications for the page: "plugin:notification|notify" shows one through the
// desktop's notification service (org.freedesktop.Notifications on the session bus), or through
// the desktop portal when the program runs in a sandbox (a /.flatpak-info file). A notification
// carries a title, a body (shortened; always plain text: markup the service would read is
// escaped), an optional picture (PNG/JPEG/WebP bytes in base64, the sender's avatar) and an
// optional target (what the page opens when the notification is clicked).
//
// Clicking one raises the window and emits "notification://activated" with {target} to the page.
// Without a notification service the call fails with the reason; the page carries on.
#include <gio/gio.h>

#include <functional>
#include <map>
#include <string>

#include "bridge/bridge.hpp"

namespace juv::shell {

// Longest body sent, in characters; longer text ends with an ellipsis.
inline constexpr std::size_t kNotificationBodyChars = 200;

// `text` cut to at most `max_chars` characters (whole UTF-8 characters) with "…" at the end when
// cut; control characters other than newlines become spaces. Invalid UTF-8 is replaced.
std::string shorten_notification_text(const std::string& text, std::size_t max_chars);

class Notifications {
 public:
  // Registers the facility on the bridge (which must outlive it). `raise` brings the window to
  // the front when a notification is clicked. Main thread.
  Notifications(bridge::Bridge& bridge, std::function<void()> raise);
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

 private:
  struct Pending;
  void notify(bridge::Args& args, bridge::Reply reply);
  void send(Pending* pending, bool escape_markup);
  void send_portal(Pending* pending);
  void activated(const std::string& target);
  bool connect();
  static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                        const gchar* signal, GVariant* params, gpointer self);

  bridge::Bridge& bridge_;
  std::function<void()> raise_;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  bool portal_ = false;
  int markup_ = -1;  // whether the service reads markup in bodies; -1 until asked
  std::map<guint32, std::string> targets_;          // the service's notification id → target
  std::map<std::string, std::string> portal_targets_;  // the portal's id (ours) → target
  unsigned long long next_portal_id_ = 1;
};

}  // namespace juv::shell
