#pragma once
// The soft limiter shared by the playback mix and the gains above 100 %: leaves |x| <= 0.8
// untouched and bends everything above smoothly towards 1.0, which it never reaches. The
// curve's slope is 1 at the knee, so quiet signals pass bit-exact. No allocation, no state:
// safe in the audio callbacks.
#include <cmath>
#include <cstddef>

namespace juv::audio {

inline void soft_limit(float* s, std::size_t n) {
  constexpr float knee = 0.8f;
  constexpr float room = 1.0f - knee;
  for (std::size_t i = 0; i < n; ++i) {
    float a = std::fabs(s[i]);
    if (a <= knee) continue;
    float bent = knee + room * std::tanh((a - knee) / room);
    s[i] = std::copysign(bent, s[i]);
  }
}

}  // namespace juv::audio
