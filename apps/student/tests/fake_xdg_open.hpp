#pragma once
// A fake `xdg-open` first on PATH: it records its arguments and the
// descriptors it was started with.

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace pupilo::test {

struct XdgOpenCall {
  std::vector<std::string> args;
  std::vector<std::string> open_files;  // where its descriptors point
};

class FakeXdgOpen {
 public:
  FakeXdgOpen();
  std::vector<XdgOpenCall> calls() const;
  // Waits until `n` calls are recorded.
  bool wait_calls(std::size_t n) const;
  // Takes xdg-open off PATH.
  void remove();

 private:
  TempDir dir_;
  EnvGuard env_;
};

}  // namespace pupilo::test
