#include "voice/media.hpp"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <variant>

#include "voice/codec.hpp"
#include "voice/mixer.hpp"
#include "voice/processing.hpp"
#include "voice/video_link.hpp"
#include "voice/wire_client.hpp"

namespace juv::voice {
namespace {

std::uint64_t now_us() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

std::int64_t now_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// A speaker whose packets stopped (DTX, or gone) stops speaking after this long.
constexpr std::uint64_t kSpeakingTimeoutUs = 400'000;
// The capture ring may lag this many frames before the oldest are dropped (bounded latency).
constexpr std::size_t kMaxCaptureBacklogFrames = 6;
// Frames the echo reference may run ahead before it is brought back in step.
constexpr std::size_t kMaxReferenceBacklogFrames = 2;
// How long the socket is listened to for a keep-alive's answer.
constexpr std::uint64_t kPongWaitUs = 1'000'000;
// How often the thread's CPU time is read for the counters.
constexpr std::int64_t kCpuSampleNs = 100'000'000;

// The playout tick: the playback stream's block, when it is a sensible one.
int tick_samples(const audio::MediaPorts& ports, int frame_samples) {
  const std::size_t p = ports.playback_period;
  return p >= 120 && p <= static_cast<std::size_t>(kDefaultFrameSamples) ? static_cast<int>(p) : frame_samples;
}

void add(JitterStats& to, const JitterStats& s) {
  to.received += s.received;
  to.late += s.late;
  to.duplicates += s.duplicates;
  to.lost += s.lost;
  to.recovered += s.recovered;
  to.stalls += s.stalls;
  to.dropped += s.dropped;
}

void drain_eventfd(int fd) {
  eventfd_t v;
  while (eventfd_read(fd, &v) == 0) {
  }
}

const char* close_reason_text(wire::CloseReason r) {
  switch (r) {
    case wire::CloseReason::left: return "left";
    case wire::CloseReason::removed: return "removed";
    case wire::CloseReason::room_deleted: return "room_deleted";
    case wire::CloseReason::server_deleted: return "server_deleted";
    case wire::CloseReason::expired: return "expired";
    case wire::CloseReason::idle: return "idle";
    case wire::CloseReason::replaced: return "replaced";
    case wire::CloseReason::shutting_down: return "shutting_down";
  }
  return "unknown";
}

}  // namespace

class MediaSession::Worker {
 public:
  Worker(std::shared_ptr<UdpSocket> socket, const std::array<std::uint8_t, SESSION_TOKEN_LEN>& token,
         audio::MediaPorts ports, MediaSettings settings, MediaEventSink events, MediaCounters& counters,
         std::unique_ptr<CaptureProcessor> processor, VoiceEncoder encoder, std::shared_ptr<VideoLink> video)
      : socket_(std::move(socket)),
        ports_(std::move(ports)),
        settings_(settings),
        events_(std::move(events)),
        counters_(counters),
        wire_(std::span<const std::uint8_t, 16>(token.data(), 16),
              wire::ClientOptions{static_cast<std::uint8_t>(settings.frame_samples / 48)}),
        processor_(std::move(processor)),
        encoder_(std::move(encoder)),
        mixer_(tick_samples(ports_, settings.frame_samples)),
        frame_(static_cast<std::size_t>(settings.frame_samples)),
        tick_(static_cast<std::size_t>(tick_samples(ports_, settings.frame_samples))),
        captured_(frame_),
        reference_(frame_),
        processed_(frame_),
        mix_(tick_),
        video_(std::move(video)) {
    mixer_.set_repair(settings.repair);
    control_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }

  ~Worker() {
    if (control_fd_ >= 0) ::close(control_fd_);
  }

  bool ok() const { return control_fd_ >= 0; }

  void request_stop() {
    stop_.store(true);
    poke();
  }
  void set_muted(bool m) {
    muted_.store(m);
    poke();
  }
  void set_deafened(bool d) {
    deafened_.store(d);
    poke();
  }
  void set_processing(bool ns, bool agc, bool echo, int sensitivity) {
    {
      std::lock_guard lock(volume_lock_);
      processing_ = {ns, agc, echo, sensitivity};
    }
    processing_dirty_.store(true);
    poke();
  }
  void set_input_mode(InputMode mode) {
    push_to_talk_.store(mode == InputMode::push_to_talk);
    poke();
  }
  void set_level_reports(bool on) { level_reports_.store(on); }
  void set_volume(const std::string& user_id, float v) {
    {
      std::lock_guard lock(volume_lock_);
      volumes_[user_id] = v;
    }
    volumes_dirty_.store(true);
    poke();
  }

  void run() {
    // Voice is late the moment this thread waits behind other work: ahead of normal threads
    // where the system permits (a real-time priority just above normal, else a better nice
    // value); without the privilege it runs as it is.
    sched_param param{};
    param.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10);
    // What piled up before this session is stale: start from now.
    ports_.capture->skip(ports_.capture->size());
    ports_.echo_reference->skip(ports_.echo_reference->size());
    applied_muted_ = muted_.load();
    applied_deafened_ = deafened_.load();
    wire_.set_state(applied_muted_, applied_deafened_, now_us());  // travels in the HELLO
    send(wire_.poll(now_us()));

    std::int64_t next_cpu_sample = 0;
    while (!stop_.load()) {
      std::int64_t now = now_ns();
      Playout playout = playout_at(now);
      std::int64_t wake_at = std::min<std::int64_t>(static_cast<std::int64_t>(wire_.next_poll_us()) * 1000, now + 100'000'000);
      wake_at = std::min(wake_at, playout.due_ns);
      if (video_ && video_->next_due_us()) wake_at = std::min<std::int64_t>(wake_at, static_cast<std::int64_t>(video_->next_due_us()) * 1000);
      std::int64_t wait = std::max<std::int64_t>(wake_at - now, 0);
      timespec timeout{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
      // Whatever is listened to, the socket is read on every wake.
      const bool socket_now = !playout.paced || !wire_.connected() || pong_awaited_until_ > static_cast<std::uint64_t>(now / 1000) ||
                              (video_ && video_->busy());
      enum { kSocket, kControl, kCapture, kPlayback, kVideo, kGate, kCount };
      pollfd fds[kCount];
      int index[kCount];
      nfds_t nfds = 0;
      auto watch = [&](int which, int fd, bool on) {
        index[which] = -1;
        if (!on || fd < 0) return;
        index[which] = static_cast<int>(nfds);
        fds[nfds++] = {fd, POLLIN, 0};
      };
      watch(kSocket, socket_->fd(), socket_now);
      watch(kControl, control_fd_, true);
      watch(kCapture, ports_.wake_fd, true);
      watch(kPlayback, ports_.playback_wake_fd, playout.listen);
      watch(kVideo, video_ ? video_->wake_fd() : -1, true);
      watch(kGate, settings_.gate ? settings_.gate->fd() : -1, true);
      if (ppoll(fds, nfds, &timeout, nullptr) < 0 && errno != EINTR) break;
      if (stop_.load()) break;
      auto woke = [&](int which) { return index[which] >= 0 && (fds[index[which]].revents & POLLIN); };
      if (woke(kControl)) drain_eventfd(control_fd_);
      if (woke(kCapture)) drain_eventfd(ports_.wake_fd);
      // Unheard, the playback wake keeps counting: the first time it is listened to again it
      // wakes at once, and the turn after waits for the stream's next block.
      if (woke(kPlayback)) drain_eventfd(ports_.playback_wake_fd);
      if (woke(kVideo)) drain_eventfd(video_->wake_fd());
      if (woke(kGate)) settings_.gate->drain();

      apply_controls();
      receive();
      if (video_) video_->tick(wire_, now_us(), send_fn_);
      capture();
      play();
      std::uint64_t now_u = now_us();
      if (!closed_) {
        const bool was_connected = wire_.connected();
        wire::Bytes control = wire_.poll(now_u);
        // Once connected, what poll() sends is a keep-alive: its answer measures the round trip.
        if (!control.empty() && was_connected) pong_awaited_until_ = now_u + kPongWaitUs;
        send(control);
      }
      // Nothing authentic from the server for its idle time-out: it is gone. Said once; the
      // interface moves the call to the server a new join hands out.
      if (!closed_ && !lost_reported_ && wire_.server_lost(now_u)) {
        lost_reported_ = true;
        counters_.connected.store(false);
        emit("voice://closed", {{"reason", "server_lost"}});
      }
      expire_speaking(now_u);
      if (std::int64_t t = now_ns(); t >= next_cpu_sample) {
        next_cpu_sample = t + kCpuSampleNs;
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        counters_.cpu_ns.store(static_cast<std::uint64_t>(cpu.tv_sec) * 1'000'000'000ull + cpu.tv_nsec,
                               std::memory_order_relaxed);
      }
    }
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    counters_.cpu_ns.store(static_cast<std::uint64_t>(cpu.tv_sec) * 1'000'000'000ull + cpu.tv_nsec,
                           std::memory_order_relaxed);
    if (!closed_) send(wire_.make_bye());
    counters_.connected.store(false);
  }

 private:
  void poke() { eventfd_write(control_fd_, 1); }

  void send(wire::Bytes datagram) {
    if (datagram.empty()) return;
    if (::send(socket_->fd(), datagram.data(), datagram.size(), MSG_DONTWAIT) < 0)
      counters_.send_errors.fetch_add(1, std::memory_order_relaxed);
  }

  void emit(const std::string& name, nlohmann::json payload) {
    if (events_) events_(name, payload);
  }

  void apply_controls() {
    bool m = muted_.load(), d = deafened_.load();
    if (m != applied_muted_ || d != applied_deafened_) {
      applied_muted_ = m;
      applied_deafened_ = d;
      send(wire_.set_state(m, d, now_us()));
      if (d) {
        std::vector<std::uint32_t> ids;
        for (const auto& [id, stream] : mixer_.streams()) ids.push_back(id);
        for (auto id : ids) forget_stream(id);
      }
      if (m || d) set_local_speaking(false);
    }
    if (volumes_dirty_.exchange(false)) apply_volumes();
    if (processing_dirty_.exchange(false)) {
      Processing p;
      {
        std::lock_guard lock(volume_lock_);
        p = processing_;
      }
      processor_->configure(p.noise_suppression, p.automatic_gain, p.echo, threshold_level(p.sensitivity));
    }
  }

  void apply_volumes() {
    std::lock_guard lock(volume_lock_);
    for (const auto& p : wire_.roster()) {
      auto v = volumes_.find(p.user_id);
      mixer_.set_volume(p.id, v == volumes_.end() ? 1.0f : v->second);
    }
  }

  void receive() {
    std::uint8_t buf[wire::MAX_DATAGRAM + 64];
    for (int i = 0; i < 256; ++i) {
      ssize_t n = ::recv(socket_->fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;  // nothing more (or a reported ICMP error for an earlier send)
      std::uint64_t now = now_us();
      auto in = wire_.open(wire::Bytes(buf, static_cast<std::size_t>(n)), now);
      std::visit([&](auto& msg) { on(msg, now); }, in);
    }
  }

  void on(wire::Dropped&, std::uint64_t) {}
  void on(wire::Welcomed&, std::uint64_t) { counters_.connected.store(true); }
  void on(wire::PongIn& p, std::uint64_t) {
    pong_awaited_until_ = 0;
    counters_.rtt_us.store(p.rtt_us);
    if (video_) video_->on_pong(wire_.stats());
  }
  void on(wire::VideoIn& v, std::uint64_t now) {
    if (video_) video_->on_video(wire_, v, now, send_fn_);
  }
  void on(wire::KeyframeRequestIn&, std::uint64_t) {
    if (video_) video_->on_keyframe_request();
  }
  void on(wire::VideoSizeIn& v, std::uint64_t) {
    if (video_) video_->on_video_size(v.size);
  }
  void on(wire::ClosedIn& c, std::uint64_t) {
    closed_ = true;
    counters_.connected.store(false);
    emit("voice://closed", {{"reason", close_reason_text(c.reason)}});
  }
  void on(wire::RejectedIn& r, std::uint64_t) {
    // A busy server may take the session on a later HELLO; a refusal is final.
    bool refused = r.reason != wire::RejectReason::busy;
    emit("voice://error", {{"message", refused ? "The voice server refused the session" : "The voice server is busy"},
                           {"refused", refused}});
  }
  void on(wire::RosterIn&, std::uint64_t) {
    // Streams of participants who left go with them.
    for (auto it = remote_speaking_.begin(); it != remote_speaking_.end();) {
      bool present = std::any_of(wire_.roster().begin(), wire_.roster().end(),
                                 [&](const wire::Participant& p) { return p.id == it->first; });
      if (!present) {
        forget_stream(it->first);
        it = remote_speaking_.erase(it);
      } else {
        ++it;
      }
    }
    apply_volumes();
    if (video_) video_->on_roster(wire_.roster(), wire_.participant_id());
    emit_roster();
  }
  void on(wire::AudioIn& a, std::uint64_t now) {
    counters_.packets_received.fetch_add(1, std::memory_order_relaxed);
    if (applied_deafened_ || a.opus.empty()) return;
    JitterPacket p{a.header.timestamp, a.header.sequence, (a.header.flags & wire::AUDIO_SPEAKING) != 0,
                   a.opus.data(), a.opus.size(), a.header.level};
    if (mixer_.put(a.source, p) == PutResult::late) counters_.late_packets.fetch_add(1, std::memory_order_relaxed);
    auto& s = remote_speaking_[a.source];
    s.last_us = now;
    set_remote_speaking(a.source, s, p.speaking);
  }

  // Drops a speaker's stream, keeping its loss figures in the totals.
  void forget_stream(std::uint32_t id) {
    if (auto it = mixer_.streams().find(id); it != mixer_.streams().end()) add(gone_, it->second.jitter().stats());
    mixer_.remove(id);
  }

  struct Speaking {
    bool speaking = false;
    std::uint64_t last_us = 0;
  };

  const std::string* user_of(std::uint32_t participant) const {
    for (const auto& p : wire_.roster())
      if (p.id == participant) return &p.user_id;
    return nullptr;
  }

  void set_remote_speaking(std::uint32_t source, Speaking& s, bool speaking) {
    if (s.speaking == speaking) return;
    s.speaking = speaking;
    if (const std::string* user = user_of(source)) emit("voice://speaking", {{"userId", *user}, {"speaking", speaking}});
  }

  void set_local_speaking(bool speaking) {
    if (local_speaking_ == speaking) return;
    local_speaking_ = speaking;
    if (const std::string* user = user_of(wire_.participant_id()))
      emit("voice://speaking", {{"userId", *user}, {"speaking", speaking}});
  }

  void expire_speaking(std::uint64_t now) {
    for (auto& [source, s] : remote_speaking_)
      if (s.speaking && now - s.last_us > kSpeakingTimeoutUs) set_remote_speaking(source, s, false);
  }

  void emit_roster() {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : wire_.roster()) {
      bool speaking = p.id == wire_.participant_id() ? local_speaking_ : false;
      if (auto it = remote_speaking_.find(p.id); it != remote_speaking_.end()) speaking = it->second.speaking;
      list.push_back({{"userId", p.user_id},
                      {"muted", p.muted()},
                      {"deafened", p.deafened()},
                      {"speaking", speaking},
                      {"sharing", p.sharing()}});
    }
    emit("voice://roster", {{"participants", std::move(list)}});
  }

  void capture() {
    auto& cap = *ports_.capture;
    auto& ref = *ports_.echo_reference;
    if (cap.size() > kMaxCaptureBacklogFrames * frame_) cap.skip(cap.size() - frame_);
    while (cap.size() >= frame_) {
      cap.pop(captured_.data(), frame_);
      counters_.frames_captured.fetch_add(1, std::memory_order_relaxed);
      // Pair the frame with what was played most recently, so the echo in it is never older
      // than its reference (the canceller only looks back).
      if (ref.size() > kMaxReferenceBacklogFrames * frame_) ref.skip(ref.size() - frame_);
      bool have_ref = ref.size() >= frame_ && ref.pop(reference_.data(), frame_) == frame_;
      FrameInfo info = processor_->process(captured_.data(), have_ref ? reference_.data() : nullptr, processed_.data());
      double before = 0, after = 0;
      for (std::size_t i = 0; i < frame_; ++i) {
        before += static_cast<double>(captured_[i]) * captured_[i];
        after += static_cast<double>(processed_[i]) * processed_[i];
      }
      counters_.captured_energy.store(counters_.captured_energy.load(std::memory_order_relaxed) + before,
                                      std::memory_order_relaxed);
      counters_.processed_energy.store(counters_.processed_energy.load(std::memory_order_relaxed) + after,
                                       std::memory_order_relaxed);
      std::uint32_t ts = timestamp_;
      timestamp_ += static_cast<std::uint32_t>(frame_);
      // Voice activity sends what is above the threshold; push-to-talk what comes while the
      // key is held (and for the release delay).
      const bool ptt = push_to_talk_.load();
      const bool transmit = ptt ? settings_.gate && settings_.gate->open(now_ns()) : info.speaking;
      report_level(info, transmit);
      if (applied_muted_ || applied_deafened_ || closed_) continue;
      set_local_speaking(transmit && info.speaking);
      if (!wire_.connected() || !transmit) continue;
      // Near silence after noise suppression would go as DTX anyway: spare the encoder.
      if (!info.speaking && info.level >= kSilentLevel) continue;
      int n = encoder_.encode(processed_.data(), opus_, sizeof opus_, info.speaking);
      if (n <= 0) continue;  // DTX: silence needs no packet
      send(wire_.seal_audio(wire::Bytes(opus_, static_cast<std::size_t>(n)), sequence_++, ts, info.speaking,
                            info.level));
      counters_.packets_sent.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void report_level(const FrameInfo& info, bool transmit) {
    if (!level_reports_.load(std::memory_order_relaxed)) return;
    std::int64_t now = now_ns();
    if (now - last_level_ns_ < 50'000'000) return;
    last_level_ns_ = now;
    emit("voice://level", {{"level", -static_cast<int>(info.level)}, {"speaking", info.speaking}, {"transmitting", transmit}});
  }

  // Where playout stands. The next block is mixed just before the playback stream takes it
  // (its last block plus one period, less the margin), so packets that arrive meanwhile still
  // make it; at once when the stream's clock is unknown or stale (not running), or when it is
  // late. While the mixed block waits for the stream, the next mix is foreseen from the clock
  // (one period more): the thread sleeps on a timer instead of waking for every block taken,
  // and listens to the playback wake only when the stream is later than foreseen.
  struct Playout {
    std::int64_t due_ns = std::numeric_limits<std::int64_t>::max();
    bool listen = false;  // wake on the playback stream's next block
    bool paced = false;   // the stream runs and this thread keeps its beat
  };

  std::size_t playback_block() const {
    std::uint32_t b = ports_.playback_block ? ports_.playback_block->load(std::memory_order_relaxed) : 0;
    return b ? b : tick_;
  }

  Playout playout_at(std::int64_t now) const {
    Playout p;
    if (applied_deafened_) return p;
    const std::size_t block = playback_block();
    const std::int64_t period = static_cast<std::int64_t>(block) * 1'000'000'000 / kVoiceSampleRate;
    const std::int64_t margin =
        settings_.playout_margin_us > 0 ? std::int64_t{settings_.playout_margin_us} * 1000 : period / 4;
    const std::int64_t last = ports_.playback_clock ? ports_.playback_clock->load(std::memory_order_acquire) : 0;
    const bool running = last != 0 && now - last < 2 * period;
    if (ports_.playback->size() < block) {
      const std::int64_t due = last + period - margin;
      p.due_ns = last == 0 || due < now - period ? now : due;
      p.paced = running;
      p.listen = !running;
      return p;
    }
    const std::int64_t foreseen = last + 2 * period - margin;
    if (running && foreseen > now) {
      p.due_ns = foreseen;
      p.paced = true;
    } else {
      p.listen = true;
    }
    return p;
  }

  void play() {
    auto& out = *ports_.playback;
    if (applied_deafened_) return;
    // Ticks until the stream's next block is ready, whenever it is due; a few at most per turn
    // so a stalled stream cannot make this thread spin.
    for (int i = 0; i < 8 && out.size() < playback_block(); ++i) {
      const std::int64_t taken = ports_.playback_clock ? ports_.playback_clock->load(std::memory_order_acquire) : 0;
      const std::int64_t now = now_ns();
      if (playout_at(now).due_ns > now) break;
      mixer_.mix(mix_.data());
      // The stream took its block while this one was being mixed: it played silence instead,
      // and this block, played a period late, would make everything after it a period late
      // too. It is dropped, so the delay stays what it was.
      if (taken != 0 && ports_.playback_clock->load(std::memory_order_acquire) != taken) {
        counters_.late_mixes.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      out.push(mix_.data(), tick_);
      counters_.frames_played.fetch_add(1, std::memory_order_relaxed);
    }
    JitterStats sum = gone_;
    for (const auto& [id, stream] : mixer_.streams()) add(sum, stream.jitter().stats());
    counters_.frames_lost.store(sum.lost, std::memory_order_relaxed);
    counters_.frames_recovered.store(sum.recovered, std::memory_order_relaxed);
    counters_.stalls.store(sum.stalls, std::memory_order_relaxed);
    counters_.frames_dropped.store(sum.dropped, std::memory_order_relaxed);
  }

  std::shared_ptr<UdpSocket> socket_;
  audio::MediaPorts ports_;
  MediaSettings settings_;
  MediaEventSink events_;
  MediaCounters& counters_;
  wire::ClientSession wire_;
  std::unique_ptr<CaptureProcessor> processor_;
  VoiceEncoder encoder_;
  Mixer mixer_;
  std::size_t frame_;  // captured and sent
  std::size_t tick_;   // mixed and played at a time
  std::vector<float> captured_, reference_, processed_, mix_;
  std::uint8_t opus_[kMaxOpusPacket];
  std::uint16_t sequence_ = 0;
  std::uint32_t timestamp_ = 0;
  JitterStats gone_;  // figures of the streams already removed

  int control_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> muted_{false}, deafened_{false};
  bool applied_muted_ = false, applied_deafened_ = false;
  bool closed_ = false;
  bool lost_reported_ = false;
  bool local_speaking_ = false;
  std::map<std::uint32_t, Speaking> remote_speaking_;
  std::mutex volume_lock_;
  std::map<std::string, float> volumes_;
  std::atomic<bool> volumes_dirty_{false};
  std::shared_ptr<VideoLink> video_;  // screen sharing on this connection (may be null)
  const VideoLink::Send send_fn_ = [this](wire::Bytes d) { send(d); };
  struct Processing {
    bool noise_suppression = true, automatic_gain = true, echo = true;
    int sensitivity = 30;
  };
  Processing processing_;  // under volume_lock_
  std::atomic<bool> processing_dirty_{false};
  std::atomic<bool> push_to_talk_{false};
  std::atomic<bool> level_reports_{false};
  std::int64_t last_level_ns_ = 0;
  std::uint64_t pong_awaited_until_ = 0;  // microseconds
};

Result<std::unique_ptr<MediaSession>> MediaSession::start(std::shared_ptr<UdpSocket> socket,
                                                          const std::array<std::uint8_t, SESSION_TOKEN_LEN>& token,
                                                          audio::MediaPorts ports, MediaSettings settings,
                                                          MediaEventSink events, std::shared_ptr<VideoLink> video) {
  // The low-latency mode also shortens the preprocessor's block, which is its delay.
  const int pre_block = settings.frame_samples < kDefaultFrameSamples ? kProcessBlock / 2 : kProcessBlock;
  JUV_TRY_ASSIGN(processor, CaptureProcessor::create({settings.frame_samples, pre_block, settings.echo,
                                                      settings.noise_suppression, settings.automatic_gain,
                                                      threshold_level(settings.vad_sensitivity)}));
  JUV_TRY_ASSIGN(encoder, VoiceEncoder::create({.frame_samples = settings.frame_samples}));
  if (!socket || !ports.capture || !ports.playback || !ports.echo_reference) {
    return fail("The voice media path is not ready");
  }
  std::unique_ptr<MediaSession> session(new MediaSession());
  session->worker_ = std::make_unique<Worker>(std::move(socket), token, std::move(ports), settings, std::move(events),
                                              session->counters_, std::move(processor), std::move(encoder),
                                              std::move(video));
  if (!session->worker_->ok()) {
    return fail("Failed to create the voice media thread's event");
  }
  session->worker_->set_input_mode(settings.input_mode);
  try {
    session->thread_ = std::thread([w = session->worker_.get()] { w->run(); });
  } catch (const std::system_error& e) {
    return fail(std::string("Failed to start the voice media thread: ") + e.what());
  }
  return session;
}

MediaSession::~MediaSession() {
  if (worker_) worker_->request_stop();
  if (thread_.joinable()) thread_.join();
}

void MediaSession::set_muted(bool muted) { worker_->set_muted(muted); }
void MediaSession::set_deafened(bool deafened) { worker_->set_deafened(deafened); }
void MediaSession::set_processing(bool noise_suppression, bool automatic_gain, bool echo_cancellation,
                                  int vad_sensitivity) {
  worker_->set_processing(noise_suppression, automatic_gain, echo_cancellation, vad_sensitivity);
}
void MediaSession::set_input_mode(InputMode mode) { worker_->set_input_mode(mode); }
void MediaSession::set_level_reports(bool on) { worker_->set_level_reports(on); }
void MediaSession::set_participant_volume(const std::string& user_id, float volume) {
  worker_->set_volume(user_id, volume);
}

}  // namespace juv::voice
