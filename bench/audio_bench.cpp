// Audio path costs: one data callback on a 960-sample block (capture and playback), and the
// sample ring's push+pop throughput on one thread and across two threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "audio/engine.hpp"

namespace audio = juv::audio;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the vector by value so sorting leaves the caller's copy alone; with an even count it
// returns the upper of the two middle values, e.g. 20000 rounds gives index 10000.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ns_since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr int kRounds = 20000;
  std::vector<float> block(audio::BUFFER_FRAMES);
  // A ramp from 0.00 to 0.99 that repeats every 100 samples.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % 100) / 100.0f;

  auto [cap_prod, cap_cons] = audio::make_ring(audio::RING_CAPACITY);
  audio::CaptureSide capture_side(std::move(cap_prod));
  capture_side.volume = 0.8f;
  audio::RingConsumer consumer(std::move(cap_cons));
  float sink = 0.0f, s = 0.0f;

  std::vector<double> capture;
  for (int r = 0; r < kRounds; ++r) {
    auto start = Clock::now();
    audio::capture_block(capture_side, block.data(), block.size());
    // Only the callback is timed; the ring is drained after the clock stops, so popping is not
    // counted.
    capture.push_back(ns_since(start));
    while (consumer.pop(s)) sink += s;  // keep the ring from filling
  }
  std::printf("audio_capture_callback_960_median: %.0f ns\n", median(capture));

  auto [play_prod, play_cons] = audio::make_ring(audio::RING_CAPACITY);
  auto [ref_prod, ref_cons] = audio::make_ring(audio::RING_CAPACITY);
  audio::PlaybackSide playback_side(std::move(play_cons), std::move(ref_prod));
  playback_side.volume = 0.8f;
  std::vector<float> out(audio::BUFFER_FRAMES);
  std::vector<double> playback;
  for (int r = 0; r < kRounds; ++r) {
    // The block is queued before the clock starts, so each timed callback has a full block to
    // play.
    for (float x : block) play_prod.push(x);
    auto start = Clock::now();
    audio::playback_block(playback_side, out.data(), out.size());
    // The reference ring is emptied inside the timed span, so that cost counts toward the
    // callback's time.
    ref_cons.skip(ref_cons.size());
    playback.push_back(ns_since(start));
    sink += out[r % out.size()];
  }
  std::printf("audio_playback_callback_960_median: %.0f ns\n", median(playback));

  // One thread: push a block, pop it back.
  {
    auto [p, c] = audio::make_ring(audio::RING_CAPACITY);
    constexpr long kSamples = 50'000'000;
    auto start = Clock::now();
    // 960 does not divide 50,000,000, so this runs 52,084 blocks (50,000,640 samples) while the
    // rate below divides by kSamples.
    for (long done = 0; done < kSamples; done += 960) {
      for (int i = 0; i < 960; ++i) p.push(static_cast<float>(i));
      for (int i = 0; i < 960; ++i) c.pop(s), sink += s;
    }
    double secs = ns_since(start) / 1e9;
    std::printf("ring_push_pop_single_thread: %.0f Msamples/s\n", kSamples / secs / 1e6);
  }

  // Two threads: a producer and a consumer running flat out.
  {
    auto [p, c] = audio::make_ring(audio::RING_CAPACITY);
    constexpr long kSamples = 10'000'000;
    auto start = Clock::now();
    // The init-capture names the structured binding p, which the lambda then uses by reference.
    std::thread writer([&p = p] {
      for (long i = 0; i < kSamples;)
        if (p.push(static_cast<float>(i))) ++i;
    });
    for (long got = 0; got < kSamples;)
      if (c.pop(s)) ++got, sink += s;
    writer.join();
    double secs = ns_since(start) / 1e9;
    std::printf("ring_push_pop_two_threads: %.0f Msamples/s\n", kSamples / secs / 1e6);
  }
  // Makes sink observable so the loops cannot be optimised away; the exit status is 0 unless the
  // sum happens to equal 12345.
  return sink == 12345.0f;
}
