#pragma once
// The client's end of a voice connection, without any I/O: it builds the datagrams to send and
// reads the datagrams received, and the caller moves them over its UDP socket. One object per
// session token; it lives on one thread (the media thread) and is not synchronised.
//
//   ClientSession s(token);
//   socket.send(s.poll(now));                       // HELLO now, retries, then KEEPALIVEs
//   auto in = s.open(datagram, now);                // Welcomed, AudioIn, RosterIn, PongIn, ...
//   socket.send(s.seal_audio(opus, seq, ts, speaking, level));
//   socket.send(s.set_state(muted, deafened, now)); // mute/deafen reach the roster at once
//
// Returned byte views point into the session's own buffers: a view from a make/seal/poll call
// is valid until the next such call, the views inside an `Incoming` until the next `open`.
// Sending, sealing and opening audio, keep-alives and pongs never allocate; a new roster
// snapshot does (it copies the user ids).
#include <bitset>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "voice/wire.hpp"
#include "voice/wire_crypto.hpp"

namespace juv::wire {

struct ClientOptions {
  std::uint8_t frame_ms = 20;          // announced in the HELLO (10 or 20)
  std::uint32_t hello_retry_ms = 250;  // first HELLO retry; doubles up to hello_retry_max_ms
  std::uint32_t hello_retry_max_ms = 2000;
};

enum class SessionState {
  handshaking,  // sending HELLOs, waiting for a WELCOME
  connected,    // the WELCOME arrived: audio and keep-alives flow
  closed,       // the server ended the session (CLOSE); nothing more is sent
};

// Why `open` set a datagram aside.
enum class DropReason {
  malformed,      // too short or long, unknown version or type, bad body
  foreign,        // for another connection (an older one of this session, or someone else's)
  not_authentic,  // failed authentication: forged, corrupted or under another key
  replayed,       // its counter was seen before or is too old
  unexpected,     // authentic but out of place (a WELCOME not awaited, a client-only type)
};

struct Welcomed {
  std::uint32_t participant_id = 0;
  std::uint16_t keepalive_ms = 0;
  std::uint32_t idle_timeout_ms = 0;
};
struct AudioIn {
  std::uint32_t source = 0;  // participant id of the speaker (see roster())
  AudioHeader header;        // sequence, timestamp, speaking flag, level
  Bytes opus;                // the Opus packet (empty for a packet without audio)
};
struct RosterIn {
  std::uint32_t version = 0;  // the snapshot roster() holds
  bool complete = true;       // false: a part of a newer snapshot arrived, roster() is unchanged
};
struct PongIn {
  std::uint32_t rtt_us = 0;
};
struct ClosedIn {
  CloseReason reason = CloseReason::left;
};
struct RejectedIn {
  RejectReason reason = RejectReason::unknown_session;
};
struct Dropped {
  DropReason reason = DropReason::malformed;
};
struct VideoIn {
  std::uint32_t source = 0;  // participant id of the sharer
  VideoHeader header;
  Bytes data;                // this fragment's bytes of the frame
};
// The server asks this client, which shares, for a keyframe (a viewer joined or lost a frame).
struct KeyframeRequestIn {};
// The largest size this client's viewers show its share at (no limit: encode at the chosen quality).
struct VideoSizeIn {
  VideoSize size;
};
using Incoming = std::variant<Dropped, Welcomed, AudioIn, RosterIn, PongIn, ClosedIn, RejectedIn, VideoIn,
                              KeyframeRequestIn, VideoSizeIn>;

struct Participant {
  std::uint32_t id = 0;
  std::uint8_t flags = 0;  // FLAG_MUTED | FLAG_DEAFENED | FLAG_CONNECTED
  std::string user_id;
  bool muted() const { return flags & FLAG_MUTED; }
  bool deafened() const { return flags & FLAG_DEAFENED; }
  bool connected() const { return flags & FLAG_CONNECTED; }
  bool sharing() const { return flags & FLAG_SHARING; }
};

struct ClientStats {
  std::uint64_t sent = 0;      // datagrams built on the current connection (HELLOs excluded)
  std::uint64_t received = 0;  // authentic datagrams accepted on it
  std::uint64_t dropped_malformed = 0, dropped_foreign = 0, dropped_not_authentic = 0, dropped_replayed = 0,
                dropped_unexpected = 0;
  std::uint32_t rtt_us = 0;           // last round trip measured by a PONG (0: none yet)
  std::uint32_t smoothed_rtt_us = 0;  // exponentially smoothed (1/8)
  float uplink_loss = 0;              // fraction lost towards the server, between the last two PONGs
  float downlink_loss = 0;            // fraction lost from the server, between the last two PONGs
  std::uint64_t last_receive_us = 0;  // time of the last authentic datagram (0: none)
};

class ClientSession {
 public:
  explicit ClientSession(std::span<const std::uint8_t, TOKEN_BYTES> token, ClientOptions options = {});

  SessionState state() const { return state_; }
  bool connected() const { return state_ == SessionState::connected; }
  std::uint32_t participant_id() const { return participant_id_; }
  std::uint32_t connection_id() const { return connection_id_; }
  std::uint16_t keepalive_ms() const { return keepalive_ms_; }
  // True when connected and nothing authentic came from the server for the idle time-out the
  // WELCOME announced: the server is gone or the path is broken.
  bool server_lost(std::uint64_t now_us) const {
    return state_ == SessionState::connected && now_us > stats_.last_receive_us + std::uint64_t{idle_timeout_ms_} * 1000;
  }

  // The control datagram due at `now_us`, if any: a HELLO (first one at once, then retries
  // while no WELCOME came) or, once connected, a KEEPALIVE every keep-alive interval. Empty
  // when nothing is due, and always after a CLOSE.
  Bytes poll(std::uint64_t now_us);
  // When `poll` will next have something to send (a time in the same clock as now_us).
  std::uint64_t next_poll_us() const;

  // Starts a new connection: a fresh HELLO (new random) to send now. Also used after the
  // network changed in a way the server cannot see (the socket was reopened to another server
  // address); an ordinary change of the client's address needs nothing: the next authentic
  // packet moves it.
  Bytes restart(std::uint64_t now_us);

  // One AUDIO datagram; empty when not connected or when `opus` exceeds MAX_OPUS_BYTES.
  // `level` is the audio level in -dBov (0 loudest, 127 silence).
  Bytes seal_audio(Bytes opus, std::uint16_t sequence, std::uint32_t timestamp, bool speaking, std::uint8_t level);
  // Records mute/deafen and returns the KEEPALIVE that carries it now (empty while not
  // connected: the state then travels in the next HELLO or KEEPALIVE).
  Bytes set_state(bool muted, bool deafened, std::uint64_t now_us);
  // Records whether this client shares its screen and returns the KEEPALIVE that tells the
  // server (empty while not connected, as for set_state).
  Bytes set_sharing(bool sharing, std::uint64_t now_us);
  bool sharing() const { return sharing_; }
  // One VIDEO datagram: a fragment of a frame (at most MAX_VIDEO_FRAGMENT_BYTES); empty when
  // not connected or when the fragment is empty or too long.
  Bytes seal_video(const VideoHeader& header, Bytes fragment);
  // VIDEO_SUBSCRIBE (on) or VIDEO_UNSUBSCRIBE for the share of participant `source`.
  Bytes make_subscribe(std::uint32_t source, bool on);
  // KEYFRAME_REQUEST for the share of participant `source`.
  Bytes make_keyframe_request(std::uint32_t source);
  // VIDEO_SIZE: this client shows the share of participant `source` at most at `size`.
  Bytes make_video_size(std::uint32_t source, VideoSize size);
  // VIDEO_REPORT: the highest counter and the number of packets accepted from the server.
  Bytes make_video_report();
  // A KEEPALIVE now (poll sends them on time by itself).
  Bytes make_keepalive(std::uint64_t now_us);
  // A BYE: the client stops using this connection (empty when not connected).
  Bytes make_bye();

  Incoming open(Bytes datagram, std::uint64_t now_us);

  // The latest complete roster snapshot (empty until the first arrives) and its version.
  const std::vector<Participant>& roster() const { return roster_; }
  std::uint32_t roster_version() const { return roster_version_; }
  const ClientStats& stats() const { return stats_; }

 private:
  Bytes make_hello();
  Bytes seal(PacketType type, Bytes body);
  Incoming drop(DropReason reason);
  Incoming on_welcome(Bytes datagram, std::uint64_t now_us);
  Incoming on_pong(Bytes body, std::uint64_t now_us);
  Incoming on_roster(Bytes body);
  std::uint8_t state_flags() const;

  ClientOptions options_;
  SessionKeys keys_;
  SessionState state_ = SessionState::handshaking;
  Random client_random_{};
  std::uint32_t hello_retry_ms_ = 0;
  std::uint64_t next_hello_us_ = 0;
  bool hello_pending_now_ = true;

  ConnectionKeys connection_keys_;
  std::uint32_t connection_id_ = 0;
  std::uint32_t participant_id_ = 0;
  std::uint16_t keepalive_ms_ = DEFAULT_KEEPALIVE_MS;
  std::uint32_t idle_timeout_ms_ = DEFAULT_IDLE_TIMEOUT_MS;
  std::uint64_t send_counter_ = 0;
  ReplayWindow replay_;
  std::uint64_t next_keepalive_us_ = 0;
  std::uint32_t ping_id_ = 0;
  bool muted_ = false, deafened_ = false, sharing_ = false;

  // What was sent at each outstanding ping, for loss figures (ring by ping id).
  struct PingRecord {
    std::uint32_t ping_id = 0;
    std::uint64_t sent = 0;
  };
  std::array<PingRecord, 8> pings_{};
  bool have_loss_base_ = false;
  std::uint64_t base_sent_ = 0, base_server_received_ = 0, base_received_ = 0, base_server_sent_ = 0;

  std::vector<Participant> roster_;
  std::uint32_t roster_version_ = 0;
  std::vector<Participant> staging_;
  std::uint32_t staging_version_ = 0;
  std::bitset<256> staging_parts_;

  ClientStats stats_;
  std::array<std::uint8_t, MAX_DATAGRAM> tx_{};
  std::array<std::uint8_t, MAX_DATAGRAM> plain_{};
  std::array<std::uint8_t, MAX_DATAGRAM> rx_{};
};

}  // namespace juv::wire
