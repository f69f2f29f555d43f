#include "service/entry_point.hpp"

#include <csignal>

int main(int argc, char** argv) {
  // A write to a closed socket or pipe must fail with an error, not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  return ostrel::agent_main(argc, argv);
}
