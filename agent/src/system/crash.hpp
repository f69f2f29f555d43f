#pragma once
// Crash handling: a broken internal invariant ends the process with a report,
// never with an unwinding clean-up.

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace ostrel {

struct CrashInfo {
  std::string location;  // "file:line:column"
  std::string payload;   // what went wrong; empty when it was not text
};

// Logs ERROR "crashed: {}" (target ostreld, field location) when the filter
// lets it through, then prints "ostreld crashed at {}: {}" to standard error.
void panic_hook(const CrashInfo& info);

// Reports through panic_hook and aborts. For invariants that must hold.
[[noreturn]] void crash(std::string_view payload,
                        std::source_location where = std::source_location::current());

// The text of an exception; empty when it is not text.
std::string exception_text(const std::exception_ptr& e);

// The completion of every spawned task: an exception that escaped the task is
// a crash, reported where the task was spawned; a task's result is dropped.
inline auto report_crash(std::source_location where = std::source_location::current()) {
  return [where](const std::exception_ptr& e, auto&&...) {
    if (e) crash(exception_text(e), where);
  };
}

// Routes std::terminate (an exception nobody caught, among others) through
// panic_hook, so every crash gives the same report.
void install_panic_hook();

}  // namespace ostrel
