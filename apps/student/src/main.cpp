#include "common/build_info.hpp"

#include <fmt/core.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    fmt::print("pupilo {}\n", lab::lab_version());
    return 0;
  }
  fmt::print(stderr, "pupilo: not built yet\n");
  return 1;
}
