#pragma once
// The handlers and guards of the route table (routes.cpp), by the file that defines them.
#include "router.hpp"

namespace juvb {

// api_public.cpp: no token needed.
void get_health(Req& r);
void post_beacon_disconnect(Req& r);
void get_update_manifest(Req& r);
void get_media(Req& r);

// Guards of the REST API (api_guards.cpp).
void caller(Req& r);          // bearer token (401), then the JSON body of POST, PATCH and PUT (400, 413)
void with_access(Req& r);     // a profile that may use the product (404, 403)
void server_member(Req& r);   // the caller is a member of :sid (404 "Server not found"); sets r.role
void room_of_server(Req& r);  // :rid is a room of :sid (404 "Room not found")
void conversation(Req& r);    // the caller takes part in :cid (404 "Conversation not found"); sets r.other_user

// api_users.cpp: /users/me.
void get_me(Req& r);
void set_up_me(Req& r);
void update_me(Req& r);
void upload_avatar(Req& r);

// api_friends.cpp: /friends.
void list_friends(Req& r);
void list_friend_requests(Req& r);
void send_friend_request(Req& r);
void accept_friend_request(Req& r);
void decline_friend_request(Req& r);
void block_user(Req& r);
void list_blocks(Req& r);
void unblock_user(Req& r);
void remove_friend_or_request(Req& r);

// api_dms.cpp: /dms.
void list_conversations(Req& r);
void mark_conversation_read(Req& r);
void open_conversation(Req& r);
void list_direct_messages(Req& r);
void post_direct_message(Req& r);
void edit_direct_message(Req& r);
void delete_direct_message(Req& r);

// api_images.cpp: images of room and direct messages.
void post_room_image(Req& r);
void get_room_image(Req& r);
void get_room_image_thumb(Req& r);
void post_direct_image(Req& r);
void get_direct_image(Req& r);
void get_direct_image_thumb(Req& r);

// api_servers.cpp: /servers, their members and invites.
void join_by_invite(Req& r);
void list_my_servers(Req& r);
void create_server(Req& r);
void get_server(Req& r);
void update_server(Req& r);
void delete_server(Req& r);
void upload_server_icon(Req& r);
void remove_server_icon(Req& r);
void create_invite(Req& r);
void invite_friend(Req& r);
void leave_server(Req& r);
void remove_member(Req& r);
void list_bans(Req& r);
void ban_member(Req& r);
void lift_ban(Req& r);
void change_member_role(Req& r);

// api_rooms.cpp: /servers/{id}/rooms and their messages.
void create_room(Req& r);
void update_room(Req& r);
void delete_room(Req& r);
void reorder_rooms(Req& r);
void list_room_messages(Req& r);
void mark_room_read(Req& r);
void post_room_message(Req& r);
void edit_room_message(Req& r);
void delete_room_message(Req& r);

// api_chat.cpp: reactions (PUT adds, DELETE removes; both idempotent).
void add_room_reaction(Req& r);
void remove_room_reaction(Req& r);
void add_direct_reaction(Req& r);
void remove_direct_reaction(Req& r);

// api_search.cpp: full-text search of what the caller can read.
void search_server(Req& r);
void search_direct_messages(Req& r);

// voice.cpp: /voice/rooms/{id}/...
void voice_token(Req& r);
void voice_join(Req& r);
void voice_leave(Req& r);

// auth_service.cpp: /auth/v1/...
void sign_in_page(Req& r);       // GET starts a sign-in, POST is the demo picker's form
void provider_callback(Req& r);  // where the provider sends the person back
void grant_token(Req& r);        // grant_type=pkce (code exchange) or refresh_token
void get_signed_in_user(Req& r);
void sign_out(Req& r);

// realtime.cpp: /realtime/v1/api/broadcast.
void broadcast_from_rest(Req& r);

}  // namespace juvb
