#include "lib/run.hpp"

#include <cstdio>

namespace juv {

int run(int, char**) {
  std::fprintf(stderr, "juv: host not built yet\n");
  return 101;
}

}  // namespace juv
