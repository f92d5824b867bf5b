/*
 * Provides a scripted audio host for tests. FakeHost hands out the devices the test configured and
 * records every built stream's direction, device, configuration and callbacks in a
 * FakeStreamState. It then returns a FakeStream that updates that shared state on play, pause and
 * destruction. Failures come from queues the test fills: each build, play or pause consumes one
 * entry, in order.
 */
#include <algorithm>

#include "support/fake_audio.hpp"

namespace juv::test {
namespace {

// Pops the front entry. An empty queue and an empty entry both mean success. For example, {"",
// "boom"} lets the first call succeed and fails the second with "boom".
std::optional<std::string> take(std::vector<std::string>& queue) {
  if (queue.empty()) return std::nullopt;
  std::string front = queue.front();
  queue.erase(queue.begin());
  if (front.empty()) return std::nullopt;
  return front;
}

class FakeStream : public audio::Stream {
 public:
  FakeStream(FakeHost& host, std::shared_ptr<FakeStreamState> state) : host_(host), state_(std::move(state)) {}
  // Marks the state released so live() stops counting the stream. The test keeps seeing the state
  // through its own shared_ptr.
  ~FakeStream() override {
    state_->playing = false;
    state_->released = true;
  }
  Result<void> play() override {
    // The live count is recorded before the queued error is consumed, so it is kept even when play
    // fails.
    state_->live_streams_at_play = host_.live(state_->direction);
    if (auto err = take(host_.play_errors)) return fail(*err);
    state_->playing = true;
    return {};
  }
  Result<void> pause() override {
    if (auto err = take(host_.pause_errors)) return fail(*err);
    state_->playing = false;
    return {};
  }

 private:
  FakeHost& host_;
  std::shared_ptr<FakeStreamState> state_;
};

}  // namespace

int FakeHost::live(audio::Direction d) const {
  int n = 0;
  for (const auto& s : streams)
    if (s->direction == d && !s->released) ++n;
  return n;
}

// Searches from the newest stream backwards, and returns null when no stream of that direction was
// built.
std::shared_ptr<FakeStreamState> FakeHost::last(audio::Direction d) const {
  for (auto it = streams.rbegin(); it != streams.rend(); ++it)
    if ((*it)->direction == d) return *it;
  return nullptr;
}

Result<std::vector<audio::DevicePtr>> FakeHost::devices(audio::Direction d) {
  // A set enumeration error fails both directions.
  if (enumerate_error) return fail(*enumerate_error);
  return d == audio::Direction::capture ? inputs : outputs;
}

bool FakeHost::can_open(const audio::Device& device, audio::Direction, const audio::StreamConfig&) {
  auto name = device.name();
  // A device without a name is never openable.
  return name && std::find(unopenable.begin(), unopenable.end(), *name) == unopenable.end();
}

Result<audio::StreamPtr> FakeHost::build(std::shared_ptr<FakeStreamState> state) {
  // A failed build is not added to streams, so live() and last() never see it.
  if (auto err = take(build_errors)) return fail(*err);
  streams.push_back(state);
  return audio::StreamPtr(std::make_unique<FakeStream>(*this, state));
}

Result<audio::StreamPtr> FakeHost::build_input_stream(const audio::Device& device,
                                                             const audio::StreamConfig& config,
                                                             audio::InputCallback data, audio::ErrorCallback error) {
  auto s = std::make_shared<FakeStreamState>();
  s->direction = audio::Direction::capture;
  // An unnamed device is recorded as an empty string.
  s->device = device.name().value_or("");
  s->config = config;
  s->input = std::move(data);
  s->error_callback = std::move(error);
  return build(s);
}

Result<audio::StreamPtr> FakeHost::build_output_stream(const audio::Device& device,
                                                              const audio::StreamConfig& config,
                                                              audio::OutputCallback data, audio::ErrorCallback error) {
  auto s = std::make_shared<FakeStreamState>();
  s->direction = audio::Direction::playback;
  s->device = device.name().value_or("");
  s->config = config;
  s->output = std::move(data);
  s->error_callback = std::move(error);
  return build(s);
}

}  // namespace juv::test
