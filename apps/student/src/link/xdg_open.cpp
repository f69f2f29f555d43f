#include "link/xdg_open.hpp"

#include "common/process.hpp"

namespace pupilo {

lab::Result<void, std::string> spawn_xdg_open(const std::string& target) {
  lab::process::Command command;
  command.program = XDG_OPEN;
  command.args = {target};
  auto started = lab::process::start(command);
  if (!started) return lab::fail(std::move(started).error().message);
  return {};
}

}  // namespace pupilo
