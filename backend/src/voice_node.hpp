#pragma once
// `juv-backend voice-server`: a process that runs only the voice forwarding (voice_server.hpp),
// apart from the API nodes. It registers itself in the shared store, keeps its row fresh with
// its load, takes the sessions the API nodes hand out to it from the store (their tokens
// derived from the voice secret, voice_registry.hpp) and writes back the sessions it ends by
// itself. It serves no HTTP and never calls an API node.
#include <string>

namespace juvb {

struct VoiceNodeOptions {
  std::string db;               // the shared store
  std::string bind = "127.0.0.1";
  int port = 0;                 // 0: any free port
  std::string advertise;        // the address clients are given; defaults to the bind address
  std::string voice_secret;     // never logged
  long long poll_ms = 100;      // how often new and ended sessions are read from the store
  long long idle_timeout_ms = 15000;
  unsigned rate_pps = 200;      // authentic packets per second per session, and its burst
  unsigned rate_burst = 100;
};

// Runs until SIGINT or SIGTERM. Prints "voice server listening on HOST:PORT" and
// "voice server id: ID" on standard output once registered. Returns the exit status.
int run_voice_node(const VoiceNodeOptions& options);

}  // namespace juvb
