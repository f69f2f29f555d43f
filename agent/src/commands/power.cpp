#include "commands/power.hpp"

#include <future>
#include <system_error>

#include "commands/commands.hpp"
#include "commands/state_report.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "protocol/utf8.hpp"

namespace ostrel {
namespace {

namespace proto = lab::proto;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "ostrel::system";
// A power program that has not ended by then is stopped, so its waiter ends
// too; a real shutdown is long over by this time.
constexpr auto kProgramLimit = 10min;
constexpr std::size_t kStderrShown = 500;  // characters of its error output in the log

void clear_notice(AgentState* state) {
  if (state) state->change_status([](proto::SessionStatus& s) { s.power.reset(); });
}

}  // namespace

std::string_view power_op_log(proto::PowerOp op) {
  switch (op) {
    case proto::PowerOp::Shutdown: return "Shutdown";
    case proto::PowerOp::Restart: return "Restart";
    case proto::PowerOp::LogOut: return "LogOut";
  }
  return "Shutdown";
}

CountdownTask::CountdownTask(std::chrono::milliseconds delay, std::function<void()> body)
    : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([shared = shared_, delay, body = std::move(body)] {
    {
      std::unique_lock lock(shared->mutex);
      if (shared->wake.wait_for(lock, delay, [&] { return shared->aborted; })) {
        shared->finished = true;
        return;
      }
    }
    body();
    std::lock_guard lock(shared->mutex);
    shared->finished = true;
  });
}

CountdownTask::~CountdownTask() { abort(); }

void CountdownTask::abort() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->aborted = true;
  }
  shared_->wake.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool CountdownTask::finished() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->finished;
}

lab::Result<void, std::string> run_power_action(const SystemPrograms& programs, proto::PowerOp op,
                                                const std::optional<std::string>& user) {
  lab::process::Command cmd;
  switch (op) {
    case proto::PowerOp::Shutdown:
      cmd = {programs.systemctl, {"poweroff"}, std::nullopt, kProgramLimit};
      break;
    case proto::PowerOp::Restart:
      cmd = {programs.systemctl, {"reboot"}, std::nullopt, kProgramLimit};
      break;
    case proto::PowerOp::LogOut:
      if (!user) return lab::fail(std::string("nobody is logged in"));
      cmd = {programs.loginctl, {"terminate-user", *user}, std::nullopt, kProgramLimit};
      break;
  }
  const std::string op_name(power_op_log(op));
  lab::log::info(kTarget, {{"op", op_name}}, "running power action");

  // The program is not waited for here, but its end is: a waiter thread reaps
  // it and logs a failed run, which would otherwise go unseen.
  auto started = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = started->get_future();
  try {
    std::thread([cmd = std::move(cmd), started, op_name] {
      bool told = false;
      auto out = lab::process::run(cmd, [&](pid_t) {
        told = true;
        started->set_value(std::nullopt);
      });
      if (!told) {
        started->set_value(out ? std::string("no program started") : out.error().message);
        return;
      }
      if (!out) {
        lab::log::warn(kTarget, {{"op", op_name}, {"program", cmd.program}},
                       "power program failed: {}", out.error().message);
      } else if (!out->success()) {
        const std::string err(
            proto::utf8_truncate_chars(proto::trim_unicode_ws(out->err), kStderrShown));
        lab::log::warn(kTarget,
                       {{"op", op_name},
                        {"program", cmd.program},
                        {"status", lab::process::exit_text(*out)},
                        {"stderr", err}},
                       "power program failed");
      }
    }).detach();
  } catch (const std::system_error& e) {
    return lab::fail(fmt::format("could not run power action: {}", e.code().message()));
  }
  if (auto error = result.get())
    return lab::fail(fmt::format("could not run power action: {}", *error));
  return {};
}

lab::Result<void, std::string> start_power(PcControl& control, proto::PowerOp op) {
  if (!control.enable_power) {
    return lab::fail(
        std::string("Restart and shut down are turned off on this PC (enable_power in "
                    "/etc/pelgra-lab/agent.toml)."));
  }
  std::optional<std::string> user = signed_in_user(control);
  if (op == proto::PowerOp::LogOut && !user) return lab::fail(std::string("nobody is logged in"));
  const std::size_t apps = control.state ? control.state->list_apps().size() : 0;
  cancel_power(control);
  if (apps == 0) return run_power_action(control.sources.programs, op, user);

  control.state->set_power_notice(op);
  const auto delay = control.power_warning;
  lab::log::info(kTarget,
                 {{"op", power_op_log(op)},
                  {"secs", std::chrono::duration_cast<std::chrono::seconds>(delay).count()}},
                 "power action in a moment; the student is warned");
  auto task = std::make_unique<CountdownTask>(delay, [programs = control.sources.programs, user, op,
                                                      state = control.state] {
    auto done = run_power_action(programs, op, user);
    if (!done) {
      lab::log::warn(kTarget, {{"op", power_op_log(op)}}, "power action failed: {}", done.error());
      clear_notice(state.get());
    }
  });
  control.pending_power = PendingPower{control.now_monotonic() + delay, op, std::move(task)};
  return {};
}

void cancel_power(PcControl& control) {
  if (control.pending_power) {
    PendingPower pending = std::move(*control.pending_power);
    control.pending_power.reset();
    if (pending.task) pending.task->abort();
    lab::log::info(kTarget, {{"op", power_op_log(pending.op)}}, "power action cancelled");
  }
  clear_notice(control.state.get());
}

}  // namespace ostrel
