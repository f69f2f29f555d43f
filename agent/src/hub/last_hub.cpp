#include "hub/last_hub.hpp"

#include "system/credentials.hpp"
#include "hub/hub_connect.hpp"

#include "common/log.hpp"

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
  std::ofstream out(state_dir / LAST_HUB_FILE, std::ios::binary | std::ios::trunc);
  out << address;
  out.flush();
  if (!out) {
    lab::log::debug("ostrel", "could not remember the hub address: {}",
                    std::string("cannot write ") + (state_dir / LAST_HUB_FILE).string());
  }
}

}  // namespace ostrel
