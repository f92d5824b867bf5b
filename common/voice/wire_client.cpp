/*
 * Implements the client session without I/O. poll runs the HELLO retry schedule and then the
 * periodic KEEPALIVEs. Each make_/seal_ method writes a body into plain_ and passes it to seal,
 * which adds the connection id and send counter and encrypts into tx_. open checks, replay-filters
 * and decrypts into rx_, then dispatches on the packet type. Data packets need the keys and
 * connection id that on_welcome installs, so every data builder returns empty until the state is
 * connected.
 */
#include "voice/wire_client.hpp"

#include <algorithm>
#include <limits>

namespace juv::wire {

namespace {

// Share of the expected packets that never arrived; 0 when nothing was expected or at least as
// many arrived. For example, 200 expected and 190 got gives 10/200 = 0.05.
float loss_fraction(std::uint64_t expected, std::uint64_t got) {
  if (expected == 0 || got >= expected) return 0;
  return static_cast<float>(expected - got) / static_cast<float>(expected);
}

}  // namespace

ClientSession::ClientSession(std::span<const std::uint8_t, TOKEN_BYTES> token, ClientOptions options)
    : options_(options), keys_(derive_session_keys(token)) {
  // This random tags the session's HELLOs, and a WELCOME or REJECT must echo it to be taken.
  random_bytes(client_random_);
  // hello_pending_now_ starts true, so the first poll sends a HELLO at once, whatever
  // next_hello_us_ holds.
  hello_retry_ms_ = options_.hello_retry_ms;
}

// The same flags travel in HELLOs and KEEPALIVEs, so a change made before the WELCOME still
// reaches the server.
std::uint8_t ClientSession::state_flags() const {
  return static_cast<std::uint8_t>((muted_ ? FLAG_MUTED : 0) | (deafened_ ? FLAG_DEAFENED : 0) |
                                   (sharing_ ? FLAG_SHARING : 0));
}

Bytes ClientSession::poll(std::uint64_t now_us) {
  switch (state_) {
    case SessionState::closed:
      return {};
    case SessionState::handshaking:
      if (!hello_pending_now_ && now_us < next_hello_us_) return {};
      hello_pending_now_ = false;
      // Each HELLO waits the current delay before its retry, and the delay doubles up to the cap.
      // With the defaults, the gaps are 250, 500, 1000, 2000, 2000 ms and so on.
      next_hello_us_ = now_us + std::uint64_t{hello_retry_ms_} * 1000;
      hello_retry_ms_ = std::min(hello_retry_ms_ * 2, options_.hello_retry_max_ms);
      return make_hello();
    case SessionState::connected:
      // make_keepalive moves next_keepalive_us_ forward, so this fires once per interval.
      if (now_us < next_keepalive_us_) return {};
      return make_keepalive(now_us);
  }
  return {};
}

std::uint64_t ClientSession::next_poll_us() const {
  switch (state_) {
    // A closed session never has anything to send.
    case SessionState::closed: return std::numeric_limits<std::uint64_t>::max();
    // 0 asks the caller to poll at once for the first HELLO.
    case SessionState::handshaking: return hello_pending_now_ ? 0 : next_hello_us_;
    case SessionState::connected: return next_keepalive_us_;
  }
  return 0;
}

Bytes ClientSession::restart(std::uint64_t now_us) {
  // CLOSE is final: a closed session never starts again.
  if (state_ == SessionState::closed) return {};
  // A new random makes on_welcome drop WELCOMEs that answer HELLOs sent before the restart.
  random_bytes(client_random_);
  state_ = SessionState::handshaking;
  hello_pending_now_ = false;
  hello_retry_ms_ = options_.hello_retry_ms;
  // The returned HELLO counts as the first attempt, so poll retries after the first delay.
  next_hello_us_ = now_us + std::uint64_t{hello_retry_ms_} * 1000;
  return make_hello();
}

Bytes ClientSession::make_hello() {
  // Sealed with the token-derived session keys, since no connection keys exist before the WELCOME.
  const std::size_t n = seal_hello(tx_, keys_, client_random_, HelloBody{state_flags(), options_.frame_ms, 0});
  return Bytes(tx_.data(), n);
}

Bytes ClientSession::seal(PacketType type, Bytes body) {
  if (send_counter_ == std::numeric_limits<std::uint64_t>::max()) return {};  // never reached in practice
  // The counter goes into the header, and the replay check on the other end relies on it.
  const DataHeader h{static_cast<std::uint8_t>(type), connection_id_, send_counter_};
  const std::size_t n = seal_data(tx_, h, body, connection_keys_.client_to_server, Direction::client_to_server);
  if (n == 0) return {};
  // The counter and stats_.sent advance only on success, so a failed seal leaves no gap in the
  // counter.
  ++send_counter_;
  ++stats_.sent;
  return Bytes(tx_.data(), n);
}

Bytes ClientSession::seal_audio(Bytes opus, std::uint16_t sequence, std::uint32_t timestamp, bool speaking,
                                std::uint8_t level) {
  if (state_ != SessionState::connected || opus.size() > MAX_OPUS_BYTES) return {};
  write_audio_header(plain_.data(),
                     AudioHeader{sequence, timestamp, static_cast<std::uint8_t>(speaking ? AUDIO_SPEAKING : 0),
                                 std::min<std::uint8_t>(level, LEVEL_SILENT)});
  // The Opus bytes follow the fixed header, and their size was bounded by MAX_OPUS_BYTES above.
  std::copy(opus.begin(), opus.end(), plain_.begin() + AUDIO_HEADER_BYTES);
  return seal(PacketType::audio, Bytes(plain_.data(), AUDIO_HEADER_BYTES + opus.size()));
}

Bytes ClientSession::set_state(bool muted, bool deafened, std::uint64_t now_us) {
  muted_ = muted;
  deafened_ = deafened;
  // When not connected, make_keepalive returns empty, but the flags are already stored for the
  // next HELLO or KEEPALIVE.
  return make_keepalive(now_us);
}

Bytes ClientSession::set_sharing(bool sharing, std::uint64_t now_us) {
  sharing_ = sharing;
  return make_keepalive(now_us);
}

Bytes ClientSession::seal_video(const VideoHeader& header, Bytes fragment) {
  if (state_ != SessionState::connected || fragment.empty() || fragment.size() > MAX_VIDEO_FRAGMENT_BYTES) return {};
  write_video_header(plain_.data(), header);
  std::copy(fragment.begin(), fragment.end(), plain_.begin() + VIDEO_HEADER_BYTES);
  return seal(PacketType::video_fragment, Bytes(plain_.data(), VIDEO_HEADER_BYTES + fragment.size()));
}

Bytes ClientSession::make_subscribe(std::uint32_t source, bool on) {
  if (state_ != SessionState::connected) return {};
  put_u32(plain_.data(), source);
  return seal(on ? PacketType::video_subscribe : PacketType::video_unsubscribe, Bytes(plain_.data(), 4));
}

Bytes ClientSession::make_keyframe_request(std::uint32_t source) {
  if (state_ != SessionState::connected) return {};
  put_u32(plain_.data(), source);
  return seal(PacketType::keyframe_request, Bytes(plain_.data(), 4));
}

Bytes ClientSession::make_video_size(std::uint32_t source, VideoSize size) {
  if (state_ != SessionState::connected) return {};
  put_u32(plain_.data(), source);
  // The body is the 4-byte source id followed by the encoded size.
  write_video_size(plain_.data() + SOURCE_ID_BYTES, size);
  return seal(PacketType::video_size, Bytes(plain_.data(), VIDEO_SIZE_VIEWER_BYTES));
}

Bytes ClientSession::make_video_report() {
  if (state_ != SessionState::connected) return {};
  write_video_report(plain_.data(),
                     VideoReportBody{replay_.highest(), static_cast<std::uint32_t>(stats_.received)});
  return seal(PacketType::video_report, Bytes(plain_.data(), VIDEO_REPORT_BODY_BYTES));
}

Bytes ClientSession::make_keepalive(std::uint64_t now_us) {
  if (state_ != SessionState::connected) return {};
  ++ping_id_;
  write_keepalive(plain_.data(), KeepaliveBody{ping_id_, now_us, state_flags(), roster_version_});
  const Bytes out = seal(PacketType::keepalive, Bytes(plain_.data(), KEEPALIVE_BODY_BYTES));
  // The record takes stats_.sent after this KEEPALIVE was counted. Slots are ping_id % 8, so ping
  // 9 overwrites ping 1, and a late PONG for ping 1 then fails the id match in on_pong.
  if (!out.empty()) pings_[ping_id_ % pings_.size()] = PingRecord{ping_id_, stats_.sent};
  // The schedule restarts from now even for a manual KEEPALIVE, which pushes poll's next one back.
  next_keepalive_us_ = now_us + std::uint64_t{keepalive_ms_} * 1000;
  return out;
}

Bytes ClientSession::make_bye() {
  if (state_ != SessionState::connected) return {};
  return seal(PacketType::bye, {});
}

Incoming ClientSession::drop(DropReason reason) {
  switch (reason) {
    case DropReason::malformed: ++stats_.dropped_malformed; break;
    case DropReason::foreign: ++stats_.dropped_foreign; break;
    case DropReason::not_authentic: ++stats_.dropped_not_authentic; break;
    case DropReason::replayed: ++stats_.dropped_replayed; break;
    case DropReason::unexpected: ++stats_.dropped_unexpected; break;
  }
  return Dropped{reason};
}

Incoming ClientSession::open(Bytes datagram, std::uint64_t now_us) {
  // Only these cheap checks run before the type decides which key applies.
  if (datagram.size() < 2 || datagram.size() > MAX_DATAGRAM || datagram[0] != VERSION) return drop(DropReason::malformed);
  const auto type = static_cast<PacketType>(datagram[1]);
  // A WELCOME is sealed under the session keys, not connection keys, so it has its own path.
  if (type == PacketType::welcome) return on_welcome(datagram, now_us);
  if (type == PacketType::reject) {
    Random echoed;
    RejectReason reason;
    if (!read_reject(datagram, echoed, reason)) return drop(DropReason::malformed);
    // Only a refusal of the HELLO now outstanding counts; it is a hint, not authenticated.
    if (state_ != SessionState::handshaking || echoed != client_random_) return drop(DropReason::foreign);
    return RejectedIn{reason};
  }
  DataHeader h;
  if (!read_data_header(datagram, h)) return drop(DropReason::malformed);
  // connection_id_ stays 0 until a WELCOME arrives, so data packets before it drop as foreign.
  if (connection_id_ == 0 || h.connection_id != connection_id_) return drop(DropReason::foreign);
  if (state_ == SessionState::closed) return drop(DropReason::unexpected);
  // A cheap window check before decrypting; the window is moved only by accept, after
  // authentication.
  if (!replay_.may_accept(h.counter)) return drop(DropReason::replayed);
  const long n = open_data(datagram, h, connection_keys_.server_to_client, Direction::server_to_client, rx_);
  if (n < 0) return drop(DropReason::not_authentic);
  if (!replay_.accept(h.counter)) return drop(DropReason::replayed);
  ++stats_.received;
  // last_receive_us feeds server_lost.
  stats_.last_receive_us = now_us;
  const Bytes body(rx_.data(), static_cast<std::size_t>(n));
  switch (static_cast<PacketType>(h.type)) {
    case PacketType::audio: {
      // Server audio carries the speaker's 4-byte source id before the audio header.
      if (body.size() < SOURCE_ID_BYTES + AUDIO_HEADER_BYTES) return drop(DropReason::malformed);
      AudioIn a;
      a.source = get_u32(body.data());
      a.header = read_audio_header(body.data() + SOURCE_ID_BYTES);
      a.opus = body.subspan(SOURCE_ID_BYTES + AUDIO_HEADER_BYTES);
      return a;
    }
    case PacketType::pong: return on_pong(body, now_us);
    case PacketType::roster: return on_roster(body);
    case PacketType::video_fragment: {
      VideoIn v;
      if (body.size() < SOURCE_ID_BYTES || !read_video_header(body.subspan(SOURCE_ID_BYTES), v.header))
        return drop(DropReason::malformed);
      v.source = get_u32(body.data());
      v.data = body.subspan(SOURCE_ID_BYTES + VIDEO_HEADER_BYTES);
      return v;
    }
    case PacketType::keyframe_request: return KeyframeRequestIn{};
    case PacketType::video_size: {
      VideoSizeIn v;
      if (!read_video_size(body, v.size)) return drop(DropReason::malformed);
      return v;
    }
    case PacketType::close:
      if (body.empty()) return drop(DropReason::malformed);
      // From here poll, restart and every builder return empty.
      state_ = SessionState::closed;
      return ClosedIn{static_cast<CloseReason>(body[0])};
    default: return drop(DropReason::unexpected);  // client-only or reserved types
  }
}

Incoming ClientSession::on_welcome(Bytes datagram, std::uint64_t now_us) {
  if (state_ != SessionState::handshaking) return drop(DropReason::unexpected);  // e.g. a repeated WELCOME
  Random server_random;
  WelcomeBody w;
  if (!open_welcome(datagram, keys_, server_random, w)) return drop(DropReason::not_authentic);
  if (w.client_random != client_random_) return drop(DropReason::foreign);  // answers an older HELLO
  // The keys mix both randoms, so each restart yields different connection keys.
  connection_keys_ = derive_connection_keys(keys_.connection_root, client_random_, server_random);
  connection_id_ = w.connection_id;
  participant_id_ = w.participant_id;
  // A zero in the WELCOME means the built-in default.
  keepalive_ms_ = w.keepalive_ms ? w.keepalive_ms : DEFAULT_KEEPALIVE_MS;
  idle_timeout_ms_ = w.idle_timeout_ms ? w.idle_timeout_ms : DEFAULT_IDLE_TIMEOUT_MS;
  state_ = SessionState::connected;
  // Counters, replay window and loss base restart with each connection, so the first PONG only
  // sets a new base.
  send_counter_ = 0;
  replay_.reset();
  next_keepalive_us_ = now_us;  // the first KEEPALIVE goes at once: it completes the handshake
  stats_.sent = stats_.received = 0;
  stats_.last_receive_us = now_us;
  have_loss_base_ = false;
  return Welcomed{w.participant_id, keepalive_ms_, w.idle_timeout_ms};
}

Incoming ClientSession::on_pong(Bytes body, std::uint64_t now_us) {
  PongBody p;
  if (!read_pong(body, p)) return drop(DropReason::malformed);
  // RTT is now minus the echoed client time; it is 0 if the clock appears to go back and capped at
  // UINT32_MAX.
  const std::uint32_t rtt = now_us >= p.client_time_us
                                ? static_cast<std::uint32_t>(std::min<std::uint64_t>(now_us - p.client_time_us, UINT32_MAX))
                                : 0;
  stats_.rtt_us = rtt;
  // Smoothing with weight 1/8: from 8000 µs with a sample of 16000, the result is 8000 - 1000 +
  // 2000 = 9000.
  stats_.smoothed_rtt_us = stats_.smoothed_rtt_us == 0 ? rtt : stats_.smoothed_rtt_us - stats_.smoothed_rtt_us / 8 + rtt / 8;
  const PingRecord& rec = pings_[p.ping_id % pings_.size()];
  // Ping id 0 would match the empty slots, so it is excluded.
  if (rec.ping_id == p.ping_id && p.ping_id != 0) {
    // Counters on the wire are 32-bit: differences are taken modulo 2^32.
    if (have_loss_base_) {
      // Uplink loss compares what this client sent between the two PONGs with what the server
      // counted. For example, 100 sent and 95 received gives 0.05.
      stats_.uplink_loss = loss_fraction(rec.sent - base_sent_, static_cast<std::uint32_t>(p.received - base_server_received_));
      stats_.downlink_loss =
          loss_fraction(static_cast<std::uint32_t>(p.sent - base_server_sent_), stats_.received - base_received_);
    }
    have_loss_base_ = true;
    base_sent_ = rec.sent;
    base_server_received_ = p.received;
    base_server_sent_ = p.sent;
    base_received_ = stats_.received;
  }
  return PongIn{rtt};
}

Incoming ClientSession::on_roster(Bytes body) {
  if (body.size() < ROSTER_HEAD_BYTES) return drop(DropReason::malformed);
  const std::uint32_t version = get_u32(body.data());
  // Drops a snapshot no newer than the held one, and parts older than the snapshot being staged.
  if (version <= roster_version_ || version < staging_version_) return drop(DropReason::unexpected);  // stale
  // A newer version discards any half-staged older snapshot.
  if (version != staging_version_) {
    staging_.clear();
    staging_parts_.reset();
    staging_version_ = version;
  }
  // Entries of a part that fails to parse are removed again below.
  const std::size_t before = staging_.size();
  RosterPartHead head;
  const bool ok = read_roster_part(body, head, [&](const RosterEntry& e) {
    // Entries are skipped when the part marked by body[4] is already staged, so a repeated part
    // adds no duplicates.
    if (!staging_parts_.test(body[4])) staging_.push_back(Participant{e.participant_id, e.flags, std::string(e.user_id)});
  });
  if (!ok) {
    staging_.resize(before);
    return drop(DropReason::malformed);
  }
  staging_parts_.set(head.part);
  // While parts are missing, the held version is reported with complete false and roster() stays
  // as it was.
  if (staging_parts_.count() < head.parts) return RosterIn{roster_version_, false};
  roster_ = std::move(staging_);
  roster_version_ = version;
  staging_.clear();
  staging_parts_.reset();
  return RosterIn{roster_version_};
}

}  // namespace juv::wire
