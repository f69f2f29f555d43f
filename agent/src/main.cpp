#include "common/build_info.hpp"

#include <fmt/core.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    fmt::print("ostreld {}\n", lab::lab_version());
    return 0;
  }
  fmt::print(stderr, "ostreld: not built yet\n");
  return 1;
}
