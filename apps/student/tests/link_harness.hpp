#pragma once
// The link task running for real on its own runtime thread, against a fake
// agent's socket, with a fake UI port. Short retry pause.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/app_state.hpp"
#include "fake_ui.hpp"
#include "link/link.hpp"

namespace pupilo::test {

class LinkHarness {
 public:
  explicit LinkHarness(const std::filesystem::path& socket,
                       const std::optional<std::string>& capture = std::string("import"),
                       std::chrono::milliseconds retry = std::chrono::milliseconds(50));
  ~LinkHarness();

  SessionView view() const { return view_snapshot(state); }
  bool connected() const { return view().connected; }

  AppState state;
  FakeUi ui;

 private:
  boost::asio::io_context io_;
  std::thread thread_;
};

}  // namespace pupilo::test
