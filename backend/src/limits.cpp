/*
 * Reads the backend's limits, letting JUV_BACKEND_<NAME> environment variables override the
 * compiled defaults. from_env writes a field only when its variable parses whole as a positive
 * number; limits_from_env applies it field by field.
 */
#include "limits.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace juvb {

namespace {

template <class T>
void from_env(const char* name, T& field) {
  const char* v = std::getenv((std::string("JUV_BACKEND_") + name).c_str());
  if (!v || !*v) return;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  // Trailing text such as "10MB" or a zero or negative value keeps the default; integer fields
  // truncate, so "1.9" gives 1.
  if (end && *end == '\0' && d > 0) field = static_cast<T>(d);
}

}  // namespace

long long max_image_bytes() {
  // The static initialiser reads the environment once per process, so later changes to the
  // variable are ignored.
  static const long long bytes = [] {
    long long v = 10 * 1024 * 1024;
    from_env("IMAGE_MAX_BYTES", v);
    return v;
  }();
  return bytes;
}

long long max_body_bytes(const char* method, const char* content_type) {
  const bool image = method && std::strcmp(method, "POST") == 0 && content_type &&
                     std::strncmp(content_type, "image/", 6) == 0;
  // The max keeps image uploads at least kMaxBodyBytes: JUV_BACKEND_IMAGE_MAX_BYTES=1000 still
  // allows 3 MiB.
  return image ? std::max(max_image_bytes(), kMaxBodyBytes) : kMaxBodyBytes;
}

Limits limits_from_env() {
  Limits l;
  from_env("HTTP_REQUEST_TIMEOUT_MS", l.http_request_timeout_ms);
  from_env("HTTP_IDLE_TIMEOUT_MS", l.http_idle_timeout_ms);
  from_env("HTTP_SWEEP_INTERVAL_MS", l.http_sweep_interval_ms);
  from_env("LISTEN_BACKLOG", l.listen_backlog);
  from_env("WS_MAX_MESSAGE_BYTES", l.ws_max_message_bytes);
  from_env("WS_MESSAGES_PER_SECOND", l.ws_messages_per_second);
  from_env("WS_MESSAGE_BURST", l.ws_message_burst);
  from_env("WS_BYTES_PER_SECOND", l.ws_bytes_per_second);
  from_env("WS_BYTE_BURST", l.ws_byte_burst);
  from_env("WS_MAX_QUEUED_BYTES", l.ws_max_queued_bytes);
  from_env("WS_CLOSE_GRACE_MS", l.ws_close_grace_ms);
  return l;
}

}  // namespace juvb
