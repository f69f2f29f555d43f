#include "fake_kwin.hpp"

#include "test_support.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace pupilo::test {

FakeKwin::FakeKwin(Behaviour behaviour, const std::string& address) : behaviour_(behaviour) {
  auto c = address.empty() ? dbus::Connection::open_session() : dbus::Connection::open(address);
  if (!c) throw std::runtime_error("fake KWin: " + c.error());
  connection_ = std::move(*c);
  auto code =
      connection_.request_name("org.kde.KWin", 4 /* do not queue */, std::chrono::seconds(5));
  if (!code || *code != 1) throw std::runtime_error("fake KWin could not own org.kde.KWin");
  // One thread owns the connection: it serves calls and sends what the test posted.
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      for (;;) {
        dbus::Message m;
        {
          std::lock_guard lock(mutex_);
          if (outgoing_.empty()) break;
          m = std::move(outgoing_.front());
          outgoing_.pop_front();
        }
        connection_.send(m);
        connection_.flush();
      }
      send_reports();
      auto more = connection_.serve_once(
          [this](const dbus::Message& call, dbus::Connection& c) { return handle(call, c); },
          std::chrono::milliseconds(20));
      if (!more || !*more) break;
    }
  });
}

FakeKwin::~FakeKwin() {
  stop_.store(true);
  thread_.join();
}

void FakeKwin::send(dbus::Message message) {
  std::lock_guard lock(mutex_);
  outgoing_.push_back(std::move(message));
}

void FakeKwin::set(Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = behaviour;
}

std::vector<std::string> FakeKwin::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeKwin::count(std::string_view call) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
}

std::string FakeKwin::last_caller() const {
  std::lock_guard lock(mutex_);
  return last_caller_;
}

std::string FakeKwin::service_of(std::string_view plugin) const {
  std::lock_guard lock(mutex_);
  const auto it = services_.find(plugin);
  return it == services_.end() ? std::string() : it->second;
}

bool FakeKwin::call_from_script(std::string_view plugin, const std::string& member,
                                const std::vector<std::string>& args) {
  const std::string service = service_of(plugin);
  if (service.empty()) return false;
  auto m = dbus::Message::method_call(service, "/Pupilo", "org.pelgra.Pupilo", member);
  for (const auto& a : args) m.append(dbus::Arg(a));
  m.set_no_reply();
  send(std::move(m));
  return true;
}

void FakeKwin::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

namespace {

// The text between `before` and `after` in `text`.
std::optional<std::string> between(const std::string& text, std::string_view before,
                                   std::string_view after) {
  const auto start = text.find(before);
  if (start == std::string::npos) return std::nullopt;
  const auto from = start + before.size();
  const auto end = text.find(after, from);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(from, end - from);
}

}  // namespace

void FakeKwin::send_reports() {
  std::vector<std::pair<std::string, std::string>> due;  // service, token
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& r : reporters_) {
      if (now < r.next) continue;
      // As the real script: no service written in, no report.
      if (!r.service.empty()) due.emplace_back(r.service, r.token);
      r.next = now + r.every;
    }
  }
  for (const auto& [service, token] : due) {
    auto m = dbus::Message::method_call(service, "/Pupilo", "org.pelgra.Pupilo", "LockGuardAlive");
    m.append(dbus::Arg(token));
    m.set_no_reply();
    connection_.send(m);
  }
  connection_.flush();
}

bool FakeKwin::handle(const dbus::Message& call, dbus::Connection& connection) {
  std::string line = call.member();
  for (const auto& arg : call.args()) {
    if (const auto* s = std::get_if<std::string>(&arg)) line += " " + *s;
  }
  Behaviour b;
  {
    std::lock_guard lock(mutex_);
    b = behaviour_;
  }
  auto reply = dbus::Message::method_return(call);
  bool refused = false;
  if (call.member() == "run") {
    line = "run " + call.path();
    const bool is_new =
        b.script_id && call.path() == "/Scripting/Script" + std::to_string(*b.script_id);
    const bool is_old = b.script_id && call.path() == "/" + std::to_string(*b.script_id);
    refused = !((is_new && b.runs_on_new_path) || (is_old && b.runs_on_old_path));
  } else if (call.member() == "loadScript") {
    if (b.script_id) {
      reply.append(dbus::Arg(*b.script_id));
    } else {
      refused = true;
    }
  } else if (call.member() == "isScriptLoaded") {
    reply.append(dbus::Arg(b.script_loaded));
  } else if (call.member() == "unloadScript") {
    reply.append(dbus::Arg(true));
  }
  const auto args = call.args();
  const auto text = [&](std::size_t i) {
    const auto* s = i < args.size() ? std::get_if<std::string>(&args[i]) : nullptr;
    return s ? *s : std::string();
  };
  std::lock_guard lock(mutex_);
  calls_.push_back(line);
  last_caller_ = call.sender();
  const auto stop = [&](const std::string& plugin) {
    std::erase_if(reporters_, [&](const Reporter& r) { return r.plugin == plugin; });
  };
  if (call.member() == "unloadScript") {
    stop(text(0));
    services_.erase(text(0));
  }
  if (call.member() == "loadScript" && !refused) {
    stop(text(1));
    loaded_path_ = text(0);
    loaded_plugin_ = text(1);
  }
  if (call.member() == "run" && !refused) {
    const std::string script = test::read_file(loaded_path_);
    const std::string service = between(script, "var APP_SERVICE = \"", "\"").value_or("");
    services_[loaded_plugin_] = service;
    const auto token = between(script, "var LOCK_TOKEN = \"", "\"");
    const auto every = between(script, "var LOCK_REPORT_MS = ", ";");
    if (token && every) {
      reporters_.push_back({loaded_plugin_, service, *token,
                            std::chrono::milliseconds(std::stoll(*every)),
                            std::chrono::steady_clock::now()});
    }
  }
  if (refused)
    reply = dbus::Message::error_reply(call, "org.kde.kwin.Refused", "refused by the test");
  connection.send(reply);
  return true;
}

}  // namespace pupilo::test
