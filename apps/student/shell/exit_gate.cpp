#include "shell/exit_gate.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace pupilo::shell {

void refuse_all_but_restart(ExitRequest& request) {
  if (request.code != kRestartCode) request.prevent_exit();
}

ExitGate::ExitGate(ExitRule rule, std::function<void()> restart, std::function<void(int)> quit)
    : rule_(std::move(rule)), restart_(std::move(restart)), quit_(std::move(quit)) {}

ExitGate::Outcome ExitGate::request(std::optional<int> code) {
  ExitRequest req{code};
  if (rule_) rule_(req);
  if (req.prevented) return Outcome::Prevented;
  if (code == kRestartCode) {
    if (restart_) restart_();
    return Outcome::Restarted;
  }
  if (quit_) quit_(code.value_or(0));
  return Outcome::Quit;
}

std::string restart_in_place() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) args.push_back(cur);
  if (args.empty()) args.push_back("pupilo");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  return std::system_category().message(errno);
}

}  // namespace pupilo::shell
