#include "system/device_id.hpp"

#include "system/crash.hpp"
#include "system/text_files.hpp"

#include "protocol/helpers.hpp"
#include "protocol/utf8.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace ostrel {

std::string new_device_id() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      crash("the system's random source failed");
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // the standard variant
  return lab::proto::hex_encode(std::span<const std::uint8_t>(b));
}

Result<std::string> load_or_create_device_id(const std::optional<std::string>& given,
                                             const std::filesystem::path& state_dir) {
  if (given) return *given;
  const auto path = state_dir / DEVICE_ID_FILE;
  if (auto text = read_text_file(path)) {
    const std::string_view id = lab::proto::trim_unicode_ws(*text);
    if (lab::proto::valid_id(id)) return std::string(id);
  }
  if (auto made = create_private_dirs(state_dir); !made) {
    return lab::fail(Error(made.error().text).context("creating " + state_dir.string()));
  }
  std::string id = new_device_id();
  const FileText file{DEVICE_ID_FILE, id};
  if (auto w = write_files_atomically(state_dir, std::span(&file, 1), 0600); !w) {
    return lab::fail(Error(w.error().text).context("writing " + path.string()));
  }
  return id;
}

}  // namespace ostrel
