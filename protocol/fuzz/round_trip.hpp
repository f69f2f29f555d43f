#pragma once
// Shared body of the JSON decoder fuzz targets: decoding must never crash or
// hang, and whatever decodes must encode to text that decodes back to the
// same message. A message holding a NaN load is not equal to itself; that one
// is compared through its encoding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

template <class Decode, class Encode>
void check_round_trip(const std::uint8_t* data, std::size_t size, Decode decode, Encode encode) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = decode(text);
  if (!first) return;
  const std::string once = encode(*first);
  auto second = decode(once);
  if (!second) __builtin_trap();
  if (*first == *first) {
    if (!(*second == *first)) __builtin_trap();
  } else if (encode(*second) != once) {
    __builtin_trap();
  }
}
