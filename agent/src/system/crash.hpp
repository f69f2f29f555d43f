#pragma once
// Crash handling: a broken internal invariant ends the process with a report,
// never with an unwinding clean-up.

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

// Routes std::terminate (an exception nobody caught, among others) through
// panic_hook, so every crash gives the same report.
void install_panic_hook();

}  // namespace ostrel
