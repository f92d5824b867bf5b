#pragma once
// A fuzz target's invariant: a false one aborts, so libFuzzer keeps the input as a crash (and
// the replay in ctest fails on it).
#include <cstdlib>

namespace juv::fuzz {

inline void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace juv::fuzz
