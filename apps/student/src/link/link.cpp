#include "link/link.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/log.hpp"
#include "core/session_codec.hpp"
#include "core/view_events.hpp"
#include "files/received.hpp"
#include "link/website.hpp"
#include "link/xdg_open.hpp"
#include "pictures/capture_method.hpp"
#include "protocol/frames.hpp"
#include "protocol/session_messages.hpp"
#include "windows/small_windows.hpp"

namespace pupilo {

namespace asio = boost::asio;
namespace proto = lab::proto;
using Socket = asio::local::stream_protocol::socket;

namespace {

constexpr std::string_view LOG_TARGET = "pupilo_lib::link";
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

std::string errno_text(int error) { return std::generic_category().message(error); }

// Wakes the link task's writer when a producer queues a frame. Producers run
// on any thread; the wake-up itself runs on the link's strand.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  Waker(asio::any_io_executor executor, asio::steady_timer* timer)
      : executor_(std::move(executor)), timer_(timer) {}

  void notify() {
    std::lock_guard lock(mutex_);
    if (timer_ == nullptr) return;
    asio::post(executor_, [self = shared_from_this()] {
      std::lock_guard inner(self->mutex_);
      if (self->timer_ != nullptr) self->timer_->cancel();
    });
  }

  // The timer is going away: no wake-up touches it from now on.
  void detach() {
    std::lock_guard lock(mutex_);
    timer_ = nullptr;
  }

 private:
  std::mutex mutex_;
  asio::any_io_executor executor_;
  asio::steady_timer* timer_;
};

// What the link task keeps for its whole life.
struct LinkRun {
  AppState& state;
  UiPort& ui;
  LinkSettings settings;
  asio::steady_timer wake;  // the writer waits here for queued frames
};

// Unhooks the waker from the link queue when the link task ends (only when
// its runtime is torn down).
struct NotifierGuard {
  NotifierGuard(LinkQueue& q, std::shared_ptr<Waker> w) : queue(q), waker(std::move(w)) {}
  NotifierGuard(const NotifierGuard&) = delete;
  NotifierGuard& operator=(const NotifierGuard&) = delete;
  LinkQueue& queue;
  std::shared_ptr<Waker> waker;
  ~NotifierGuard() {
    queue.set_notifier({});
    waker->detach();
  }
};

// One connection to the agent. Its reader and its writer run as two
// coroutines on the link's strand; the first error gives the link up and
// stops both.
struct Connection {
  Connection(Socket s, asio::steady_timer& wake_timer)
      : socket(std::move(s)), wake(wake_timer), gate(socket.get_executor()) {}

  Socket socket;
  asio::steady_timer& wake;
  asio::steady_timer gate;  // one side waits here while the other writes
  bool writing = false;
  std::optional<std::string> error;
  ReceiveSlot receive;

  bool lost() const { return error.has_value(); }

  void give_up(std::string why) {
    if (error) return;
    error = std::move(why);
    boost::system::error_code ignored;
    socket.cancel(ignored);
    wake.cancel();
    gate.cancel();
  }
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(nothrow);
}

// Writes one whole frame. Frames never interleave: a second writer waits for
// the first. False when the link is (or just got) lost.
asio::awaitable<bool> send_frame(Connection& c, std::string_view frame) {
  while (c.writing && !c.lost()) {
    c.gate.expires_at(asio::steady_timer::time_point::max());
    co_await c.gate.async_wait(nothrow);
  }
  if (c.lost()) co_return false;
  c.writing = true;
  // Asio writes with MSG_NOSIGNAL: a closed peer is an error, not SIGPIPE.
  auto [ec, n] =
      co_await asio::async_write(c.socket, asio::buffer(frame.data(), frame.size()), nothrow);
  (void)n;
  c.writing = false;
  c.gate.cancel();
  if (ec) {
    c.give_up(ec.message());
    co_return false;
  }
  co_return true;
}

std::string read_error_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

asio::awaitable<lab::Result<Socket, std::string>> connect_agent(const std::string& path) {
  auto executor = co_await asio::this_coro::executor;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return lab::fail(std::string("the socket path is too long"));
  }
  // Close-on-exec from the start: a browser started through xdg-open must
  // never hold the agent's socket.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return lab::fail(errno_text(errno));
  Socket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return lab::fail(ec.message());
  }
  auto [connect_ec] =
      co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), nothrow);
  if (connect_ec) co_return lab::fail(connect_ec.message());

  // The socket is world-writable by design: make sure it is the agent (root)
  // or our own user that answers, not a program of another student.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    co_return lab::fail(fmt::format("cannot tell who serves the socket: {}", errno_text(errno)));
  }
  if (!peer_uid_allowed(cred.uid, ::getuid())) {
    co_return lab::fail(
        fmt::format("the socket is served by user {}, neither root nor this user", cred.uid));
  }
  co_return std::move(socket);
}

void on_status(LinkRun& run, proto::SessionStatus status) {
  const SessionView view = run.state.view_state.with([&](SessionView& v) {
    v.status = std::move(status);
    v.connected = true;
    return v;
  });
  apply_view(run.state, run.ui, view);
}

void on_message(LinkRun& run, proto::to_session::Message message) {
  const auto inbox = run.state.inbox.with([&](std::vector<TeacherMessage>& list) {
    list.insert(list.begin(),
                TeacherMessage{std::move(message.id), std::move(message.text), message.at});
    if (list.size() > INBOX_LIMIT) list.resize(INBOX_LIMIT);
    return list;
  });
  (void)emit_messages(run.ui, inbox);
  open_message_window(run.state, run.ui);
}

void on_slide(LinkRun& run, std::string payload) {
  const bool presenting = run.state.view_state.with(
      [](const SessionView& v) { return v.status.presenting.has_value(); });
  if (!presenting) return;
  std::uint32_t number = 0;
  {
    auto slide = proto::parse_slide(payload);
    if (!slide) {
      lab::log::warn("pupilo_lib", "picture of the teacher's screen not shown: {}", slide.error());
      return;
    }
    number = slide->number;
  }
  payload.erase(0, proto::SLIDE_HEADER_LEN);  // the JPEG, kept without another copy
  run.state.current_slide.set(Slide{number, std::move(payload)});
  (void)emit_slide(run.ui, number);
}

asio::awaitable<void> dispatch(LinkRun& run, Connection& c, proto::ToSession message) {
  namespace ts = proto::to_session;
  if (auto* s = std::get_if<ts::Status>(&message)) {
    on_status(run, std::move(s->status));
  } else if (auto* m = std::get_if<ts::Message>(&message)) {
    on_message(run, std::move(*m));
  } else if (auto* u = std::get_if<ts::OpenUrl>(&message)) {
    open_website(u->url);
  } else if (auto* cap = std::get_if<ts::Capture>(&message)) {
    run.ui.set_capture(cap->settings);
  } else if (auto* f = std::get_if<ts::Files>(&message)) {
    // The interrupted share is answered before anything about the new one.
    if (auto answer = interrupt_receive(c.receive)) {
      if (!co_await send_frame(c, *answer)) co_return;
    }
    if (auto answer = start_receive(c.receive, std::move(f->share_id), std::move(f->from),
                                    std::move(f->files), ReceiveContext{run.state, run.ui})) {
      co_await send_frame(c, *answer);
    }
  }
  // `input`: read whole by the decoder, not applied by this app.
}

// Reads frames whole, one after the other, and handles each. A frame that is
// half read when the writer gets a turn simply continues afterwards: this
// coroutine's read is never abandoned.
asio::awaitable<void> read_loop(LinkRun& run, Connection& c) {
  std::array<std::uint8_t, proto::FRAME_HEADER_LEN> header{};
  while (!c.lost()) {
    auto [ec, n] = co_await asio::async_read(c.socket, asio::buffer(header), nothrow);
    (void)n;
    if (ec) {
      c.give_up(read_error_text(ec));
      co_return;
    }
    auto frame = proto::read_frame_header(header, proto::FrameReceiver::StudentApp);
    if (!frame) {
      c.give_up(frame.error().message());
      co_return;
    }
    std::string payload(frame->length, '\0');
    if (!payload.empty()) {
      auto [pec, pn] = co_await asio::async_read(c.socket, asio::buffer(payload), nothrow);
      (void)pn;
      if (pec) {
        c.give_up(read_error_text(pec));
        co_return;
      }
    }
    switch (frame->kind) {
      case proto::FrameKind::Picture: break;  // only the app sends pictures; skipped
      case proto::FrameKind::Json: {
        auto message = proto::decode_to_session(payload);
        if (!message) {
          c.give_up(std::move(message).error());
          co_return;
        }
        co_await dispatch(run, c, std::move(message).value());
        break;
      }
      case proto::FrameKind::Slide: on_slide(run, std::move(payload)); break;
      case proto::FrameKind::FilePiece:
        if (auto answer = receive_piece(c.receive, payload, ReceiveContext{run.state, run.ui})) {
          co_await send_frame(c, *answer);
        }
        break;
    }
  }
}

// Writes what the rest of the app queued, unchanged, in queue order.
asio::awaitable<void> write_loop(LinkRun& run, Connection& c) {
  while (!c.lost()) {
    if (auto frame = run.state.link.try_receive()) {
      co_await send_frame(c, *frame);
      continue;
    }
    // No suspension between the empty check and the wait: a producer's
    // wake-up is posted to this strand and always finds the wait armed.
    run.wake.expires_at(asio::steady_timer::time_point::max());
    co_await run.wake.async_wait(nothrow);
  }
}

// Introduces the app and serves one connection until it is lost; returns why.
asio::awaitable<std::string> serve_connection(LinkRun& run, Socket socket) {
  Connection c(std::move(socket), run.wake);

  auto hello = encode_message(
      app_hello(run.settings.capture_name ? run.settings.capture_name() : std::nullopt));
  if (!hello) {
    c.give_up(hello.error());
  } else if (co_await send_frame(c, *hello)) {
    // Frames queued while there was no link (pictures, an old front app) are stale.
    run.state.link.drain();
    if (auto app = run.state.front_app.get()) {
      auto active = encode_message(proto::from_session::ActiveApp{std::move(app)});
      if (active) co_await send_frame(c, *active);
    }
    if (!c.lost()) {
      using namespace asio::experimental::awaitable_operators;
      co_await (read_loop(run, c) && write_loop(run, c));
    }
  }

  if (c.receive) discard_receive(*c.receive);  // no answer: there is no link to send it on
  boost::system::error_code ignored;
  c.socket.shutdown(Socket::shutdown_send, ignored);
  c.socket.close(ignored);
  co_return c.error.value_or(std::string("closed"));
}

}  // namespace

bool peer_uid_allowed(uid_t peer, uid_t own) { return peer == 0 || peer == own; }

LinkSettings link_settings_from_env() {
  LinkSettings settings;
  if (const char* path = std::getenv("PUPILO_SOCKET"); path != nullptr) settings.socket_path = path;
  settings.capture_name = capture_name_for_hello;
  return settings;
}

void apply_view(AppState& state, UiPort& ui, const SessionView& view) {
  if (!view.status.presenting) state.current_slide.set(std::nullopt);
  (void)emit_view(ui, view);
  ui.show_lock_windows(view.status.locked, view.status.presenting);
  ui.show_present_window(view.status.presenting);
  ui.show_power_window(view);
  std::lock_guard turn(state.tray_turn);
  ui.show_viewing_notice(
      viewing_notice_wanted(view, state.tray_shown.load(std::memory_order_relaxed)));
  ui.refresh_tray(view);
}

bool viewing_notice_wanted(const SessionView& view, bool tray_shown) {
  return view.status.live || (view.status.watched && !tray_shown);
}

void open_website(std::string_view url) {
  auto checked = check_website_url(url);
  if (!checked) {
    lab::log::warn(LOG_TARGET, {{"url", url}}, "website not opened: {}", checked.error());
    return;
  }
  auto started = spawn_xdg_open(*checked);
  if (!started) {
    lab::log::warn(LOG_TARGET, {{"url", url}}, "could not open the website with {}: {}", XDG_OPEN,
                   started.error());
    return;
  }
  lab::log::info(LOG_TARGET, {{"url", url}}, "opened website");
}

asio::awaitable<void> run_link(AppState& state, UiPort& ui, LinkSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  LinkRun run{state, ui, std::move(settings), asio::steady_timer(executor)};
  auto waker = std::make_shared<Waker>(executor, &run.wake);
  state.link.set_notifier([waker] { waker->notify(); });
  NotifierGuard guard{state.link, waker};

  bool warned = false;
  for (;;) {
    auto connected = co_await connect_agent(run.settings.socket_path);
    if (!connected) {
      if (!warned) {
        lab::log::warn(
            LOG_TARGET, {{"socket", run.settings.socket_path}},
            "cannot reach Pelgra Lab on this PC ({}); is pelgra-ostrel running? retrying",
            connected.error());
      }
      warned = true;
      co_await sleep_for(run.settings.retry);
      continue;
    }
    warned = false;
    lab::log::info(LOG_TARGET, {{"socket", run.settings.socket_path}},
                   "connected to Pelgra Lab on this PC");

    const std::string why = co_await serve_connection(run, std::move(connected).value());
    lab::log::info(LOG_TARGET, "Pelgra Lab on this PC went away: {}", why);
    ui.set_capture(std::nullopt);
    // Forget what only holds while connected; keep the lock and the rest.
    const SessionView view = state.view_state.with([](SessionView& v) {
      v.connected = false;
      v.status.lab.reset();
      v.status.watched = false;
      v.status.live = false;
      v.status.presenting.reset();
      return v;
    });
    apply_view(state, ui, view);
    co_await sleep_for(run.settings.retry);
  }
}

void spawn_link(const asio::any_io_executor& executor, AppState& state, UiPort& ui,
                LinkSettings settings) {
  asio::co_spawn(asio::make_strand(executor), run_link(state, ui, std::move(settings)),
                 [](const std::exception_ptr& failure) {
                   if (failure) std::rethrow_exception(failure);
                 });
}

}  // namespace pupilo
