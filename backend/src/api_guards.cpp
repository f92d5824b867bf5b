// The guards of the REST API: who calls, whether the caller may use the product, and whether
// the server, room or conversation named in the path is one the caller can see.
#include <cstring>

#include "api.hpp"
#include "endpoints.hpp"

namespace juvb {

void caller(Req& r) {
  r.caller = require_bearer(r.app, r.msg);
  // An image upload's body is the picture itself, read by its endpoint.
  const char* type = soup_message_headers_get_one(soup_server_message_get_request_headers(r.msg), "Content-Type");
  if (r.method == "POST" && type && std::strncmp(type, "image/", 6) == 0) return;
  if (r.method == "POST" || r.method == "PATCH" || r.method == "PUT") r.body = parse_json_body(r.msg);
}

void with_access(Req& r) { r.me = require_access(r); }

void server_member(Req& r) {
  Stmt s(r.app.db, "SELECT role FROM server_members WHERE server_id = ?1 AND user_id = ?2");
  s.bind(1, r.param("sid")).bind(2, r.me.id);
  // A server the caller is not in does not exist for them.
  if (!s.step()) throw HttpError{404, "Server not found"};
  r.role = s.text(0);
}

void room_of_server(Req& r) {
  if (!room_in_server(r.app, r.param("rid"), r.param("sid"))) throw HttpError{404, "Room not found"};
}

void conversation(Req& r) {
  auto other = conversation_other(r.app, r.param("cid"), r.me.id);
  if (!other) throw HttpError{404, "Conversation not found"};
  r.other_user = *other;
}

}  // namespace juvb
