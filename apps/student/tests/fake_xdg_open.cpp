#include "fake_xdg_open.hpp"

#include <sstream>

namespace pupilo::test {

FakeXdgOpen::FakeXdgOpen() {
  std::filesystem::create_directories(dir_ / "bin");
  write_script(dir_ / "bin" / "xdg-open", R"SH(#!/bin/sh
# One record per call, appended in one write so a reader never sees half.
rec="call
"
for a in "$@"; do rec="${rec}arg:$a
"; done
for f in /proc/$$/fd/*; do rec="${rec}fd:$(readlink "$f")
"; done
printf '%send\n' "$rec" >> "$(dirname "$0")/../calls"
)SH");
  env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
}

void FakeXdgOpen::remove() {
  std::filesystem::remove(dir_ / "bin" / "xdg-open");
  env_.set("PATH", (dir_ / "bin").string());  // never reach a real one
}

std::vector<XdgOpenCall> FakeXdgOpen::calls() const {
  std::istringstream in(read_file(dir_ / "calls"));
  std::vector<XdgOpenCall> out;
  XdgOpenCall current;
  for (std::string line; std::getline(in, line);) {
    if (line == "call") {
      current = {};
    } else if (line == "end") {
      out.push_back(current);
    } else if (line.starts_with("arg:")) {
      current.args.push_back(line.substr(4));
    } else if (line.starts_with("fd:")) {
      current.open_files.push_back(line.substr(3));
    }
  }
  return out;
}

bool FakeXdgOpen::wait_calls(std::size_t n) const {
  return wait_until([&] { return calls().size() >= n; });
}

}  // namespace pupilo::test
