#pragma once
// The agent's general error value: a message with the chain of causes that
// led to it ("reading /etc/pelgra-lab/agent.toml" caused by "Is a directory").

#include "protocol/result.hpp"

#include <string>
#include <utility>
#include <vector>

namespace ostrel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The system's text for an errno value.
  static Error from_errno(int err);

  // This error becomes the first cause of a new one with `message`.
  Error context(std::string message) &&;

  const std::string& message() const { return message_; }
  // Outermost first.
  const std::vector<std::string>& causes() const { return causes_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T = void>
using Result = lab::Result<T, Error>;

// An error with its causes, each after ": ", as log lines show it.
std::string error_chain(const Error& error);

// The report the program prints before exiting with status 1:
//   Error: <message>
//
//   Caused by:
//       <cause>                      (one cause)
//       0: <cause>  1: <cause> ...   (several, each on its own line)
// Every text is cleaned for the terminal.
std::string error_report(const Error& error);

}  // namespace ostrel
