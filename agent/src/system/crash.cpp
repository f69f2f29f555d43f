#include "system/crash.hpp"

#include "common/log.hpp"
#include "protocol/utf8.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/core.h>

namespace ostrel {
namespace {

std::atomic<std::thread::id> crashing_thread{};

[[noreturn]] void report_and_abort(const CrashInfo& info) {
  const auto me = std::this_thread::get_id();
  std::thread::id none{};
  if (!crashing_thread.compare_exchange_strong(none, me)) {
    // A crash inside the report itself ends at once; a second thread waits
    // for the first report to finish and the abort to take everyone.
    if (none == me) std::abort();
    for (;;) ::pause();
  }
  panic_hook(info);
  std::abort();
}

}  // namespace

std::string exception_text(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return {};
  }
}

namespace {

void on_terminate() {
  report_and_abort(CrashInfo{"<unknown>", exception_text(std::current_exception())});
}

}  // namespace

void panic_hook(const CrashInfo& info) {
  lab::log::error("ostreld", {{"location", info.location}}, "crashed: {}", info.payload);
  const std::string line =
      fmt::format("ostreld crashed at {}: {}\n", lab::proto::clean_for_log(info.location),
                  lab::proto::clean_for_log(info.payload));
  lab::log::write_all(2, line);
}

void crash(std::string_view payload, std::source_location where) {
  report_and_abort(
      CrashInfo{fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()),
                std::string(payload)});
}

void install_panic_hook() { std::set_terminate(on_terminate); }

}  // namespace ostrel
