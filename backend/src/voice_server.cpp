/*
 * A UDP voice relay that runs on its own thread. The owner's thread queues add and end commands
 * under a mutex and wakes the relay through an eventfd. The relay thread polls the socket and
 * reads datagrams in batches with recvmmsg. A HELLO gets a WELCOME and a pending connection; data
 * packets are replay-checked and opened with per-connection keys, then audio is forwarded to the
 * room and video goes to the VideoRelay. Replies are sealed into send slots and sent with
 * sendmmsg. Sessions that end on their own are reported back through a second eventfd, which a
 * GLib source on the owner's main context turns into on_ended calls; counters reach stats() as a
 * snapshot copied under a mutex.
 */
#include "voice_server.hpp"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "voice/wire_crypto.hpp"

namespace juvb {

namespace w = juv::wire;

namespace {

// Each receive slot's buffer and address are bound once in the Impl constructor; a batch shorter
// than this means the socket queue was emptied.
constexpr std::size_t kReceiveBatch = 64;  // datagrams per recvmmsg
// Datagrams up to 2048 bytes arrive whole and fail handle's size check; longer ones come back
// flagged MSG_TRUNC and run drops them.
constexpr std::size_t kReceiveBytes = 2048;  // larger than MAX_DATAGRAM: oversize ones are seen and dropped
constexpr std::size_t kSendSlots = 256;      // datagrams per sendmmsg
// With 64 per batch, at most 1024 datagrams are handled per wake-up before the video pump and tick
// get their turn.
constexpr int kReceiveRounds = 16;           // batches handled before time-outs are looked at again
// Size of each session's ring of client randoms from past HELLOs; older ones fall out and are no
// longer recognised as replays.
constexpr std::size_t kRememberedRandoms = 8;
constexpr double kHellosPerSecond = 10, kHelloBurst = 10;
// One bucket for all REJECT replies, whatever their source, since they answer HELLOs that could
// not be authenticated.
constexpr double kRejectsPerSecond = 20, kRejectBurst = 20;
// An ended connection that keeps sending gets at most one CLOSE per second.
constexpr std::uint64_t kCloseRepeatUs = 1'000'000;

// GLib's monotonic clock in microseconds; `now` and every *_us field use it.
std::uint64_t mono_us() { return static_cast<std::uint64_t>(g_get_monotonic_time()); }

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // Copies at most sizeof storage bytes but keeps the length as given; that length is what is
  // later passed to the kernel with the address.
  void set(const sockaddr_storage& from, socklen_t len) {
    std::memcpy(&storage, &from, std::min<std::size_t>(len, sizeof storage));
    length = len;
  }
  // Compares family, port and address only. Any family other than AF_INET is compared as IPv6, and
  // IPv6 flow info and scope id are not compared.
  bool same(const sockaddr_storage& other) const {
    if (storage.ss_family != other.ss_family) return false;
    if (storage.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
      const auto& b = reinterpret_cast<const sockaddr_in&>(other);
      return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(other);
    return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
  }
};

// A token bucket: `rate` per second, at most `burst` saved up.
struct Bucket {
  double tokens = 0;
  std::uint64_t at_us = 0;
  // Refills by elapsed µs × rate / 1e6, capped at burst. Example: rate 20, burst 20, 0 tokens, 250
  // 000 µs later gives 5 tokens; one taken leaves 4. A clock that did not advance adds nothing,
  // and at_us moves forward even when the take is refused.
  bool take(double rate, double burst, std::uint64_t now, double amount = 1) {
    if (now > at_us) tokens = std::min(burst, tokens + static_cast<double>(now - at_us) * rate / 1e6);
    at_us = now;
    if (tokens < amount) return false;
    tokens -= amount;
    return true;
  }
};

// Map key for by_sid: the first 8 bytes of the session id as read by get_u64.
std::uint64_t session_id_key(const w::SessionId& id) { return w::get_u64(id.data()); }

}  // namespace

struct VsSession;
struct VsRoom;

// One handshake's worth of keys and counters; current, pending, or ended (kept for late packets).
struct VsConnection {
  // Random and nonzero, and unique among both live and ended connections (see on_hello).
  std::uint32_t id = 0;
  // Set to null when the session ends, so a lingering connection never points at a freed session.
  VsSession* session = nullptr;
  w::ConnectionKeys keys;
  w::Random client_random{};
  // The sealed WELCOME is kept so that a repeated HELLO gets byte-for-byte the same reply.
  std::array<std::uint8_t, w::MIN_HELLO_BYTES> welcome{};
  std::size_t welcome_len = 0;
  // Mute, deafen and sharing bits from the HELLO; applied at promotion only if no KEEPALIVE has
  // set state on this connection yet.
  std::uint8_t hello_flags = 0;
  w::ReplayWindow replay;
  // Counter placed in the header of each sealed outgoing packet; it advances only when sealing
  // succeeds.
  std::uint64_t send_counter = 0;
  // Counts echoed to the client in each PONG.
  std::uint32_t received = 0, sent = 0;
  // Where packets to this client go; it changes only on a packet carrying the highest counter seen
  // so far.
  Address address;
  bool state_applied = false;
  // Counter of the KEEPALIVE whose flags were last applied; older ones are ignored.
  std::uint64_t state_counter = 0;
  // Ended connections only.
  w::CloseReason close_reason = w::CloseReason::left;
  // tick frees the connection once linger_until_us passes; last_close_us paces repeated CLOSEs.
  std::uint64_t linger_until_us = 0, last_close_us = 0;
};

// One admitted participant, owned by Impl::sessions and reachable also through by_sid and its
// room's member list.
struct VsSession {
  std::uint64_t handle = 0;
  // The low 32 bits of the handle; add_session never hands out a handle whose low 32 bits are
  // zero.
  std::uint32_t participant_id = 0;
  w::SessionKeys keys;
  std::uint64_t sid = 0;
  std::string user_id;
  VsRoom* room = nullptr;
  // expires_at_us is fixed when the session is added; last_heard_us moves on every authentic
  // packet and accepted HELLO.
  std::uint64_t expires_at_us = 0, last_heard_us = 0;
  std::uint8_t flags = 0;  // FLAG_MUTED | FLAG_DEAFENED | FLAG_SHARING
  Bucket rate, hello_rate, video_rate;
  // `pending` exists from a HELLO until the first authentic data packet on it, which promotes it
  // to `current`.
  std::unique_ptr<VsConnection> current, pending;
  // Ring written at used_count % kRememberedRandoms; used_count only grows.
  std::array<w::Random, kRememberedRandoms> used_randoms{};
  std::size_t used_count = 0;
};

// Created with its first member and erased when the last member leaves.
struct VsRoom {
  std::string id;
  std::vector<VsSession*> members;
  // Raised each time send_rosters rebuilds the roster; clients echo it in KEEPALIVE so a stale one
  // can be resent.
  std::uint32_t version = 0;
  // True exactly while the room is in dirty_rooms, which keeps it from being listed twice.
  bool dirty = false;
};

// State touched only by the relay thread, except `published`, which stats() reads under
// published_mutex.
struct VoiceServer::Impl {
  VoiceServer& owner;
  // Refers to the owner's options_, which start fills in before constructing Impl.
  const VoiceServerOptions& opt;
  int fd;

  std::unordered_map<std::uint64_t, std::unique_ptr<VsSession>> sessions;  // by handle
  std::unordered_map<std::uint64_t, VsSession*> by_sid;
  // Only current and pending connections are looked up here; ended ones are owned by `ended` until
  // their linger passes.
  std::unordered_map<std::uint32_t, VsConnection*> connections;  // current and pending
  std::unordered_map<std::uint32_t, std::unique_ptr<VsConnection>> ended;
  std::unordered_map<std::string, std::unique_ptr<VsRoom>> rooms;
  std::vector<VsRoom*> dirty_rooms;
  // Starts full (see the constructor); session buckets are filled in add.
  Bucket rejects;

  VoiceServerStats counts;  // this thread's; copied to `published` after each round
  std::mutex published_mutex;
  VoiceServerStats published;

  // Refreshed at fixed points of the loop; handlers use it instead of reading the clock per
  // packet.
  std::uint64_t now = 0;

  // Receive and send batches.
  std::array<std::array<std::uint8_t, kReceiveBytes>, kReceiveBatch> rx{};
  // msg_namelen is reset before every recvmmsg because the kernel overwrites it with each sender's
  // address length.
  std::array<mmsghdr, kReceiveBatch> rx_msgs{};
  std::array<iovec, kReceiveBatch> rx_iov{};
  std::array<sockaddr_storage, kReceiveBatch> rx_from{};
  std::array<std::array<std::uint8_t, w::MAX_DATAGRAM>, kSendSlots> tx{};
  std::array<mmsghdr, kSendSlots> tx_msgs{};
  std::array<iovec, kSendSlots> tx_iov{};
  std::array<sockaddr_storage, kSendSlots> tx_to{};
  // Number of filled send slots, always at most kSendSlots.
  std::size_t tx_count = 0;
  // Opened bodies, with room in front for the speaker's id when forwarding.
  std::array<std::uint8_t, w::SOURCE_ID_BYTES + w::MAX_DATAGRAM> plain{};
  std::vector<w::RosterEntry> roster_entries;
  VideoRelay video;
  // Also the poll deadline together with the next tick.
  std::uint64_t video_due = 0;  // when the relay next has something to send (0: nothing)

  Impl(VoiceServer& o, int socket_fd)
      : owner(o),
        opt(o.options_),
        fd(socket_fd),
        video(o.options_.video, counts, [this](VsSession& s, w::PacketType type, w::Bytes body) {
          // The relay's send path; it fails when the viewer has no current connection or sealing
          // fails.
          return s.current && queue(*s.current, type, body);
        }) {
    rejects.tokens = kRejectBurst;
    // Binds each receive slot's buffer and address once; the pointers stay valid because the
    // arrays live inside Impl.
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
      rx_iov[i] = {rx[i].data(), rx[i].size()};
      rx_msgs[i].msg_hdr.msg_iov = &rx_iov[i];
      rx_msgs[i].msg_hdr.msg_iovlen = 1;
      rx_msgs[i].msg_hdr.msg_name = &rx_from[i];
    }
    for (std::size_t i = 0; i < kSendSlots; ++i) {
      tx_msgs[i].msg_hdr.msg_iov = &tx_iov[i];
      tx_msgs[i].msg_hdr.msg_iovlen = 1;
      tx_msgs[i].msg_hdr.msg_name = &tx_to[i];
    }
  }

  // ---- the thread's loop ----------------------------------------------------------------------

  void run() {
    // Voice is the latency-sensitive part of the backend: where the process may, the
    // forwarding thread gets a higher share of the CPU than the HTTP and gateway loop, so a
    // busy machine delays chat before voice. Without the privilege it runs at normal priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10);
    // Session expiry, idle checks and lingering-connection cleanup run at most once per tick_ms.
    std::uint64_t next_tick = mono_us() + opt.tick_ms * 1000ull;
    while (!owner.stop_.load(std::memory_order_acquire)) {
      now = mono_us();
      const std::uint64_t wake = video_due ? std::min(next_tick, video_due) : next_tick;
      // Rounds up so poll does not wake early and spin: 1500 µs left gives (1500 + 999) / 1000 = 2
      // ms; a deadline already past gives 0.
      const int wait_ms = wake > now ? static_cast<int>((wake - now + 999) / 1000) : 0;
      pollfd fds[2] = {{fd, POLLIN, 0}, {owner.wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, wait_ms);
      if (fds[1].revents & POLLIN) {
        eventfd_t v;
        // Draining the counter lets the next poll block again.
        eventfd_read(owner.wake_fd_, &v);
      }
      apply_commands();
      for (int round = 0; round < kReceiveRounds; ++round) {
        for (std::size_t i = 0; i < kReceiveBatch; ++i) rx_msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        const int n = recvmmsg(fd, rx_msgs.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
        // No datagram, or an error, ends the rounds until the next poll.
        if (n <= 0) break;
        // Commands queued before these datagrams were sent take effect before they are handled:
        // a packet that follows a leave is never forwarded.
        apply_commands();
        now = mono_us();
        for (int i = 0; i < n; ++i) {
          const mmsghdr& m = rx_msgs[i];
          ++counts.received;
          // The datagram did not fit its 2048-byte buffer.
          if (m.msg_hdr.msg_flags & MSG_TRUNC) {
            ++counts.dropped_malformed;
            continue;
          }
          handle(w::Bytes(rx[i].data(), m.msg_len), rx_from[i], m.msg_hdr.msg_namelen);
        }
        // Roster changes caused by this batch go out together with its replies.
        send_rosters();
        flush();
        // A short batch means the socket was emptied, so polling can resume.
        if (static_cast<std::size_t>(n) < kReceiveBatch) break;
      }
      now = mono_us();
      // Returns when the relay next has something due, or 0.
      video_due = video.pump(now);
      if (now >= next_tick) {
        tick();
        send_rosters();
        next_tick = now + opt.tick_ms * 1000ull;
      }
      flush();
    }
    // Shutdown: pointers are copied first because end erases from `sessions`; no notices go to the
    // owner, which is tearing down.
    now = mono_us();
    std::vector<VsSession*> all;
    for (auto& [_, s] : sessions) all.push_back(s.get());
    for (VsSession* s : all) end(*s, w::CloseReason::shutting_down, false);
    flush();
  }

  // The session count is taken at publish time, so the snapshot always matches the maps.
  void publish() {
    counts.sessions = sessions.size();
    std::lock_guard lock(published_mutex);
    published = counts;
  }

  void apply_commands() {
    // The atomic flag spares the lock on each loop when nothing is queued.
    if (!owner.commands_pending_.load(std::memory_order_acquire)) return;
    std::vector<VoiceCommand> batch;
    {
      std::lock_guard lock(owner.commands_mutex_);
      // The swap drains the queue while the lock is held only briefly; commands run after the lock
      // is released.
      batch.swap(owner.commands_);
      owner.commands_pending_.store(false, std::memory_order_relaxed);
    }
    now = mono_us();
    for (VoiceCommand& c : batch) {
      // An end command for a handle that is already gone, for example one that expired, is
      // ignored.
      if (c.kind == VoiceCommand::Kind::add) add(c);
      else if (auto it = sessions.find(c.handle); it != sessions.end()) end(*it->second, c.reason, false);
    }
  }

  // ---- sessions -------------------------------------------------------------------------------

  void add(VoiceCommand& c) {
    auto s = std::make_unique<VsSession>();
    s->handle = c.handle;
    // Truncated to 32 bits; add_session keeps this from being 0.
    s->participant_id = static_cast<std::uint32_t>(c.handle);
    s->keys = w::derive_session_keys(c.token);
    s->sid = session_id_key(s->keys.session_id);
    // A second session from the same token ends the older one as replaced, without a notice to the
    // owner.
    if (auto old = by_sid.find(s->sid); old != by_sid.end()) end(*old->second, w::CloseReason::replaced, false);
    s->user_id = std::move(c.user_id);
    // Lifetime given in ms: 60 000 ms ends the session 60 000 000 µs after now.
    s->expires_at_us = now + c.lifetime_ms * 1000;
    s->last_heard_us = now;
    // Each bucket starts full at its burst, dated now.
    s->rate = Bucket{static_cast<double>(opt.rate_burst), now};
    s->video_rate = Bucket{static_cast<double>(opt.video_burst_bytes), now};
    s->hello_rate = Bucket{kHelloBurst, now};
    // operator[] creates an empty slot for a new room id, filled just below.
    auto& room = rooms[c.room_id];
    if (!room) {
      room = std::make_unique<VsRoom>();
      room->id = c.room_id;
    }
    s->room = room.get();
    room->members.push_back(s.get());
    // A new member changes the roster, sent at the end of the current batch or tick.
    mark_dirty(*room);
    by_sid[s->sid] = s.get();
    sessions[s->handle] = std::move(s);
  }

  // Ends a session: CLOSE to its client, out of its room; `notify` tells the owner.
  void end(VsSession& s, w::CloseReason reason, bool notify) {
    video.forget(s);
    if (s.current) {
      VsConnection& c = *s.current;
      // CLOSE is sealed with the connection's keys before it moves to `ended`, where late packets
      // still get answered by on_ended_packet.
      send_close(c, reason);
      connections.erase(c.id);
      c.close_reason = reason;
      c.linger_until_us = now + opt.closed_linger_ms * 1000ull;
      c.session = nullptr;
      ended[c.id] = std::move(s.current);
    }
    // A pending connection is dropped with the session, not kept to linger.
    if (s.pending) connections.erase(s.pending->id);
    by_sid.erase(s.sid);
    VsRoom* room = s.room;
    // Copied because the room, and so its id, may be destroyed a few lines below.
    std::string room_id = room->id;
    std::erase(room->members, &s);
    if (room->members.empty()) {
      // Removed from dirty_rooms before the room is destroyed, so send_rosters never reaches a
      // freed room.
      std::erase(dirty_rooms, room);
      rooms.erase(room->id);
    } else {
      mark_dirty(*room);
    }
    if (notify) {
      {
        std::lock_guard lock(owner.ended_mutex_);
        owner.ended_.push_back(VoiceSessionEnded{s.handle, s.user_id, std::move(room_id), reason});
      }
      // Wakes the GLib source on the owner's main context, which runs on_main_wakeup.
      eventfd_write(owner.ended_fd_, 1);
    }
    sessions.erase(s.handle);  // s is gone from here on
  }

  // Due sessions are collected first because end erases from `sessions` while iterating would be
  // under way.
  void tick() {
    std::vector<std::pair<VsSession*, w::CloseReason>> due;
    const std::uint64_t idle_us = opt.idle_timeout_ms * 1000ull;
    for (auto& [_, s] : sessions) {
      // Expiry is checked before idleness, so a session that is both is reported as expired.
      if (now >= s->expires_at_us) due.emplace_back(s.get(), w::CloseReason::expired);
      else if (now - s->last_heard_us >= idle_us) due.emplace_back(s.get(), w::CloseReason::idle);
    }
    for (auto& [s, reason] : due) end(*s, reason, true);
    // After this, packets for the connection count as an unknown connection.
    std::erase_if(ended, [this](const auto& e) { return now >= e.second->linger_until_us; });
  }

  void mark_dirty(VsRoom& room) {
    if (room.dirty) return;
    room.dirty = true;
    dirty_rooms.push_back(&room);
  }

  // ---- receiving ------------------------------------------------------------------------------

  void handle(w::Bytes d, const sockaddr_storage& from, socklen_t from_len) {
    if (d.size() < 2 || d.size() > w::MAX_DATAGRAM || d[0] != w::VERSION) {
      ++counts.dropped_malformed;
      return;
    }
    // HELLO has its own header and no connection id yet.
    if (d[1] == static_cast<std::uint8_t>(w::PacketType::hello)) return on_hello(d, from, from_len);
    w::DataHeader h;
    if (!w::read_data_header(d, h)) {
      ++counts.dropped_malformed;
      return;
    }
    if (w::is_reserved_video_type(h.type)) {
      ++counts.dropped_unsupported;
      return;
    }
    const auto type = static_cast<w::PacketType>(h.type);
    if (!from_client(type)) {
      ++counts.dropped_malformed;  // a server-to-client type
      return;
    }
    auto it = connections.find(h.connection_id);
    if (it == connections.end()) {
      // A packet for a connection that ended recently is answered with CLOSE, not dropped
      // silently.
      if (auto e = ended.find(h.connection_id); e != ended.end()) return on_ended_packet(*e->second, d, h, from, from_len);
      ++counts.dropped_unknown_connection;
      return;
    }
    VsConnection& c = *it->second;
    // Never null here: a connection in `connections` always belongs to a live session.
    VsSession& s = *c.session;
    const long n = open(c, d, h);
    if (n < 0) return;
    // Only authentic packets count against the rate: a forger cannot use up someone's allowance.
    // Video fragments count bytes against a rate of their own.
    const bool within_rate =
        type == w::PacketType::video_fragment
            ? s.video_rate.take(opt.video_rate_bytes, opt.video_burst_bytes, now, static_cast<double>(d.size()))
            : s.rate.take(opt.rate_pps, opt.rate_burst, now);
    if (!within_rate) {
      ++counts.dropped_rate_limited;
      return;
    }
    // The first authentic packet within the rate on a pending connection promotes it.
    if (&c == s.pending.get()) promote(s);
    // Only the newest packet may move the address, so a late or replayed packet from an old path
    // cannot redirect traffic.
    if (h.counter == c.replay.highest() && !c.address.same(from)) c.address.set(from, from_len);
    ++c.received;
    s.last_heard_us = now;
    switch (type) {
      case w::PacketType::audio:
        if (static_cast<std::size_t>(n) < w::AUDIO_HEADER_BYTES) {
          ++counts.dropped_malformed;
          return;
        }
        forward(s, static_cast<std::size_t>(n));
        flush();  // out at once: the next packet of the batch does not delay these
        return;
      case w::PacketType::keepalive: return on_keepalive(s, c, h, static_cast<std::size_t>(n));
      case w::PacketType::bye:
        // Disconnected: its share ends, its subscriptions go (a later connection subscribes again).
        set_flags(s, s.flags & ~w::FLAG_SHARING);
        video.forget(s);
        connections.erase(c.id);
        // A BYE'd connection is freed at once, with no linger; its later packets count as unknown.
        s.current.reset();
        mark_dirty(*s.room);
        return;
      // The remaining client types are video; the body is the opened bytes after the reserved id
      // prefix.
      default: return on_video(s, type, w::Bytes(plain.data() + w::SOURCE_ID_BYTES, static_cast<std::size_t>(n)));
    }
  }

  // Types a client may send; anything else arriving from a client is counted malformed.
  static bool from_client(w::PacketType t) {
    switch (t) {
      case w::PacketType::audio:
      case w::PacketType::keepalive:
      case w::PacketType::bye:
      case w::PacketType::video_fragment:
      case w::PacketType::video_subscribe:
      case w::PacketType::video_unsubscribe:
      case w::PacketType::keyframe_request:
      case w::PacketType::video_report:
      case w::PacketType::video_size: return true;
      default: return false;
    }
  }

  // Mute, deafen and sharing as the roster shows them; a share that stops takes its viewers'
  // subscriptions with it.
  void set_flags(VsSession& s, std::uint8_t flags) {
    if (flags == s.flags) return;
    // Stopping a share ends it in the relay before the flag changes, so viewers lose their
    // subscriptions.
    if ((s.flags & w::FLAG_SHARING) && !(flags & w::FLAG_SHARING)) video.end_share(s);
    s.flags = flags;
    mark_dirty(*s.room);
  }

  // The room member with this participant id, other than `s`.
  VsSession* member(VsSession& s, std::uint32_t participant_id) {
    // A linear scan of the room; `s` itself is never returned, so nobody subscribes to their own
    // share.
    for (VsSession* m : s.room->members)
      if (m != &s && m->participant_id == participant_id) return m;
    return nullptr;
  }

  void on_video(VsSession& s, w::PacketType type, w::Bytes body) {
    if (type == w::PacketType::video_fragment) {
      w::VideoHeader vh;
      if (!w::read_video_header(body, vh)) {
        ++counts.dropped_malformed;
        return;
      }
      // Fragments from a session that has not declared sharing are dropped.
      if (!(s.flags & w::FLAG_SHARING)) {
        ++counts.dropped_not_sharing;
        return;
      }
      // Written into the reserved prefix that open left in front of this body.
      w::put_u32(plain.data(), s.participant_id);  // viewers learn whose share it is
      video.on_fragment(s, vh, w::Bytes(plain.data(), w::SOURCE_ID_BYTES + body.size()), now);
      return;
    }
    if (type == w::PacketType::video_report) {
      w::VideoReportBody r;
      if (!w::read_video_report(body, r)) ++counts.dropped_malformed;
      else video.report(s, r, now);
      return;
    }
    // Each of the remaining types starts with the 4-byte participant id of the sharer it is about.
    if (body.size() < 4) {
      ++counts.dropped_malformed;
      return;
    }
    // Subscribe, unsubscribe, keyframe request, size: about the share of a participant of the same room.
    VsSession* sharer = member(s, w::get_u32(body.data()));
    // An id that is not another member of this room is ignored without counting.
    if (!sharer) return;
    const bool sharing = sharer->flags & w::FLAG_SHARING;
    switch (type) {
      case w::PacketType::video_subscribe:
        if (sharing) video.subscribe(s, *sharer, now);
        return;
      case w::PacketType::video_unsubscribe: video.unsubscribe(s, *sharer); return;
      case w::PacketType::keyframe_request:
        if (sharing && video.subscribed(s, *sharer)) video.request_keyframe(*sharer, now);
        return;
      case w::PacketType::video_size: {
        w::VideoSize size;
        // The size follows the 4-byte participant id.
        if (!w::read_video_size(body.subspan(w::SOURCE_ID_BYTES), size)) ++counts.dropped_malformed;
        else video.set_view_size(s, *sharer, size);
        return;
      }
      default: return;
    }
  }

  // Replay check and opening; the body lands after the room for a speaker id. -1 when dropped.
  long open(VsConnection& c, w::Bytes d, const w::DataHeader& h) {
    if (!c.replay.may_accept(h.counter)) {
      ++counts.dropped_replayed;
      return -1;
    }
    const long n = w::open_data(d, h, c.keys.client_to_server, w::Direction::client_to_server,
                                w::MutableBytes(plain.data() + w::SOURCE_ID_BYTES, w::MAX_DATAGRAM));
    if (n < 0) {
      ++counts.dropped_not_authentic;
      return -1;
    }
    c.replay.accept(h.counter);
    return n;
  }

  void on_hello(w::Bytes d, const sockaddr_storage& from, socklen_t from_len) {
    w::HelloHeader hh;
    if (!w::read_hello_header(d, hh)) {
      ++counts.dropped_malformed;
      return;
    }
    auto it = by_sid.find(session_id_key(hh.session_id));
    if (it == by_sid.end()) {
      ++counts.dropped_unknown_session;
      // The reject cannot be authenticated, so it is sent only while the shared bucket allows.
      if (rejects.take(kRejectsPerSecond, kRejectBurst, now)) {
        std::array<std::uint8_t, w::REJECT_BYTES> r;
        w::write_reject(r, hh.client_random, w::RejectReason::unknown_session);
        queue_raw(r, from, from_len);
      }
      return;
    }
    VsSession& s = *it->second;
    w::HelloBody body;
    if (!w::open_hello(d, s.keys, body)) {
      ++counts.dropped_not_authentic;
      return;
    }
    // The per-session HELLO rate is charged only after the HELLO proved authentic.
    if (!s.hello_rate.take(kHellosPerSecond, kHelloBurst, now)) {
      ++counts.dropped_rate_limited;
      return;
    }
    // The same HELLO again: its WELCOME was lost. Send the same WELCOME.
    for (VsConnection* c : {s.current.get(), s.pending.get()}) {
      if (c && c->client_random == hh.client_random) {
        queue_raw(w::Bytes(c->welcome.data(), c->welcome_len), from, from_len);
        return;
      }
    }
    // A HELLO of an earlier connection of this session: a replay.
    const auto used_end = s.used_randoms.begin() + static_cast<long>(std::min(s.used_count, kRememberedRandoms));
    if (std::find(s.used_randoms.begin(), used_end, hh.client_random) != used_end) {
      ++counts.dropped_replayed;
      return;
    }
    auto c = std::make_unique<VsConnection>();
    c->session = &s;
    c->client_random = hh.client_random;
    c->hello_flags = body.flags & (w::FLAG_MUTED | w::FLAG_DEAFENED | w::FLAG_SHARING);
    do {
      w::random_bytes(w::MutableBytes(reinterpret_cast<std::uint8_t*>(&c->id), sizeof c->id));
    } while (c->id == 0 || connections.count(c->id) || ended.count(c->id));
    w::Random server_random;
    w::random_bytes(server_random);
    // Keys depend on the session's root and both randoms, so each handshake gets fresh keys.
    c->keys = w::derive_connection_keys(s.keys.connection_root, hh.client_random, server_random);
    w::WelcomeBody wb;
    wb.client_random = hh.client_random;
    wb.connection_id = c->id;
    wb.participant_id = s.participant_id;
    wb.keepalive_ms = opt.keepalive_ms;
    wb.idle_timeout_ms = opt.idle_timeout_ms;
    c->welcome_len = w::seal_welcome(c->welcome, s.keys, server_random, wb);
    c->address.set(from, from_len);
    // A newer HELLO replaces an unproven pending connection; the old object is freed when
    // `pending` is reassigned below.
    if (s.pending) connections.erase(s.pending->id);
    s.used_randoms[s.used_count++ % kRememberedRandoms] = hh.client_random;
    connections[c->id] = c.get();
    // Queued while `c` still owns the connection; the WELCOME bytes are copied into a send slot.
    queue_raw(w::Bytes(c->welcome.data(), c->welcome_len), from, from_len);
    s.pending = std::move(c);
    s.last_heard_us = now;
  }

  // The pending connection proved itself: it replaces the current one.
  void promote(VsSession& s) {
    if (s.current) connections.erase(s.current->id);
    s.current = std::move(s.pending);
    // A KEEPALIVE that already arrived on this connection takes precedence over the HELLO's flags.
    if (!s.current->state_applied) set_flags(s, s.current->hello_flags);
    mark_dirty(*s.room);  // connected now; the new connection needs the roster
  }

  void on_keepalive(VsSession& s, VsConnection& c, const w::DataHeader& h, std::size_t n) {
    w::KeepaliveBody k;
    if (!w::read_keepalive(w::Bytes(plain.data() + w::SOURCE_ID_BYTES, n), k)) {
      ++counts.dropped_malformed;
      return;
    }
    // A late KEEPALIVE never undoes a newer state.
    if (!c.state_applied || h.counter > c.state_counter) {
      c.state_applied = true;
      c.state_counter = h.counter;
      set_flags(s, k.flags & (w::FLAG_MUTED | w::FLAG_DEAFENED | w::FLAG_SHARING));
    }
    std::array<std::uint8_t, w::PONG_BODY_BYTES> pong;
    // c.sent + 1 counts this PONG, which queue is about to send.
    w::write_pong(pong.data(), w::PongBody{k.ping_id, k.client_time_us, c.received, c.sent + 1, s.room->version});
    queue(c, w::PacketType::pong, pong);
    if (s.flags & w::FLAG_SHARING) video.remind_size(s);
    // The roster is resent only if the client's version is stale and no new version is already due
    // in send_rosters.
    if (k.roster_version != s.room->version && !s.room->dirty) send_roster(*s.room, c);
  }

  void on_ended_packet(VsConnection& c, w::Bytes d, const w::DataHeader& h, const sockaddr_storage& from,
                       socklen_t from_len) {
    // Opening proves the packet came from the ended connection's client before any CLOSE is spent
    // on it.
    if (open(c, d, h) < 0) return;
    ++counts.dropped_closed;
    if (h.counter == c.replay.highest() && !c.address.same(from)) c.address.set(from, from_len);
    if (now - c.last_close_us >= kCloseRepeatUs) send_close(c, c.close_reason);
  }

  // ---- sending --------------------------------------------------------------------------------

  void forward(VsSession& from, std::size_t body_len) {
    w::put_u32(plain.data(), from.participant_id);
    const w::Bytes body(plain.data(), w::SOURCE_ID_BYTES + body_len);
    for (VsSession* m : from.room->members) {
      // The speaker, members without a connection and deafened members get nothing.
      if (m == &from || !m->current || (m->flags & w::FLAG_DEAFENED)) continue;
      if (queue(*m->current, w::PacketType::audio, body)) ++counts.forwarded;
    }
  }

  void send_close(VsConnection& c, w::CloseReason reason) {
    // The close reason's value is the whole one-byte body.
    const std::uint8_t body = static_cast<std::uint8_t>(reason);
    queue(c, w::PacketType::close, w::Bytes(&body, 1));
    c.last_close_us = now;
  }

  void build_roster(const VsRoom& room) {
    roster_entries.clear();
    for (const VsSession* m : room.members)
      roster_entries.push_back(w::RosterEntry{
          m->participant_id, static_cast<std::uint8_t>(m->flags | (m->current ? w::FLAG_CONNECTED : 0)), m->user_id});
  }

  void send_roster(const VsRoom& room, VsConnection& c) {
    build_roster(room);
    // The roster is split into parts of at most MAX_BODY bytes, each sealed and queued as its own
    // datagram.
    w::write_roster(room.version, roster_entries, w::MAX_BODY, [&](w::Bytes part) { queue(c, w::PacketType::roster, part); });
  }

  // Every room that changed gets a new roster version, sent to all its connected members.
  void send_rosters() {
    for (VsRoom* room : dirty_rooms) {
      room->dirty = false;
      ++room->version;
      build_roster(*room);
      // Members without a current connection are skipped and get the roster when they connect,
      // because promote marks the room dirty.
      for (VsSession* m : room->members) {
        if (!m->current) continue;
        w::write_roster(room->version, roster_entries, w::MAX_BODY,
                        [&](w::Bytes part) { queue(*m->current, w::PacketType::roster, part); });
      }
    }
    dirty_rooms.clear();
  }

  std::size_t next_slot() {
    // A full set of slots is sent first, so the returned index is always below kSendSlots.
    if (tx_count == kSendSlots) flush();
    return tx_count;
  }

  bool queue(VsConnection& c, w::PacketType type, w::Bytes body) {
    const std::size_t i = next_slot();
    const w::DataHeader h{static_cast<std::uint8_t>(type), c.id, c.send_counter};
    const std::size_t len = w::seal_data(tx[i], h, body, c.keys.server_to_client, w::Direction::server_to_client);
    // A seal that fails leaves the counter unused and nothing queued.
    if (len == 0) return false;
    ++c.send_counter;
    ++c.sent;
    add_slot(i, len, c.address.storage, c.address.length);
    return true;
  }

  // The bytes are sent as given: the WELCOME and REJECT are built whole by the wire code.
  void queue_raw(w::Bytes bytes, const sockaddr_storage& to, socklen_t to_len) {
    const std::size_t i = next_slot();
    std::memcpy(tx[i].data(), bytes.data(), bytes.size());
    add_slot(i, bytes.size(), to, to_len);
  }

  void add_slot(std::size_t i, std::size_t len, const sockaddr_storage& to, socklen_t to_len) {
    tx_iov[i] = {tx[i].data(), len};
    // The address and its length come from the caller, the same way Address keeps them.
    std::memcpy(&tx_to[i], &to, std::min<std::size_t>(to_len, sizeof to));
    tx_msgs[i].msg_hdr.msg_namelen = to_len;
    ++tx_count;
    ++counts.sent;
  }

  // Sends what is queued. The counters are published first, so whoever sees a datagram of this
  // batch also sees the counts of everything handled before it.
  void flush() {
    publish();
    std::size_t done = 0;
    // A partial send resumes at the first unsent slot; a failure other than EINTR skips one
    // datagram, so the loop always ends.
    while (done < tx_count) {
      const int r = sendmmsg(fd, tx_msgs.data() + done, static_cast<unsigned>(tx_count - done), 0);
      if (r > 0) done += static_cast<std::size_t>(r);
      else if (errno != EINTR) ++done;  // this one cannot go (e.g. an unreachable address): skip it
    }
    tx_count = 0;
  }
};

// ---- the owner's side -------------------------------------------------------------------------

std::unique_ptr<VoiceServer> VoiceServer::start(const VoiceServerOptions& options, std::string* error) {
  // Reports the reason through `error` when one is given and yields no server.
  auto fail = [&](const std::string& why) -> std::unique_ptr<VoiceServer> {
    if (error) *error = why;
    return nullptr;
  };
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // bind_host must be a numeric IPv4 or IPv6 address; names are not resolved.
  if (inet_pton(AF_INET, options.bind_host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(options.port));
    addr_len = sizeof *v4;
  } else if (inet_pton(AF_INET6, options.bind_host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(options.port));
    addr_len = sizeof *v6;
  } else {
    return fail("not a numeric address: " + options.bind_host);
  }
  if (!w::crypto_init()) return fail("libsodium cannot be initialised");
  const int fd = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  // Room for bursts: a forwarded packet becomes one datagram per receiver.
  const int buffer = 4 << 20;
  // The results are not checked; the kernel may grant smaller buffers.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    const std::string why = std::strerror(errno);
    close(fd);
    return fail(why);
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  // Reads back the bound address, so a configured port of 0 yields the port the kernel chose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);

  std::unique_ptr<VoiceServer> vs(new VoiceServer());
  vs->options_ = options;
  vs->socket_ = fd;
  vs->port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // wake_fd_ wakes the relay thread; ended_fd_ wakes the owner's main context.
  vs->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  vs->ended_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Ended-session notices are delivered on the calling thread's default main context.
  vs->main_context_ = g_main_context_ref_thread_default();
  vs->ended_source_ = g_unix_fd_source_new(vs->ended_fd_, G_IO_IN);
  g_source_set_callback(vs->ended_source_, G_SOURCE_FUNC(&VoiceServer::on_main_wakeup), vs.get(), nullptr);
  g_source_attach(vs->ended_source_, vs->main_context_);
  // Impl is built after options_, socket_ and the eventfds are set, because it reads them.
  vs->impl_ = std::make_unique<Impl>(*vs, fd);
  // The thread starts last, once everything it uses exists.
  vs->thread_ = std::thread([impl = vs->impl_.get()] { impl->run(); });
  return vs;
}

// The thread is stopped and joined before the GLib source and descriptors go, so it never uses a
// closed one.
VoiceServer::~VoiceServer() {
  stop_.store(true, std::memory_order_release);
  if (wake_fd_ >= 0) eventfd_write(wake_fd_, 1);
  if (thread_.joinable()) thread_.join();
  if (ended_source_) {
    g_source_destroy(ended_source_);
    g_source_unref(ended_source_);
  }
  if (main_context_) g_main_context_unref(main_context_);
  for (int fd : {socket_, wake_fd_, ended_fd_})
    if (fd >= 0) close(fd);
}

// The handle is returned at once; the relay thread adds the session on its next command pass.
std::uint64_t VoiceServer::add_session(const Token& token, const std::string& user_id, const std::string& room_id,
                                       std::uint64_t lifetime_ms) {
  VoiceCommand c;
  c.kind = VoiceCommand::Kind::add;
  c.handle = next_handle_.fetch_add(1, std::memory_order_relaxed);
  // A handle whose low 32 bits are zero is skipped, so no participant id is ever 0.
  if (static_cast<std::uint32_t>(c.handle) == 0) c.handle = next_handle_.fetch_add(1, std::memory_order_relaxed);
  c.token = token;
  c.user_id = user_id;
  c.room_id = room_id;
  c.lifetime_ms = lifetime_ms;
  const std::uint64_t handle = c.handle;
  push(std::move(c));
  return handle;
}

void VoiceServer::end_session(std::uint64_t handle, juv::wire::CloseReason reason) {
  VoiceCommand c;
  c.kind = VoiceCommand::Kind::end;
  c.handle = handle;
  c.reason = reason;
  push(std::move(c));
}

// The pending flag is set under the lock, so apply_commands never clears it while a command is
// left behind.
void VoiceServer::push(VoiceCommand command) {
  {
    std::lock_guard lock(commands_mutex_);
    commands_.push_back(std::move(command));
    commands_pending_.store(true, std::memory_order_release);
  }
  eventfd_write(wake_fd_, 1);
}

// Runs on the owner's main context; the eventfd is read first so the source does not fire again
// for the same notices.
gboolean VoiceServer::on_main_wakeup(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<VoiceServer*>(data);
  eventfd_t v;
  eventfd_read(fd, &v);
  std::vector<VoiceSessionEnded> batch;
  {
    std::lock_guard lock(self->ended_mutex_);
    batch.swap(self->ended_);
  }
  // Callbacks run outside ended_mutex_, so they can call back into the server without blocking the
  // relay thread.
  for (const auto& e : batch)
    if (self->on_ended) self->on_ended(e);
  return G_SOURCE_CONTINUE;
}

// The snapshot from the relay thread's last flush, copied under the lock.
VoiceServerStats VoiceServer::stats() const {
  std::lock_guard lock(impl_->published_mutex);
  return impl_->published;
}

}  // namespace juvb
