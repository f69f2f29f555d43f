#pragma once
// Helpers shared by the student library's tests: temp folders, scoped
// environment changes, log capture, a thread joined with its scope and a
// condition poll.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pupilo::test {

// A fresh folder under the temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) environment variables and puts the old
// values back when it goes.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const char* name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sends the process's log records to a temp file at every level while it
// lives; `lines()` gives what was written so far.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Lines holding `text`.
  std::vector<std::string> matching(std::string_view text) const;

 private:
  TempDir dir_;
  int fd_ = -1;
};

// A thread that runs `body`, handing it a check that holds until stop(). It
// stops and joins when it goes out of scope, also when a failed ASSERT
// returns early: a joinable thread left behind would end the whole binary.
class ScopedThread {
 public:
  explicit ScopedThread(std::function<void(const std::function<bool()>& running)> body);
  ~ScopedThread();
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;
  // The check turns false; returns once the body has ended.
  void stop();

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// The descriptors this process holds now.
std::size_t open_descriptors();

// Polls `done` until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// A shell script at `path`, executable.
void write_script(const std::filesystem::path& path, std::string_view body);

}  // namespace pupilo::test
