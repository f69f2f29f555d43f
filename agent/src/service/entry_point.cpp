#include "service/entry_point.hpp"
#include "service/run_loop.hpp"

#include "apps/session_connection.hpp"
#include "hub/discovery.hpp"
#include "hub/pairing.hpp"
#include "hub/update.hpp"
#include "service/doctor.hpp"
#include "service/report.hpp"

#include "system/crash.hpp"
#include "system/credentials.hpp"
#include "system/host_facts.hpp"

#include "common/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/core.h>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel {
namespace {

using LanHubs = lab::Result<std::vector<LanHub>, std::string>;

// Not a coroutine: GCC 12 cannot build the options' default argument inside one.
boost::asio::awaitable<Result<std::vector<DiscoveredHub>>> browse_for_doctor() {
  return discover_hubs(DOCTOR_BROWSE_TIME);
}

LanHubs lan_hubs(const Result<std::vector<DiscoveredHub>>& found) {
  if (!found) return lab::fail(error_chain(found.error()));
  std::vector<LanHub> hubs;
  for (const DiscoveredHub& hub : *found) {
    LanHub lan{hub.name, {}};
    for (const auto& address : hub.addrs) lan.addresses.push_back(address_text(address));
    hubs.push_back(std::move(lan));
  }
  return hubs;
}

// The doctor's text with its closing sentence, or the whole report.
std::string diagnostics_text(const Settings& settings, const LanHubs& hubs, bool doctor) {
  DoctorSources sources = system_doctor_sources();
  sources.browse = [&hubs] { return hubs; };
  const std::string text = run_doctor(settings, sources);
  return doctor ? text + DOCTOR_CLOSING : build_report(text, sources, ::getpid());
}

void print_to(std::FILE* stream, const std::string& text) {
  // Nothing is left to tell when the terminal itself fails.
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stream));
  static_cast<void>(std::fflush(stream));
}

void print_stdout(const std::string& text) { print_to(stdout, text); }

}  // namespace

boost::asio::awaitable<Result<void>> run_service(const Settings& settings,
                                                 const lab::proto::DeviceInfo& device,
                                                 Runtime& runtime) {
  co_return co_await run_agent_service(settings, device, runtime);
}

boost::asio::awaitable<Result<void>> async_main(Args args, Runtime& runtime) {
  auto settings = resolve_settings(args, process_env);
  if (!settings) co_return lab::fail(std::move(settings).error());
  const auto pacman = settings->update_programs.pacman;
  // GCC 12 frees temporaries of a co_await expression twice: the job is named.
  auto ask_pacman = [pacman] { return installed_version(pacman); };
  const auto package_version = co_await run_blocking(runtime.blocking(), std::move(ask_pacman));
  const auto device = describe_device(settings->device_id, package_version);

  if (!args.command) co_return co_await run_service(*settings, device, runtime);
  if (std::holds_alternative<cli::Unpair>(*args.command)) {
    auto text = unpair(settings->state_dir);
    if (!text) co_return lab::fail(Error(text.error().text()));
    print_to(stdout, *text);
    co_return Result<void>();
  }
  if (const auto* pair = std::get_if<cli::Pair>(&*args.command)) {
    PairingSetup setup;
    setup.code = pair->code;
    setup.configured_hub = settings->hub;
    setup.state_dir = settings->state_dir;
    setup.device = device;
    setup.print = print_stdout;
    co_return co_await pair_command(std::move(setup));
  }
  if (std::holds_alternative<cli::Find>(*args.command))
    co_return co_await find_command(print_stdout);
  const bool doctor = std::holds_alternative<cli::Doctor>(*args.command);
  if (doctor || std::holds_alternative<cli::Report>(*args.command)) {
    // The browse waits on the network first; the checks then run programs
    // one after the other, on the blocking pool.
    auto found = co_await browse_for_doctor();
    auto check = [&settings, hubs = lan_hubs(found), doctor] {
      return diagnostics_text(*settings, hubs, doctor);
    };
    const std::string text = co_await run_blocking(runtime.blocking(), std::move(check));
    print_to(stdout, text);
    co_return Result<void>();
  }
  co_return lab::fail(
      Error(fmt::format("the {} subcommand is not built yet", command_name(*args.command))));
}

Result<void> start_runtime(Args args) {
  auto runtime = Runtime::start(cpu_count());
  if (!runtime) return lab::fail(std::move(runtime).error());

  // The main task runs on this thread alone, so its state lives on this
  // thread's big stack; the tasks it spawns run on the workers.
  boost::asio::io_context main_context;
  std::optional<Result<void>> result;
  boost::asio::co_spawn(main_context, async_main(std::move(args), **runtime),
                        [&, crashed = report_crash()](const std::exception_ptr& e, Result<void> r) {
                          crashed(e);
                          result = std::move(r);
                        });
  main_context.run();
  (*runtime)->shutdown();
  if (!result) crash("the main task ended without a result");
  return std::move(*result);
}

Result<void> agent_thread(Args args) { return start_runtime(std::move(args)); }

int agent_main(int argc, char** argv) {
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  auto args = parse_args(words, process_env);
  if (!args) {
    print_to(args.error().status == 0 ? stdout : stderr, args.error().text);
    return args.error().status;
  }

  lab::log::init(lab::log::options_from_env(2));
  install_panic_hook();

  std::optional<Result<void>> result;
  auto thread = Thread::start("agent", AGENT_THREAD_STACK,
                              [&] { result.emplace(agent_thread(std::move(*args))); });
  if (!thread) {
    print_to(stderr, error_report(thread.error()));
    return 1;
  }
  thread->join();
  if (!result || !*result) {
    print_to(stderr, error_report(result ? result->error() : Error("the agent thread failed")));
    return 1;
  }
  return 0;
}

}  // namespace ostrel
