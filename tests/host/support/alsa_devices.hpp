#pragma once
// Real ALSA test devices: copies fixtures/alsa_test.conf into a temporary directory, writes
// the samples the test microphone delivers, and points ALSA_CONFIG_PATH at the copy. Create
// one per test program before the first ALSA call.
//   juv_mic      capture from mic.raw (FLOAT_LE mono 48 kHz)
//   juv_speaker  playback into speaker.raw
//   juv_broken   listed, cannot be opened
//   juv_failing  playback whose every write fails
//   default      juv_speaker / juv_mic
#include <string>
#include <vector>

namespace juv::test {

class AlsaTestDevices {
 public:
  explicit AlsaTestDevices(const std::vector<float>& mic_samples);
  ~AlsaTestDevices();
  AlsaTestDevices(const AlsaTestDevices&) = delete;
  AlsaTestDevices& operator=(const AlsaTestDevices&) = delete;

  const std::string& dir() const { return dir_; }
  // Everything played into juv_speaker so far.
  std::vector<float> speaker_samples() const;

 private:
  std::string dir_;
};

}  // namespace juv::test
