#pragma once
// The media thread of one voice connection.
//
// Sending: it takes frames from the capture ring, runs them through the capture processor
// (echo cancellation against what was played, noise suppression, gain, voice activity),
// encodes them with Opus and sends them sealed over the connection's UDP socket.
// Receiving: it opens what arrives, keeps one jitter buffer per speaker, decodes, mixes and
// writes the playback ring one frame at a time whenever the playback stream has taken the
// previous one, so playout follows the playback stream's clock.
// Control: the handshake, keep-alives (also while muted), mute/deafen state and the room's
// roster, which it reports with speaking flags through the event callback.
//
// The thread sleeps in poll() and wakes for a captured frame, for the mix of the next playback
// block (a timer set from the playback stream's clock) and for control. While the playback
// stream keeps its beat it reads the socket only at those wakes: every packet is still read
// before the block it is played in is mixed, without a wake per packet. It listens to the
// socket at once while a handshake or a keep-alive's answer is awaited (its arrival time is
// the round trip), while video comes or goes, or when playback does not pace it. All public
// methods are safe to call from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "audio/ports.hpp"
#include "voice/client.hpp"
#include "voice/processing.hpp"
#include "voice/transmit.hpp"

namespace juv::voice {

struct MediaSettings {
  int frame_samples = 960;       // 480 in the low-latency mode
  EchoCancellerKind echo = EchoCancellerKind::webrtc;
  bool noise_suppression = true;
  bool automatic_gain = true;
  // When the microphone is sent: by voice activity at this sensitivity (0..100 %), or while
  // the push-to-talk gate is open (a session without a gate never sends in that mode).
  InputMode input_mode = InputMode::voice_activity;
  int vad_sensitivity = 30;
  std::shared_ptr<TransmitGate> gate;
  bool repair = true;            // FEC recovery and loss concealment (off only to measure them)
  // How far ahead of the playback stream's next block the mix is made, in microseconds (0: a
  // quarter of a block). Later means lower latency, earlier is safer on a busy machine.
  int playout_margin_us = 0;
};

// Named events for the interface, raised on the media thread:
//   "voice://roster"   {"participants": [{"userId", "muted", "deafened", "speaking", "sharing"}...]}
//   "voice://speaking" {"userId", "speaking"}
//   "voice://closed"   {"reason"}       the server ended the session, or "server_lost": nothing
//                                       authentic came from it for its idle time-out
//   "voice://error"    {"message", "refused"}  refused: the server will not take the session
//   "voice://level"    {"level", "speaking", "transmitting"}  the processed input's loudness
//                      in dBov (0 is full scale), about 20 times a second while reports are on
using MediaEventSink = std::function<void(const std::string& name, const nlohmann::json& payload)>;

struct MediaCounters {
  std::atomic<std::uint64_t> frames_captured{0};
  std::atomic<std::uint64_t> packets_sent{0};
  std::atomic<std::uint64_t> packets_received{0};
  std::atomic<std::uint64_t> frames_played{0};
  std::atomic<std::uint64_t> frames_lost{0};
  std::atomic<std::uint64_t> frames_recovered{0};
  std::atomic<std::uint64_t> late_packets{0};
  std::atomic<std::uint64_t> stalls{0};          // ticks playout waited for a late frame
  std::atomic<std::uint64_t> frames_dropped{0};  // frames dropped to bring the delay down
  std::atomic<std::uint64_t> late_mixes{0};      // blocks mixed after the stream wanted them (dropped)
  std::atomic<std::uint64_t> send_errors{0};
  std::atomic<std::uint32_t> rtt_us{0};
  std::atomic<std::uint64_t> cpu_ns{0};  // CPU time the media thread used
  // Energy (sum of squares) of every captured frame before and after processing: their ratio
  // over a stretch with only echo in the microphone is what the canceller removed.
  std::atomic<double> captured_energy{0};
  std::atomic<double> processed_energy{0};
  std::atomic<bool> connected{false};
};

class VideoLink;

class MediaSession {
 public:
  // Starts the thread on a connected UDP socket with the session's 16 token bytes. Fails
  // when the codec or the audio processing cannot be set up. `video` carries screen sharing
  // over the same connection (none: audio only).
  static Result<std::unique_ptr<MediaSession>> start(std::shared_ptr<UdpSocket> socket,
                                                     const std::array<std::uint8_t, SESSION_TOKEN_LEN>& token,
                                                     audio::MediaPorts ports, MediaSettings settings,
                                                     MediaEventSink events,
                                                     std::shared_ptr<VideoLink> video = nullptr);
  ~MediaSession();  // says goodbye to the server and joins the thread
  MediaSession(const MediaSession&) = delete;
  MediaSession& operator=(const MediaSession&) = delete;

  void set_muted(bool muted);
  void set_deafened(bool deafened);
  // Per-participant playback volume (0.0 to 2.0), by user id.
  void set_participant_volume(const std::string& user_id, float volume);
  // The processing switches and the voice-activity sensitivity, from the next frame.
  void set_processing(bool noise_suppression, bool automatic_gain, bool echo_cancellation, int vad_sensitivity);
  void set_input_mode(InputMode mode);
  // Turns the "voice://level" reports on or off.
  void set_level_reports(bool on);

  const MediaCounters& counters() const { return counters_; }

  class Worker;

 private:
  MediaSession() = default;
  std::unique_ptr<Worker> worker_;
  std::thread thread_;
  MediaCounters counters_;
};

}  // namespace juv::voice
