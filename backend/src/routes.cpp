// Every HTTP endpoint of the backend, in matching order (router.hpp tells how the table is
// walked). Guards run for everything under their path that comes after them, so their place
// in the list is part of the API: e.g. joining by invite comes before the access check of
// /servers, because an invite is how a waitlisted profile gets access.
//
// The gateway (/ws) and the broadcast channels' socket (/realtime/v1/websocket) are WebSocket
// handlers of their own (gateway.cpp, realtime.cpp).
#include "endpoints.hpp"

namespace juvb {

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      // Without a token.
      endpoint("GET", "/health", get_health),
      endpoint("HEAD", "/health", get_health),
      endpoint("POST", "/beacon/disconnect", post_beacon_disconnect, 405),
      endpoint("GET", "/updates/latest.json", get_update_manifest),
      endpoint("GET", "/media/:id", get_media),
      endpoint("HEAD", "/media/:id", get_media),

      // The caller's profile.
      guard("/users", caller),
      endpoint("GET", "/users/me", get_me),
      endpoint("POST", "/users/me/setup", set_up_me),
      endpoint("PATCH", "/users/me", update_me),
      endpoint("POST", "/users/me/avatar", upload_avatar),

      // Friends, friend requests and blocks.
      guard("/friends", caller),
      guard("/friends", with_access),
      endpoint("GET", "/friends", list_friends),
      endpoint("GET", "/friends/requests", list_friend_requests),
      endpoint("POST", "/friends/request", send_friend_request),
      endpoint("POST", "/friends/accept", accept_friend_request),
      endpoint("POST", "/friends/decline", decline_friend_request),
      endpoint("POST", "/friends/block", block_user),
      endpoint("GET", "/friends/blocks", list_blocks),
      endpoint("DELETE", "/friends/blocks/:uid", unblock_user),
      endpoint("DELETE", "/friends/:id", remove_friend_or_request),

      // Direct messages.
      guard("/dms", caller),
      guard("/dms", with_access),
      endpoint("GET", "/dms", list_conversations),
      endpoint("POST", "/dms", open_conversation),
      endpoint("GET", "/dms/search", search_direct_messages),
      guard("/dms/:cid/read", conversation),
      endpoint("POST", "/dms/:cid/read", mark_conversation_read),
      guard("/dms/:cid/messages", conversation),
      endpoint("GET", "/dms/:cid/messages", list_direct_messages),
      endpoint("POST", "/dms/:cid/messages", post_direct_message),
      endpoint("PATCH", "/dms/:cid/messages/:mid", edit_direct_message),
      endpoint("DELETE", "/dms/:cid/messages/:mid", delete_direct_message),
      endpoint("PUT", "/dms/:cid/messages/:mid/reactions/:emoji", add_direct_reaction),
      endpoint("DELETE", "/dms/:cid/messages/:mid/reactions/:emoji", remove_direct_reaction),
      guard("/dms/:cid/images", conversation),
      endpoint("POST", "/dms/:cid/images", post_direct_image),
      endpoint("GET", "/dms/:cid/images/:mid", get_direct_image),
      endpoint("GET", "/dms/:cid/images/:mid/thumb", get_direct_image_thumb),

      // Servers, their rooms and messages, members and invites.
      guard("/servers", caller),
      endpoint("POST", "/servers/join/:code", join_by_invite),
      guard("/servers", with_access),
      endpoint("GET", "/servers/me", list_my_servers),
      endpoint("POST", "/servers", create_server),
      guard("/servers/:sid", server_member),
      endpoint("GET", "/servers/:sid", get_server),
      endpoint("PATCH", "/servers/:sid", update_server),
      endpoint("DELETE", "/servers/:sid", delete_server),
      endpoint("POST", "/servers/:sid/icon", upload_server_icon),
      endpoint("DELETE", "/servers/:sid/icon", remove_server_icon),
      endpoint("POST", "/servers/:sid/rooms", create_room),
      endpoint("PUT", "/servers/:sid/room-order", reorder_rooms),
      endpoint("GET", "/servers/:sid/search", search_server),
      guard("/servers/:sid/rooms/:rid", room_of_server),
      endpoint("PATCH", "/servers/:sid/rooms/:rid", update_room),
      endpoint("DELETE", "/servers/:sid/rooms/:rid", delete_room),
      endpoint("GET", "/servers/:sid/rooms/:rid/messages", list_room_messages),
      endpoint("POST", "/servers/:sid/rooms/:rid/read", mark_room_read),
      endpoint("POST", "/servers/:sid/rooms/:rid/messages", post_room_message),
      endpoint("PATCH", "/servers/:sid/rooms/:rid/messages/:mid", edit_room_message),
      endpoint("DELETE", "/servers/:sid/rooms/:rid/messages/:mid", delete_room_message),
      endpoint("PUT", "/servers/:sid/rooms/:rid/messages/:mid/reactions/:emoji", add_room_reaction),
      endpoint("DELETE", "/servers/:sid/rooms/:rid/messages/:mid/reactions/:emoji", remove_room_reaction),
      endpoint("POST", "/servers/:sid/rooms/:rid/images", post_room_image),
      endpoint("GET", "/servers/:sid/rooms/:rid/images/:mid", get_room_image),
      endpoint("GET", "/servers/:sid/rooms/:rid/images/:mid/thumb", get_room_image_thumb),
      endpoint("POST", "/servers/:sid/invites", create_invite),
      endpoint("POST", "/servers/:sid/invite-friend", invite_friend),
      endpoint("DELETE", "/servers/:sid/leave", leave_server),
      endpoint("POST", "/servers/:sid/leave", leave_server),
      endpoint("DELETE", "/servers/:sid/members/:uid", remove_member),
      endpoint("PATCH", "/servers/:sid/members/:uid", change_member_role),
      endpoint("GET", "/servers/:sid/bans", list_bans),
      endpoint("PUT", "/servers/:sid/bans/:uid", ban_member),
      endpoint("DELETE", "/servers/:sid/bans/:uid", lift_ban),

      // Voice: the caller is checked by each endpoint, after its method.
      endpoint("POST", "/voice/rooms/:rid/token", voice_token, 405),
      endpoint("POST", "/voice/rooms/:rid/join", voice_join, 405),
      endpoint("DELETE", "/voice/rooms/:rid/leave", voice_leave, 405),

      // The sign-in service (its errors have their own shape).
      endpoint("GET", "/auth/v1/authorize", sign_in_page, 405),
      endpoint("POST", "/auth/v1/authorize", sign_in_page, 405),
      endpoint("GET", "/auth/v1/callback", provider_callback, 405),
      endpoint("POST", "/auth/v1/token", grant_token, 405),
      endpoint("GET", "/auth/v1/user", get_signed_in_user, 405),
      endpoint("POST", "/auth/v1/logout", sign_out, 405),

      // Broadcasts of clients whose channel is not joined yet.
      endpoint("POST", "/realtime/v1/api/broadcast", broadcast_from_rest, 405),
  };
  return table;
}

}  // namespace juvb
