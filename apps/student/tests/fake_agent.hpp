#pragma once
// A stand-in for the agent's session socket: a Unix socket server on a temp
// path that speaks frames, serves one app at a time and records what the app
// sends. Blocking sockets with deadlines; used from the test's own thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frames.hpp"
#include "protocol/session_messages.hpp"

namespace pupilo::test {

using namespace std::chrono_literals;

struct RawFrame {
  char kind = 0;
  std::string payload;
};

class FakeAgent {
 public:
  explicit FakeAgent(std::filesystem::path path);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Waits for the app to connect; false at the deadline.
  bool accept(std::chrono::milliseconds limit = 5s);
  // Accepts the app and reads its hello, which must be the app's: protocol 1,
  // version 0.1.10, slides and files on, control off.
  std::optional<lab::proto::from_session::Hello> accept_app(std::chrono::milliseconds limit = 5s);

  // The next frame from the app; none at the deadline or when it closed.
  std::optional<RawFrame> read_frame(std::chrono::milliseconds limit = 5s);
  // The next J frame, decoded (other frames are skipped).
  std::optional<lab::proto::FromSession> read_message(std::chrono::milliseconds limit = 5s);
  // True when the app sends nothing within `limit`.
  bool quiet_for(std::chrono::milliseconds limit);
  // Waits until the app closes the connection.
  bool wait_closed(std::chrono::milliseconds limit = 5s);

  void send(const lab::proto::ToSession& message);
  void send_status(const lab::proto::SessionStatus& status);
  void send_frame(lab::proto::FrameKind kind, std::string_view payload);
  void send_raw(std::string_view bytes);

  // Closes the app's connection (the agent went away).
  void drop_client();
  // Stops listening and removes the socket file.
  void stop_listening();
  // Listens again on the same path.
  void listen_again();

 private:
  bool read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline);

  std::filesystem::path path_;
  int listener_ = -1;
  int client_ = -1;
};

}  // namespace pupilo::test
