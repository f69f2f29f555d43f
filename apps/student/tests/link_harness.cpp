#include "link_harness.hpp"

namespace pupilo::test {

LinkHarness::LinkHarness(const std::filesystem::path& socket,
                         const std::optional<std::string>& capture,
                         std::chrono::milliseconds retry) {
  LinkSettings settings;
  settings.socket_path = socket.string();
  settings.retry = retry;
  settings.capture_name = [capture] { return capture; };
  spawn_link(io_.get_executor(), state, ui, std::move(settings));
  thread_ = std::thread([this] { io_.run(); });
}

LinkHarness::~LinkHarness() {
  io_.stop();
  thread_.join();
}

}  // namespace pupilo::test
