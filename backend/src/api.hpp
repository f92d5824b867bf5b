#pragma once
// Helpers of the REST endpoints (users, friends, direct messages, servers): the caller's
// profile, body fields, texts, images and the records the replies are made of.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core.hpp"
#include "db.hpp"
#include "router.hpp"

namespace juvb {

// Throws 404 when the caller has no profile.
Me require_profile(Req& r);
// Throws 403 unless the caller's profile may use the product (access and not suspended).
Me require_access(Req& r);

// Body field helpers: missing or wrongly typed fields throw 400 with a message naming them.
std::string body_string(Req& r, const char* key);
// An id given in the body: a string of 1 to 128 bytes.
std::string required_id(Req& r, const char* key);
std::optional<std::string> query_param(Req& r, const char* key);
// The "content" of a new or edited message: 1 to 4000 characters once trimmed.
std::string message_content(Req& r);

// A page of a message list (room or conversation), in the lists' one total order: creation
// time, then id (message ids sort in the order they were made, see new_ordered_id).
//
//   ?cursor=<opaque>&limit=N  the N messages (1..200, default 100) just before the cursor; an
//                             empty cursor means the newest. Answers {"messages": [...oldest
//                             first], "olderCursor": the cursor of the page before, or null
//                             when these reach the first message}.
//   ?before=<ISO time>&limit=N  the older form: the N messages created before that time, as a
//                             bare list (messages of the same millisecond as the bound can be
//                             missed: use the cursor to page).
//   neither                   the newest N, as a bare list.
struct MessageListQuery {
  // "SELECT <columns> FROM ... WHERE <conditions> " over parameters ?1..?(first_free - 1)
  // (message table alias m); `bind` binds them.
  std::string select;
  int first_free;
  std::function<void(Stmt&)> bind;
  std::function<nlohmann::json(Stmt&)> row;  // a message record with "id" and "createdAt"
};
void reply_message_page(Req& r, const MessageListQuery& q);
// Trims white space; counts characters (code points); throws 400 outside [min, max].
std::string checked_text(const std::string& raw, const char* what, size_t min, size_t max);
size_t utf8_length(const std::string& s);

// Validates a base64 image (png, jpeg, gif, webp; at most 2 MiB), stores it and returns the
// stored reference "/media/<id>".
std::string store_image(Req& r, const std::string& base64, const std::string& content_type);
// Deletes an uploaded image that was replaced ("/media/<id>" references only).
void forget_media(App& app, const std::optional<std::string>& stored);

nlohmann::json profile_json(App& app, const std::string& user_id);
nlohmann::json room_message_json(App& app, const std::string& message_id);
nlohmann::json direct_message_json(App& app, const std::string& message_id);
nlohmann::json room_json(App& app, const std::string& room_id);
nlohmann::json member_json(App& app, const std::string& server_id, const std::string& user_id);

// The user's role in the server, or nullopt when not a member.
std::optional<std::string> role_of(App& app, const std::string& server_id, const std::string& user_id);
// Throws 403 ("Only the owner or an admin can <what>") unless the role manages the server.
void require_manager(const std::string& role, const char* what);

// Replies, reactions and mentions of room and direct messages (api_chat.cpp).
enum class MessageKind { room, direct };

// Read state (read_state.cpp): a room's or a conversation's messages from others created after
// `since` and after the newest one the user marked read (all of them when none was), counted
// up to `cap`; with `mentioning`, only those that mention the user.
long long unread_count(App& app, MessageKind kind, const std::string& target_id, const std::string& user_id,
                       long long cap, const std::string& since = "", bool mentioning = false);
// Whether a room has a message of another member, not yet expired, that the user has not read.
bool room_unread(App& app, const std::string& room_id, const std::string& user_id);
// How many of those mention the user (up to kMaxMentionCount).
long long room_mentions(App& app, const std::string& room_id, const std::string& user_id);
constexpr long long kMaxMentionCount = 100;
// Marks the room or conversation read through its newest message and tells the user's other
// connections (`where` is the event's subject). Nothing happens when it has no message.
void mark_read(App& app, MessageKind kind, const std::string& target_id, const std::string& user_id,
               const nlohmann::json& where);
// Adds "replyTo" (when `reply_to` is set), "reactions" and "mentions" (when there are any) to
// a message record that has "id", "content" and "serverId" (room) or "conversationId" (direct).
// Images of messages (api_images.cpp): `image` in a message record when it has one; the files
// of the images that rows matching `where` (over message_images i, one parameter ?1) name,
// gathered before those rows go; removing such files once no row names them; and removing
// every file no row names that is older than `older_than_ms` (after cascades).
void add_message_image(App& app, MessageKind kind, nlohmann::json& message);
std::vector<std::string> image_files_of(App& app, const char* where, const std::string& value);
void drop_unused_image_files(App& app, const std::vector<std::string>& hashes);
int sweep_image_files(App& app, long long older_than_ms);
void add_message_extras(App& app, MessageKind kind, nlohmann::json& message, const std::optional<std::string>& reply_to);
// [{emoji, count, userIds}] of a message, in the order the emoji were first used.
nlohmann::json message_reactions(App& app, MessageKind kind, const std::string& message_id);
// The body's optional "replyTo": nullopt, or the id of a live message of the same room or
// conversation (`container_id`); anything else is 400.
std::optional<std::string> reply_target(Req& r, MessageKind kind, const std::string& container_id);

}  // namespace juvb
