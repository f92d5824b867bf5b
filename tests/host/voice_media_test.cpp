// The receiving and sending pieces of the voice path: jitter buffer playout (reordering, loss,
// late packets, DTX pauses), Opus FEC recovery, the mixer's limiter and the capture processor.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "voice/codec.hpp"
#include "voice/jitter.hpp"
#include "voice/mixer.hpp"
#include "voice/processing.hpp"

using namespace juv::voice;

namespace {

constexpr int F = kDefaultFrameSamples;


// A packet whose one payload byte names it, so instructions can be traced back.
JitterPacket packet(std::uint32_t frame_index, std::uint16_t seq, const std::uint8_t* byte) {
  return {frame_index * F + 5000u, seq, true, byte, 1};
}

std::vector<float> tone(int samples, double hz, float amp, int offset = 0) {
  std::vector<float> out(samples);
  for (int i = 0; i < samples; ++i)
    out[i] = amp * static_cast<float>(std::sin(2 * std::numbers::pi * hz * (i + offset) / kVoiceSampleRate));
  return out;
}

// Power of one frequency in a block.
double goertzel(const float* x, int n, double hz) {
  double w = 2 * std::numbers::pi * hz / kVoiceSampleRate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (int i = 0; i < n; ++i) {
    double s0 = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

}  // namespace

TEST(JitterBuffer, PlaysReorderedPacketsInTimestampOrder) {
  JitterBuffer jb(F);
  std::uint8_t ids[3] = {0, 1, 2};
  EXPECT_EQ(jb.put(packet(0, 10, &ids[0])), PutResult::stored);
  EXPECT_EQ(jb.put(packet(2, 12, &ids[2])), PutResult::stored);
  EXPECT_EQ(jb.put(packet(1, 11, &ids[1])), PutResult::stored);
  EXPECT_EQ(jb.put(packet(1, 11, &ids[1])), PutResult::duplicate);
  for (std::uint8_t want = 0; want < 3; ++want) {
    auto in = jb.pull();
    ASSERT_EQ(in.kind, PlayKind::decode);
    EXPECT_EQ(in.data[0], want);
  }
}

TEST(JitterBuffer, OneLostPacketIsRebuiltFromItsSuccessorAndLongerGapsConcealed) {
  JitterBuffer jb(F);
  std::uint8_t ids[6] = {0, 1, 2, 3, 4, 5};
  // Frames 1, 3 and 4 are lost: 1 alone (FEC from 2), 3-4 together (conceal 3, FEC for 4 from 5).
  for (int i : {0, 2, 5}) jb.put(packet(i, static_cast<std::uint16_t>(100 + i), &ids[i]));
  std::vector<std::pair<PlayKind, int>> want = {{PlayKind::decode, 0},  {PlayKind::recover, 2},
                                                {PlayKind::decode, 2},  {PlayKind::conceal, -1},
                                                {PlayKind::recover, 5}, {PlayKind::decode, 5}};
  for (auto [kind, id] : want) {
    auto in = jb.pull();
    EXPECT_EQ(in.kind, kind);
    if (id >= 0) {
      EXPECT_EQ(in.data[0], id);
    }
  }
  EXPECT_EQ(jb.stats().lost, 3u);
  EXPECT_EQ(jb.stats().recovered, 2u);
}

TEST(JitterBuffer, StallsForALatePacketAndAPacketPastItsTickRaisesTheTarget) {
  JitterBuffer jb(F);
  std::uint8_t ids[4] = {0, 1, 2, 3};
  jb.put(packet(0, 0, &ids[0]));
  EXPECT_EQ(jb.pull().kind, PlayKind::decode);
  // Frame 1 is not there at its tick: playout waits on it, concealing.
  EXPECT_EQ(jb.pull().kind, PlayKind::conceal);
  jb.put(packet(1, 1, &ids[1]));
  auto in = jb.pull();
  ASSERT_EQ(in.kind, PlayKind::decode);
  EXPECT_EQ(in.data[0], 1);
  // The stall itself added the delay this packet needed.
  EXPECT_EQ(jb.target(), 1);
  // A packet for a frame already played is dropped as late: the path needs more delay.
  EXPECT_EQ(jb.put(packet(0, 0, &ids[0])), PutResult::late);
  EXPECT_EQ(jb.stats().late, 1u);
  EXPECT_EQ(jb.target(), 2);
}

TEST(JitterBuffer, DtxPauseIsSkippedAndASilentSenderGoesIdle) {
  JitterBuffer jb(F);
  std::uint8_t ids[2] = {0, 1};
  jb.put(packet(0, 7, &ids[0]));
  jb.pull();
  // The next packet is the very next by sequence, 30 frames later: nothing was lost.
  jb.put(packet(30, 8, &ids[1]));
  auto in = jb.pull();
  ASSERT_EQ(in.kind, PlayKind::decode);
  EXPECT_EQ(in.data[0], 1);
  EXPECT_EQ(jb.stats().lost, 0u);
  for (int i = 0; i < JitterBuffer::kMaxStall; ++i) EXPECT_EQ(jb.pull().kind, PlayKind::conceal);
  EXPECT_EQ(jb.pull().kind, PlayKind::silence);
  EXPECT_FALSE(jb.playing());
}

TEST(JitterBuffer, TimestampsWrapAround) {
  JitterBuffer jb(F);
  std::uint8_t ids[3] = {0, 1, 2};
  std::uint32_t start = 0xFFFFFFFFu - F + 1;  // the second frame wraps to 0
  for (std::uint32_t i = 0; i < 3; ++i) jb.put({start + i * F, static_cast<std::uint16_t>(i), true, &ids[i], 1});
  for (std::uint8_t want = 0; want < 3; ++want) {
    auto in = jb.pull();
    ASSERT_EQ(in.kind, PlayKind::decode);
    EXPECT_EQ(in.data[0], want);
  }
}

// A steady tone (a hum, a held note) goes quiet under Opus's own silence detection after a
// while: one packet in 400 ms. Frames the capture processing calls voice are sent every time,
// which is what push-to-talk promises the moment the key is down.
TEST(OpusDtx, FramesKnownToBeVoiceAreAlwaysSent) {
  auto packets_of = [](bool voice) {
    auto enc = VoiceEncoder::create({});
    std::vector<float> pcm(F);
    std::vector<std::uint8_t> buf(kMaxOpusPacket);
    int sent = 0;
    const int frames = 150;  // 3 s
    for (int f = 0; f < frames; ++f) {
      for (int i = 0; i < F; ++i)
        pcm[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * (f * F + i) / kVoiceSampleRate));
      if (enc->encode(pcm.data(), buf.data(), buf.size(), voice) > 0) ++sent;
    }
    return std::pair{sent, frames};
  };
  auto [held, frames] = packets_of(true);
  EXPECT_EQ(held, frames);
  auto [left_to_opus, _] = packets_of(false);
  EXPECT_LT(left_to_opus, frames * 3 / 4) << "the fixture no longer shows what Opus does with a steady tone";
}

TEST(OpusFec, RecoversALostFrameThatConcealmentCannotGuess) {
  // The pitch changes where the frame is lost, so concealment (which continues the past) misses
  // it and only the FEC carried by the next packet knows what was there.
  const int frames = 12, lost = 8;
  auto signal = [&](int t) {
    double hz = t < lost * F ? 440 : 1100;
    return 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * t / kVoiceSampleRate));
  };
  auto enc = VoiceEncoder::create({});
  ASSERT_TRUE(enc);
  std::vector<std::vector<std::uint8_t>> packets;
  for (int f = 0; f < frames; ++f) {
    std::vector<float> pcm(F);
    for (int i = 0; i < F; ++i) pcm[i] = signal(f * F + i);
    std::vector<std::uint8_t> buf(kMaxOpusPacket);
    int n = enc->encode(pcm.data(), buf.data(), buf.size());
    ASSERT_GT(n, 0);
    buf.resize(n);
    packets.push_back(buf);
  }
  auto run = [&](bool fec) {
    auto dec = VoiceDecoder::create();
    std::vector<float> out(F);
    for (int f = 0; f < lost; ++f) dec->decode(packets[f].data(), packets[f].size(), out.data(), F);
    if (fec) dec->recover(packets[lost + 1].data(), packets[lost + 1].size(), out.data(), F);
    else dec->conceal(out.data(), F);
    return out;
  };
  // Which of the two pitches dominates the frame that was lost.
  auto new_pitch_share = [](const std::vector<float>& x) {
    double hi = goertzel(x.data(), F, 1100), lo = goertzel(x.data(), F, 440);
    return hi / (hi + lo);
  };
  double with_fec = new_pitch_share(run(true));
  double without = new_pitch_share(run(false));
  EXPECT_GT(with_fec, 0.6) << "concealment " << without;
  EXPECT_LT(without, 0.4) << "fec " << with_fec;
}

TEST(Mixer, LimiterKeepsQuietSamplesAndBoundsLoudOnes) {
  std::vector<float> s = {0.0f, 0.5f, -0.79f, 0.81f, 1.0f, -1.5f, 3.0f, -40.0f};
  auto before = s;
  soft_limit(s.data(), s.size());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s[i], before[i]);
  for (std::size_t i = 3; i < s.size(); ++i) {
    EXPECT_LE(std::fabs(s[i]), 1.0f) << before[i];
    EXPECT_GT(std::fabs(s[i]), 0.8f) << before[i];
    EXPECT_EQ(std::signbit(s[i]), std::signbit(before[i]));
  }
  EXPECT_LT(s[4], s[6]);  // louder in, louder out
}

TEST(Mixer, ThreeLoudSendersMixWithoutClippingAndVolumesApply) {
  Mixer mixer(F);
  std::vector<VoiceEncoder> encs;
  for (int i = 0; i < 3; ++i) encs.push_back(*VoiceEncoder::create({}));
  std::vector<float> out(F);
  float peak = 0;
  for (int f = 0; f < 10; ++f) {
    for (std::uint32_t id = 0; id < 3; ++id) {
      auto pcm = tone(F, 300 + 100 * id, 0.9f, f * F);
      std::uint8_t buf[kMaxOpusPacket];
      int n = encs[id].encode(pcm.data(), buf, sizeof buf);
      mixer.put(id, {static_cast<std::uint32_t>(f * F), static_cast<std::uint16_t>(f), true, buf, static_cast<std::size_t>(n)});
    }
    EXPECT_EQ(mixer.mix(out.data()), 3);
    for (float v : out) peak = std::max(peak, std::fabs(v));
  }
  EXPECT_GT(peak, 0.8f);
  EXPECT_LE(peak, 1.0f);

  // Muting every sender by volume gives silence.
  for (std::uint32_t id = 0; id < 3; ++id) mixer.set_volume(id, 0.0f);
  auto pcm = tone(F, 300, 0.9f);
  for (std::uint32_t id = 0; id < 3; ++id) {
    std::uint8_t buf[kMaxOpusPacket];
    int n = encs[id].encode(pcm.data(), buf, sizeof buf);
    mixer.put(id, {10u * F, 10, true, buf, static_cast<std::size_t>(n)});
  }
  mixer.mix(out.data());
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(Mixer, FramesSentAsSilentPlayAsSilenceAndTheVoiceAfterThemIsWhole) {
  // A tone, then the hang-over after it (five frames of near silence, still sent as speech),
  // then the tone again. What each frame played, as the tone's power in it, when the
  // hang-over's packets say `level` (-dBov).
  auto play = [](std::uint8_t level) {
    Mixer mixer(F);
    auto enc = *VoiceEncoder::create({});
    std::vector<float> out(F);
    std::vector<double> power;
    for (std::uint32_t f = 0; f < 25; ++f) {
      const bool hangover = f >= 10 && f < 15;
      auto pcm = tone(F, 440, hangover ? 0.00003f : 0.5f, static_cast<int>(f) * F);
      std::uint8_t buf[kMaxOpusPacket];
      int n = enc.encode(pcm.data(), buf, sizeof buf, true);
      mixer.put(1, {f * F, static_cast<std::uint16_t>(f), true, buf, static_cast<std::size_t>(n),
                    hangover ? level : std::uint8_t{6}});
      mixer.mix(out.data());
      double sum = 0;
      for (float v : out) sum += std::fabs(v);
      power.push_back(hangover && sum == 0 ? -1 : goertzel(out.data(), F, 440));  // -1: exact silence
    }
    return power;
  };
  auto decoded = play(40), skipped = play(90);
  for (int f = 10; f < 15; ++f) {
    EXPECT_GE(decoded[f], 0) << "frame " << f << " at -40 dBov is played";
    EXPECT_EQ(skipped[f], -1) << "frame " << f << " at -90 dBov plays as silence";
  }
  // The tone after the silent frames comes back as it does when they are decoded.
  for (int f = 15; f < 25; ++f) EXPECT_NEAR(skipped[f], decoded[f], 0.1 * decoded[f]) << "frame " << f;
}

TEST(Mixer, AnIdleSenderIsHeardFromTheFirstTickAfterItsPacket) {
  // 5 ms ticks and a sender of 10 ms frames, as in the low-latency mode.
  constexpr int kTick = kLowLatencyFrameSamples / 2;
  Mixer mixer(kTick);
  auto enc = *VoiceEncoder::create({.frame_samples = kLowLatencyFrameSamples});
  std::vector<float> out(kTick);
  auto send = [&](std::uint32_t frame, std::uint16_t seq) {
    auto pcm = tone(kLowLatencyFrameSamples, 440, 0.5f, static_cast<int>(frame) * kLowLatencyFrameSamples);
    std::uint8_t buf[kMaxOpusPacket];
    int n = enc.encode(pcm.data(), buf, sizeof buf, true);
    mixer.put(7, {frame * kLowLatencyFrameSamples, seq, true, buf, static_cast<std::size_t>(n)});
  };
  send(0, 0);
  // The frame plays, the buffer waits for more (concealing), then the sender goes idle.
  int ticks = 0;
  while (mixer.mix(out.data()) > 0) ASSERT_LT(++ticks, 40);
  send(40, 1);
  EXPECT_EQ(mixer.mix(out.data()), 1);
  EXPECT_GT(goertzel(out.data(), kTick, 440), 0.0);
}

TEST(CaptureProcessor, SilenceIsNotSpeechAndEchoIsCancelledByEitherCanceller) {
  for (auto kind : {EchoCancellerKind::webrtc, EchoCancellerKind::speex}) {
    SCOPED_TRACE(kind == EchoCancellerKind::webrtc ? "webrtc" : "speexdsp");
    ProcessorSettings settings;
    settings.automatic_gain = false;
    settings.echo = kind;
    auto created = CaptureProcessor::create(settings);
    ASSERT_TRUE(created) << created.error();
    auto proc = std::move(*created);
    std::vector<float> out(F), silence(F, 0.0f);
    bool spoke = false;
    for (int f = 0; f < 50; ++f) spoke = proc->process(silence.data(), nullptr, out.data()).speaking || spoke;
    EXPECT_FALSE(spoke);

    // The far end's signal played and captured back 5 ms later at half amplitude, nothing else:
    // after two seconds the canceller leaves far less of it than came in.
    std::vector<float> played_all;
    double in_energy = 0, out_energy = 0;
    std::vector<float> history(F * 200 + 240, 0.0f);
    for (int f = 0; f < 150; ++f) {
      std::vector<float> played(F);
      for (int i = 0; i < F; ++i) {
        // A noise-like far-end signal (sum of detuned tones) the filter cannot predict trivially.
        int t = f * F + i;
        played[i] = 0.25f * static_cast<float>(std::sin(0.031 * t) + std::sin(0.0173 * t + 1) +
                                               0.5 * std::sin(0.113 * t + 2));
        history[t + 240] = played[i];
      }
      std::vector<float> captured(F);
      for (int i = 0; i < F; ++i) captured[i] = 0.5f * history[f * F + i];
      proc->process(captured.data(), played.data(), out.data());
      if (f >= 100) {
        for (int i = 0; i < F; ++i) {
          in_energy += captured[i] * captured[i];
          out_energy += out[i] * out[i];
        }
      }
    }
    double attenuation = 10 * std::log10(in_energy / std::max(out_energy, 1e-12));
    EXPECT_GT(attenuation, 20) << attenuation << " dB";
  }
}

TEST(CaptureProcessor, GainLiftsAQuietVoiceAndLeavesRoomNoiseBelowTheSpeechThreshold) {
  auto created = CaptureProcessor::create({});
  ASSERT_TRUE(created) << created.error();
  auto proc = std::move(*created);
  std::vector<float> in(F), out(F);
  std::uint32_t noise = 12345;
  auto room = [&] {  // white noise at about -59 dBov, just below the default speech threshold
    noise = noise * 1664525u + 1013904223u;
    return 0.004f * (static_cast<float>(noise >> 8) / static_cast<float>(1 << 24) - 0.5f);
  };
  // Three seconds of a quiet room: never speech.
  for (int f = 0; f < 150; ++f) {
    for (float& v : in) v = room();
    EXPECT_FALSE(proc->process(in.data(), nullptr, out.data()).speaking) << "frame " << f;
  }
  // A quiet voice (harmonics of a wandering pitch, four syllables a second) over the same room:
  // after two seconds it comes out louder than it went in, and is speech.
  double in_energy = 0, out_energy = 0;
  int speech_frames = 0;
  double phase = 0;
  for (int f = 0; f < 200; ++f) {
    for (int i = 0; i < F; ++i) {
      double t = static_cast<double>(f * F + i) / kVoiceSampleRate;
      phase += 2 * std::numbers::pi * (130 + 20 * std::sin(2 * std::numbers::pi * 0.7 * t)) / kVoiceSampleRate;
      double v = 0;
      for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
      in[i] = static_cast<float>(0.01 * std::max(0.0, std::sin(2 * std::numbers::pi * 4 * t)) * v) + room();
    }
    FrameInfo info = proc->process(in.data(), nullptr, out.data());
    if (f < 100) continue;
    speech_frames += info.speaking;
    for (int i = 0; i < F; ++i) in_energy += in[i] * in[i], out_energy += out[i] * out[i];
  }
  EXPECT_GT(10 * std::log10(out_energy / in_energy), 3.0);
  EXPECT_EQ(speech_frames, 100);
}
