#pragma once
// The voice server: one UDP socket and one forwarding thread of its own, off the HTTP and
// gateway main loop. Speaks the voice wire protocol (docs/voice-protocol.md, common/voice/):
// handshakes, then forwards each participant's audio to every other participant of the same
// voice room, sealed again with each receiver's key, and each screen share to the participants
// who watch it (voice_server_video.hpp). It never decodes or mixes audio or video.
//
// The owner (voice.cpp, on the main loop) registers and ends sessions; those calls only queue a
// command and wake the thread, which applies every queued command before it handles any
// datagram received after the call returned. Sessions the server ends itself (silence, token
// lifetime) are reported back on the owner's main context through `on_ended`.
#include <glib.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "voice/wire.hpp"
#include "voice_server_video.hpp"

namespace juvb {

struct VoiceServerOptions {
  std::string bind_host = "127.0.0.1";  // a numeric IPv4 or IPv6 address
  int port = 0;                         // 0: any free port
  std::uint32_t idle_timeout_ms = juv::wire::DEFAULT_IDLE_TIMEOUT_MS;  // silence that ends a session
  std::uint16_t keepalive_ms = juv::wire::DEFAULT_KEEPALIVE_MS;       // announced to clients
  std::uint32_t rate_pps = 200;        // authentic packets per second per session
  std::uint32_t rate_burst = 100;
  std::uint32_t closed_linger_ms = 30000;  // ended connections kept to recognise late packets
  std::uint32_t tick_ms = 100;             // how often time-outs are checked
  // Screen sharing: video fragments count against a byte rate of their own, not the packet rate.
  std::uint32_t video_rate_bytes = 2'500'000;  // per sharing session, bytes per second
  std::uint32_t video_burst_bytes = 1'000'000;
  VideoRelayOptions video;
};

// Counters since start. `forwarded` counts AUDIO packets sent to receivers; `sent` every
// datagram handed to the socket. A snapshot is published before each batch of datagrams goes
// out: once a datagram has arrived somewhere, the counts of all that preceded it are visible.
struct VoiceServerStats {
  std::uint64_t received = 0, sent = 0, forwarded = 0;
  std::uint64_t dropped_malformed = 0, dropped_unknown_session = 0, dropped_unknown_connection = 0,
                dropped_not_authentic = 0, dropped_replayed = 0, dropped_rate_limited = 0, dropped_closed = 0,
                dropped_unsupported = 0, dropped_not_sharing = 0;
  std::uint64_t sessions = 0;  // live sessions
  // Screen sharing: fragments accepted from sharers and sent to viewers; fragments too late or
  // repeated; frames viewers lost because they did not keep up; keyframe requests sent to
  // sharers; bytes held in viewers' queues now and at most.
  std::uint64_t video_received = 0, video_forwarded = 0, video_late = 0, video_frames_dropped = 0,
                keyframe_requests = 0, video_queued_bytes = 0, video_queued_peak = 0;
  std::uint64_t dropped() const {
    return dropped_malformed + dropped_unknown_session + dropped_unknown_connection + dropped_not_authentic +
           dropped_replayed + dropped_rate_limited + dropped_closed + dropped_unsupported + dropped_not_sharing;
  }
};

// A change the owner asks of the forwarding thread.
struct VoiceCommand {
  enum class Kind { add, end } kind = Kind::add;
  std::uint64_t handle = 0;
  std::array<std::uint8_t, juv::wire::TOKEN_BYTES> token{};
  std::string user_id, room_id;
  std::uint64_t lifetime_ms = 0;
  juv::wire::CloseReason reason = juv::wire::CloseReason::left;
};

// A session the server ended by itself.
struct VoiceSessionEnded {
  std::uint64_t handle = 0;
  std::string user_id, room_id;
  juv::wire::CloseReason reason = juv::wire::CloseReason::idle;
};

class VoiceServer {
 public:
  using Token = std::array<std::uint8_t, juv::wire::TOKEN_BYTES>;

  // Binds the socket and starts the thread. `on_ended` runs on the main context that is the
  // thread default at this call. Returns null with *error set when the socket cannot be bound.
  static std::unique_ptr<VoiceServer> start(const VoiceServerOptions& options, std::string* error);
  // Sends CLOSE (shutting_down) to every connected client and stops the thread.
  ~VoiceServer();
  VoiceServer(const VoiceServer&) = delete;
  VoiceServer& operator=(const VoiceServer&) = delete;

  int port() const { return port_; }
  const VoiceServerOptions& options() const { return options_; }

  // Registers a session of `user_id` in the voice room `room_id`; it ends after `lifetime_ms`
  // at the latest. Returns its handle (also the participant id others see, truncated to 32
  // bits). Any thread.
  std::uint64_t add_session(const Token& token, const std::string& user_id, const std::string& room_id,
                            std::uint64_t lifetime_ms);
  // Ends a session (no-op when it already ended); the client gets CLOSE with `reason`. Any thread.
  void end_session(std::uint64_t handle, juv::wire::CloseReason reason);

  std::function<void(const VoiceSessionEnded&)> on_ended;

  VoiceServerStats stats() const;

  struct Impl;  // the forwarding thread's state (voice_server.cpp)

 private:
  VoiceServer() = default;
  static gboolean on_main_wakeup(gint fd, GIOCondition, gpointer self);
  void push(VoiceCommand command);

  VoiceServerOptions options_;
  int port_ = 0;
  int socket_ = -1;
  int wake_fd_ = -1;   // eventfd: commands queued, or stop
  int ended_fd_ = -1;  // eventfd: sessions ended, read on the main context
  GSource* ended_source_ = nullptr;
  GMainContext* main_context_ = nullptr;
  std::atomic<std::uint64_t> next_handle_{1};

  std::mutex commands_mutex_;
  std::vector<VoiceCommand> commands_;
  std::atomic<bool> commands_pending_{false};
  std::atomic<bool> stop_{false};

  std::mutex ended_mutex_;
  std::vector<VoiceSessionEnded> ended_;

  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace juvb
