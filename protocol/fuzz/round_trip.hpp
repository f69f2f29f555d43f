#pragma once
// Shared body of the JSON decoder fuzz targets: decoding must never crash or
// hang, and whatever decodes must encode to text that decodes back to the
// same message. A message whose float JSON cannot carry (NaN, or a number
// beyond the float range, read as an infinity) is written with null there and
// reads back as NaN; that one is compared through its encoding. `exact` says
// whether a message can round-trip exactly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

template <class Decode, class Encode, class Exact>
void check_round_trip(const std::uint8_t* data, std::size_t size, Decode decode, Encode encode,
                      Exact exact) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = decode(text);
  if (!first) return;
  const std::string once = encode(*first);
  auto second = decode(once);
  if (!second) __builtin_trap();
  if (exact(*first)) {
    if (!(*second == *first)) __builtin_trap();
  } else if (encode(*second) != once) {
    __builtin_trap();
  }
}

// For messages without floats: every one round-trips exactly.
template <class Decode, class Encode>
void check_round_trip(const std::uint8_t* data, std::size_t size, Decode decode, Encode encode) {
  check_round_trip(data, size, decode, encode, [](const auto&) { return true; });
}
