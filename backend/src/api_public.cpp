// Endpoints without a token: the health check, the page's unload beacon, the desktop
// client's update manifest and uploaded images.
#include "api.hpp"
#include "endpoints.hpp"

namespace juvb {

void get_health(Req& r) { reply_json(r.msg, 200, {{"status", "ok"}}); }

void post_beacon_disconnect(Req& r) { reply_no_content(r.msg); }

// The desktop client's default update endpoint: this backend publishes no releases.
void get_update_manifest(Req& r) { reply_no_content(r.msg); }

// Uploaded avatars and icons; their ids are unguessable, so no token is needed.
void get_media(Req& r) {
  Stmt s(r.app.db, "SELECT content_type, data FROM media WHERE id = ?1");
  s.bind(1, r.param("id"));
  if (!s.step()) throw HttpError{404, "Not found"};
  const std::string type = s.text(0), data = s.blob(1);
  SoupMessageHeaders* res = soup_server_message_get_response_headers(r.msg);
  soup_message_headers_replace(res, "Cache-Control", "public, max-age=31536000, immutable");
  soup_message_headers_replace(res, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(res, "Cross-Origin-Resource-Policy", "cross-origin");
  soup_server_message_set_status(r.msg, 200, nullptr);
  soup_server_message_set_response(r.msg, type.c_str(), SOUP_MEMORY_COPY, data.data(), data.size());
}

}  // namespace juvb
