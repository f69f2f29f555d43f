#include "hub/last_hub.hpp"

#include "hub/hub_connect.hpp"
#include "system/credentials.hpp"

#include "common/log.hpp"
#include "system/error.hpp"

#include <fmt/core.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace ostrel {

std::optional<std::string> last_hub(const std::filesystem::path& state_dir) {
  std::ifstream in(state_dir / LAST_HUB_FILE, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = text.str();
  const char* ws = " \t\r\n\f\v";
  auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return std::nullopt;
  s = s.substr(first, s.find_last_not_of(ws) - first + 1);
  if (!parse_socket_address(s)) return std::nullopt;
  return s;
}

void remember_hub(const std::filesystem::path& state_dir, const std::string& address) {
  const auto path = state_dir / LAST_HUB_FILE;
  int err = 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    err = errno;
  } else {
    std::string_view rest = address;
    while (!rest.empty() && err == 0) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno != EINTR) err = errno;
      if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  }
  if (err != 0) {
    lab::log::debug(
        "ostrel", "could not remember the hub address: {}",
        error_chain(Error::from_errno(err).context(fmt::format("writing {}", path.native()))));
  }
}

}  // namespace ostrel
