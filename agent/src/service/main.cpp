#include "service/entry_point.hpp"

#include <csignal>

int main(int argc, char** argv) {
  // A write to a closed socket or pipe must fail with an error, not end the agent.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));  // cannot fail for SIGPIPE
  return ostrel::agent_main(argc, argv);
}
