/*
 * Shows desktop notifications for the page's "plugin:notification|notify" calls and reports clicks
 * back. It uses the freedesktop notification service or, when sandboxed, the desktop portal.
 * notify gathers title, body, target and an optional picture into a heap-allocated Pending and
 * connects to the session bus on first use. It then hands the Pending to send or send_portal, and
 * settle finishes the asynchronous D-Bus reply, answers the page and deletes the Pending. Each
 * sent notification's target is remembered by id, and on_signal turns an ActionInvoked signal into
 * activated.
 */
#include "shell/notifications.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <utility>

#include "common/log/log.hpp"
#include "shell/config.hpp"

namespace juv::shell {

using nlohmann::json;

namespace {
constexpr std::string_view kTarget = "juv_desktop_lib::notifications";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalInterface = "org.freedesktop.portal.Notification";
constexpr std::size_t kMaxPictureBase64 = 2 * 1024 * 1024;
constexpr int kPictureSide = 96;

// The choice between the portal and the notification service rests only on this file's presence.
bool sandboxed() { return g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS); }

// The picture scaled to fit kPictureSide, or nullptr when the bytes are not an image.
GdkPixbuf* decode_picture(const std::string& base64) {
  if (base64.empty() || base64.size() > kMaxPictureBase64) return nullptr;
  gsize length = 0;
  guchar* bytes = g_base64_decode(base64.c_str(), &length);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* picture = nullptr;
  if (length > 0 && gdk_pixbuf_loader_write(loader, bytes, length, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader)) {
      const int w = gdk_pixbuf_get_width(full), h = gdk_pixbuf_get_height(full);
      // Pictures are only shrunk, never enlarged: 400×200 gives scale 0.24 and 96×48, while 50×50
      // keeps scale 1. Each side is kept at least 1 pixel.
      const double scale = std::min(1.0, double(kPictureSide) / std::max(w, h));
      picture = gdk_pixbuf_scale_simple(full, std::max(1, int(w * scale)), std::max(1, int(h * scale)),
                                        GDK_INTERP_BILINEAR);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  g_free(bytes);
  return picture;
}

// The "image-data" hint: width, height, row stride, alpha, bits per sample, channels, pixels.
GVariant* image_data(GdkPixbuf* p) {
  const int h = gdk_pixbuf_get_height(p), stride = gdk_pixbuf_get_rowstride(p);
  const int channels = gdk_pixbuf_get_n_channels(p), bits = gdk_pixbuf_get_bits_per_sample(p);
  // The last row may be shorter than the stride.
  const gsize size = gsize(stride) * (h - 1) + gsize(gdk_pixbuf_get_width(p)) * ((channels * bits + 7) / 8);
  // For 96×48 RGBA at 8 bits with stride 384, the size is 384×47 + 96×4 = 18432 bytes, so nothing
  // past the last pixel is read.
  GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, gdk_pixbuf_read_pixels(p), size, 1);
  return g_variant_new("(iiibii@ay)", gdk_pixbuf_get_width(p), h, stride, gdk_pixbuf_get_has_alpha(p), bits,
                       channels, pixels);
}
}  // namespace

// Counts whole characters of the UTF-8-valid copy. When a character remains after max_chars,
// trailing spaces and newlines are trimmed and "…" is appended, so "hello world" with 6 gives
// "hello…". Text of exactly max_chars characters comes back uncut.
std::string shorten_notification_text(const std::string& text, std::size_t max_chars) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out;
  std::size_t count = 0;
  for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
    if (count == max_chars) {
      // Keep the cut clean: no trailing spaces before the ellipsis.
      while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
      out += "\u2026";
      break;
    }
    const gunichar c = g_utf8_get_char(p);
    // Format characters, such as zero-width and direction marks, are replaced along with controls;
    // only newlines are kept.
    if (c != '\n' && (g_unichar_iscntrl(c) || g_unichar_type(c) == G_UNICODE_FORMAT)) {
      out += ' ';
    } else {
      out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    }
    ++count;
  }
  g_free(valid);
  return out;
}

// Owns one reference to picture, released on destruction. self points back to the Notifications
// that sent it.
struct Notifications::Pending {
  std::string title, body, target;
  GdkPixbuf* picture = nullptr;
  bridge::Reply reply;
  Notifications* self;
  ~Pending() {
    if (picture) g_object_unref(picture);
  }
};

namespace {
// Ends a call to the service: `shown` answers the page from the reply, or the page is told why
// nothing was shown. Frees the pending notification either way.
template <typename Pending, typename Shown>
void settle(GObject* src, GAsyncResult* res, Pending* pending, Shown shown) {
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
  if (!v) {
    pending->reply.reject(std::string("The notification could not be shown: ") + err->message);
    g_error_free(err);
  } else {
    shown(pending, v);
    g_variant_unref(v);
  }
  // Deleted on both paths, so every Pending passed to an async call is freed exactly once here.
  delete pending;
}
}  // namespace

Notifications::Notifications(bridge::Bridge& bridge, std::function<void()> raise)
    : bridge_(bridge), raise_(std::move(raise)) {
  bridge_.add("plugin:notification|notify", [this](bridge::Args& a, bridge::Reply r) { notify(a, std::move(r)); });
}

Notifications::~Notifications() {
  if (bus_) {
    // Unsubscribing stops on_signal, which holds this as user data, from running after
    // destruction.
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

// Connects lazily and caches the bus. A failed attempt leaves bus_ null, so the next notify tries
// again. portal_ is fixed at the first successful connection.
bool Notifications::connect() {
  if (bus_) return true;
  GError* err = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus_) {
    log::warn(kTarget, "No session bus for notifications", {{"err", err ? err->message : ""}});
    g_clear_error(&err);
    return false;
  }
  portal_ = sandboxed();
  // A click arrives as a signal of the service (or of the portal) on its object.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, portal_ ? kPortalInterface : kService, "ActionInvoked", portal_ ? kPortalPath : kPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  return true;
}

void Notifications::notify(bridge::Args& args, bridge::Reply reply) {
  auto title = args.string("title");
  if (!title) return reply.reject(title.error());
  // The title is capped at 100 characters and the body at kNotificationBodyChars. The picture is
  // null when icon is missing, too large or not an image, and the notification is then shown
  // without one.
  auto* p = new Pending{shorten_notification_text(*title, 100), "", "", nullptr, std::move(reply), this};
  if (const json* body = args.optional("body"); body && body->is_string())
    p->body = shorten_notification_text(body->get<std::string>(), kNotificationBodyChars);
  if (const json* target = args.optional("target"); target && target->is_string()) p->target = target->get<std::string>();
  if (const json* icon = args.optional("icon"); icon && icon->is_string()) {
    p->picture = decode_picture(icon->get<std::string>());
  }
  if (!connect()) {
    p->reply.reject("No notification service: there is no session bus");
    delete p;
    return;
  }
  if (portal_) return send_portal(p);
  // markup_ caches the service's answer: 1 escapes bodies, 0 sends them as they are, and -1 asks
  // first.
  if (markup_ >= 0) return send(p, markup_ == 1);
  // Ask once whether the service reads markup in bodies: if it does, the text is escaped.
  g_dbus_connection_call(
      bus_, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        // Errors are dropped here, so a failed or timed-out query (5 s) is treated below as an
        // unknown answer.
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        bool markup = false;
        if (v) {
          GVariantIter* caps = nullptr;
          g_variant_get(v, "(as)", &caps);
          const gchar* cap = nullptr;
          while (g_variant_iter_loop(caps, "&s", &cap))
            if (g_str_equal(cap, "body-markup")) markup = true;
          g_variant_iter_free(caps);
          g_variant_unref(v);
        }
        // Without an answer nothing is known (ask again next time) and the text is escaped,
        // which is safe either way.
        pending->self->markup_ = v ? int(markup) : -1;
        pending->self->send(pending, v ? markup : true);
      },
      p);
}

void Notifications::send(Pending* p, bool escape) {
  if (escape) {
    // "a<b & c" becomes "a&lt;b &amp; c", which a markup-reading service shows as the original
    // text.
    gchar* escaped = g_markup_escape_text(p->body.c_str(), -1);
    p->body = escaped;
    g_free(escaped);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions come as key/label pairs. The "default" key is the one invoked by a click on the
  // notification, and on_signal matches it.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(context().identifier.c_str()));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));
  if (p->picture) g_variant_builder_add(&hints, "{sv}", "image-data", image_data(p->picture));
  g_dbus_connection_call(
      bus_, kService, kPath, kService, "Notify",
      g_variant_new("(susssasa{sv}i)", context().product_name.c_str(), guint32(0), "", p->title.c_str(),
                    p->body.c_str(), &actions, &hints, gint32(-1)),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        settle(src, res, static_cast<Pending*>(data), [](Pending* pending, GVariant* v) {
          guint32 id = 0;
          g_variant_get(v, "(u)", &id);
          auto& targets = pending->self->targets_;
          // The service's ids are reused after a while; keep only the recent ones.
          if (targets.size() > 200) targets.erase(targets.begin());
          targets[id] = pending->target;
          pending->reply.resolve(id);
        });
      },
      p);
}

void Notifications::send_portal(Pending* p) {
  // The ids are made here, not by the portal: "juv-1", "juv-2" and so on, unique for this object's
  // lifetime.
  const std::string id = "juv-" + std::to_string(next_portal_id_++);
  GVariantBuilder n;
  g_variant_builder_init(&n, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&n, "{sv}", "title", g_variant_new_string(p->title.c_str()));
  g_variant_builder_add(&n, "{sv}", "body", g_variant_new_string(p->body.c_str()));
  g_variant_builder_add(&n, "{sv}", "default-action", g_variant_new_string("open"));
  if (p->picture) {
    gchar* png = nullptr;
    gsize size = 0;
    // The portal takes the icon as a serialized GIcon, so the picture is re-encoded as PNG bytes.
    // If encoding fails, the notification goes out without an icon.
    if (gdk_pixbuf_save_to_buffer(p->picture, &png, &size, "png", nullptr, nullptr)) {
      GBytes* bytes = g_bytes_new_take(png, size);
      GIcon* icon = g_bytes_icon_new(bytes);
      if (GVariant* serialized = g_icon_serialize(icon)) g_variant_builder_add(&n, "{sv}", "icon", serialized);
      g_object_unref(icon);
      g_bytes_unref(bytes);
    }
  }
  // The map is ordered by string, so the entry dropped is the lexically smallest one; "juv-10"
  // sorts before "juv-2".
  if (portal_targets_.size() > 200) portal_targets_.erase(portal_targets_.begin());
  portal_targets_[id] = p->target;
  g_dbus_connection_call(
      bus_, kPortalService, kPortalPath, kPortalInterface, "AddNotification", g_variant_new("(sa{sv})", id.c_str(), &n),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        // The portal returns no id, so the page gets 0 on success.
        settle(src, res, static_cast<Pending*>(data), [](Pending* pending, GVariant*) { pending->reply.resolve(0); });
      },
      p);
}

void Notifications::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* params, gpointer data) {
  auto* self = static_cast<Notifications*>(data);
  if (self->portal_) {
    // The portal's ActionInvoked carries our id, the action name and parameters. Any action on a
    // known id counts as a click.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssav)"))) return;
    const gchar* id = nullptr;
    g_variant_get_child(params, 0, "&s", &id);
    auto it = self->portal_targets_.find(id);
    if (it == self->portal_targets_.end()) return;
    const std::string target = it->second;
    // The entry is erased before activation, so a repeated signal for the same id does nothing.
    self->portal_targets_.erase(it);
    self->activated(target);
    return;
  }
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
  guint32 id = 0;
  const gchar* action = nullptr;
  g_variant_get(params, "(u&s)", &id, &action);
  auto it = self->targets_.find(id);
  // Only the "default" action counts. Unknown ids, such as those already clicked or dropped from
  // the map, are ignored.
  if (it == self->targets_.end() || !g_str_equal(action, "default")) return;
  const std::string target = it->second;
  self->targets_.erase(it);
  self->activated(target);
}

void Notifications::activated(const std::string& target) {
  log::info(kTarget, "Notification clicked");
  if (raise_) raise_();
  bridge_.emit("notification://activated", json{{"target", target}});
}

}  // namespace juv::shell
