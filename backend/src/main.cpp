#include <cstdio>

int main() {
  std::fprintf(stderr, "juv-backend: not built yet\n");
  return 1;
}
