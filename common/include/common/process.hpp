#pragma once
// The one way both programs start other programs.
//
// Always posix_spawnp with an argument vector, never a shell, so no text from
// outside can change what runs. The child gets SIGPIPE back at its default
// action and an empty signal mask, and inherits no descriptor but 0, 1 and 2.
// Children are reaped by their own pid, never by waitpid(-1), so runners in
// different threads never steal each other's children.
//
// `run` starts the program in a process group of its own: at the time limit
// the whole group is killed, so helpers it forked cannot outlive the limit.

#include "protocol/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lab::process {

struct Command {
  std::string program;               // looked up on PATH unless it holds a "/"
  std::vector<std::string> args;     // after the program name
  std::optional<std::string> input;  // bytes for standard input; none: the null device
  std::chrono::milliseconds time_limit{std::chrono::seconds(30)};
  // Bytes kept of each of standard output and error; the rest is read and
  // dropped, and the text then ends with a line that says how much.
  std::size_t output_limit = std::size_t{1024} * 1024;
  // After the program exits, how long a descendant that still holds its
  // output open is waited for before the rest is left unread.
  std::chrono::milliseconds exit_grace{500};
};

struct Output {
  int exit_code = -1;           // the exit status, or -1 when a signal ended it
  int signal = 0;               // the signal that ended it, or 0
  std::string out;              // standard output as UTF-8, bad bytes replaced by U+FFFD
  std::string err;              // standard error, the same way
  std::size_t out_dropped = 0;  // bytes past output_limit, not kept
  std::size_t err_dropped = 0;
  bool success() const { return signal == 0 && exit_code == 0; }
};

// "exit status 1" or "killed by signal 9", for logs and errors.
std::string exit_text(const Output& out);

enum class ErrorKind {
  NotFound,     // no such program
  CannotStart,  // it exists but could not be started (permissions, resources)
  TimedOut,     // still running at the time limit; it was killed
  Io,           // the pipes to it failed
};

struct Error {
  ErrorKind kind;
  int os_error = 0;     // errno, when there is one
  std::string message;  // the system's text, or "timed out after {}"
};

// Runs the program to its end, feeding `input` and capturing both outputs.
// A program still running at the time limit is killed and reaped.
lab::Result<Output, Error> run(const Command& command);
// The same; `started` is called with the child's pid as soon as it runs, before
// it is waited for, so a caller on another thread learns that the start worked.
lab::Result<Output, Error> run(const Command& command, const std::function<void(pid_t)>& started);

// Starts the program and returns at once. Its standard input, output and error
// are the null device; `input` and `time_limit` are not used. A small thread
// waits for it, so no finished child is left behind.
lab::Result<pid_t, Error> start(const Command& command);

}  // namespace lab::process
