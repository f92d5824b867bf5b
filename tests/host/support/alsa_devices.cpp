/*
 * Sets up ALSA devices backed by files in a fresh temporary directory. The constructor writes a
 * copy of the fixture configuration with every @DIR@ replaced by that directory, plus the
 * microphone samples, and then points ALSA_CONFIG_PATH at the copy. speaker_samples reads back
 * whatever playback has written so far. The destructor removes the directory.
 */
#include "support/alsa_devices.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace juv::test {

AlsaTestDevices::AlsaTestDevices(const std::vector<float>& mic_samples) {
  std::string templ = (std::filesystem::temp_directory_path() / "juv-alsa-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;

  std::ifstream in(std::string(JUV_SOURCE_DIR) + "/tests/host/fixtures/alsa_test.conf");
  std::stringstream text;
  text << in.rdbuf();
  std::string conf = text.str();
  // The search restarts from the start after each replacement; 5 is the length of "@DIR@".
  for (std::size_t at; (at = conf.find("@DIR@")) != std::string::npos;) conf.replace(at, 5, dir_);
  std::ofstream(dir_ + "/alsa.conf") << conf;

  std::ofstream mic(dir_ + "/mic.raw", std::ios::binary);
  // Samples are written as raw floats in the machine's byte order, without any header.
  mic.write(reinterpret_cast<const char*>(mic_samples.data()),
            static_cast<std::streamsize>(mic_samples.size() * sizeof(float)));
  mic.close();
  setenv("ALSA_CONFIG_PATH", (dir_ + "/alsa.conf").c_str(), 1);
}

AlsaTestDevices::~AlsaTestDevices() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<float> AlsaTestDevices::speaker_samples() const {
  std::ifstream f(dir_ + "/speaker.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A trailing partial float is dropped, and a missing speaker.raw gives an empty vector.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace juv::test
