#pragma once
// Voice rooms: who is in which room's voice, the LiveKit participant tokens and the native
// voice server (voice_server.hpp).
//
//   POST   /voice/rooms/{roomId}/token  LiveKit URL and participant token, or 503 when LiveKit
//                                       is not configured
//   POST   /voice/rooms/{roomId}/join   {"platform": "desktop"}: the voice server's address and a
//                                       fresh session token; with voice servers apart
//                                       (voice_registry.hpp) the one hosting the room's call, or
//                                       the least loaded, else this process's own
//   DELETE /voice/rooms/{roomId}/leave  leaves that room's voice (harmless when not in it)
//
// A user is in at most one room's voice. Joins and leaves are announced to the server's
// members on the gateway and on the server's and room's broadcast channels.
#include <libsoup/soup.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app.hpp"

namespace juvb {

struct VoiceOptions {
  std::string provider;            // "livekit" enables the token endpoint
  std::string livekit_url;
  std::string livekit_api_key;
  std::string livekit_api_secret;  // never logged
  std::string sfu_bind = "127.0.0.1";
  std::string sfu_host;            // advertised; defaults to the host of the public URL
  int sfu_port = 0;                // 0: any free port
  long long gateway_grace_ms = 15000;  // a closed gateway not back within this leaves voice
  long long idle_timeout_ms = 15000;   // a native participant silent this long leaves voice
  long long token_lifetime_ms = 24LL * 3600 * 1000;  // a native session ends this long after its join
  std::string voice_secret;        // derives the tokens of voice servers apart; never logged
  long long monitor_ms = 1000;     // how often voice servers apart are checked for loss

  bool livekit_enabled() const {
    return provider == "livekit" && !livekit_url.empty() && !livekit_api_key.empty() && !livekit_api_secret.empty();
  }
};

// VOICE_PROVIDER, LIVEKIT_URL, LIVEKIT_API_KEY, LIVEKIT_API_SECRET, JUV_SFU_BIND, JUV_SFU_HOST,
// JUV_SFU_PORT, JUV_VOICE_GATEWAY_GRACE_MS, JUV_VOICE_IDLE_TIMEOUT_MS, JUV_VOICE_TOKEN_TTL_MS,
// JUV_VOICE_MONITOR_MS (the voice secret comes from the caller).
VoiceOptions voice_options_from_env();
void voice_install(App& app, SoupServer* server, const VoiceOptions& options);

// A LiveKit participant token: HS256 over the API secret, issuer = API key, identity = user id,
// with the grant to join (publish and subscribe in) one room.
std::string livekit_participant_token(const std::string& api_key, const std::string& api_secret,
                                      const std::string& identity, const std::string& name, const std::string& room,
                                      long long now_seconds, long long lifetime_seconds = 6 * 3600);

// The UDP port of the voice server (0 before install).
int voice_sfu_port(App& app);

}  // namespace juvb
