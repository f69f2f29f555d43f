// Placeholder target: exercises the fuzz build until the real decoders land.
#include "protocol/result.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lab::Result<size_t> r = size % 2 == 0 ? lab::Result<size_t>(size) : lab::fail(std::string("odd"));
  if (r.ok() && data != nullptr && *r != size) __builtin_trap();
  return 0;
}
