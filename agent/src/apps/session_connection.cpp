#include "apps/session_connection.hpp"
#include "system/crash.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "apps/file_handover.hpp"
#include "common/log.hpp"
#include "protocol/utf8.hpp"

namespace ostrel {
namespace asio = boost::asio;
namespace {

using asio::as_tuple;
using asio::use_awaitable;
using lab::fail;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "ostrel::session";

std::string optional_text(const std::optional<std::string>& text) { return text ? *text : "none"; }

Error read_failure(const boost::system::error_code& ec, bool inside_frame) {
  if (ec == asio::error::eof) {
    return Error(inside_frame ? "the student app closed the connection in the middle of a frame"
                              : "the student app closed the connection");
  }
  return Error(ec.message()).context("reading from the student app");
}

struct PeerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

Result<PeerCredentials> peer_credentials(SessionSocket& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail(Error::from_errno(errno).context("reading who connected"));
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

// Everything one connection task keeps.
class Connection {
 public:
  Connection(SessionSocket socket, std::shared_ptr<AgentState> state,
             std::shared_ptr<const SessionPeerSettings> peers, AppEventSender events,
             SessionTimings timings)
      : socket_(std::make_shared<SessionSocket>(std::move(socket))),
        state_(std::move(state)),
        peers_(std::move(peers)),
        events_(std::move(events)),
        timings_(std::move(timings)) {}

  asio::awaitable<void> run() {
    Error why = co_await admit_and_serve();
    if (admitted_) end();
    lab::log::info(kTarget, "student app left: {}", error_chain(why));
  }

 private:
  // Returns why the connection ended.
  asio::awaitable<Error> admit_and_serve() {
    auto cred = peer_credentials(*socket_);
    if (!cred) co_return std::move(cred).error();
    peer_ = *cred;

    if (peers_->expected_app) {
      if (auto ok = check_peer(peer_.pid, *peers_->expected_app); !ok) {
        lab::log::warn(kTarget, {{"uid", peer_.uid}},
                       "refused a program on the student app socket: {}", ok.error());
        co_return Error(fmt::format("not the student app: {}", ok.error()));
      }
    }
    // A network account is named by `id`, which may take seconds.
    user_ = co_await run_blocking(peers_->blocking,
                                  [&] { return lookup_user_name(peer_.uid, peers_->users); });

    auto hello = co_await read_hello();
    if (!hello) co_return std::move(hello).error();
    if (auto refused = admit(*hello)) co_return std::move(*refused);

    for (;;) {
      auto frame = co_await read_session_frame(*socket_);
      if (!frame) co_return std::move(frame).error();
      if (frame->kind == proto::FrameKind::Json) {
        co_await on_message(frame->payload);
      } else {
        on_picture(frame->payload);
      }
    }
  }

  asio::awaitable<Result<proto::from_session::Hello>> read_hello() {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, timings_.hello_limit);
    auto first =
        co_await (read_session_frame(*socket_) || deadline.async_wait(as_tuple(use_awaitable)));
    if (first.index() == 1) co_return fail(Error("no hello from the student app"));
    auto& frame = std::get<0>(first);
    if (!frame) co_return fail(std::move(frame).error());
    if (frame->kind != proto::FrameKind::Json)
      co_return fail(Error("the student app did not say hello first"));
    auto message = parse_app_message(frame->payload);
    if (!message) co_return fail(Error(std::move(message).error()));
    auto* hello = std::get_if<proto::from_session::Hello>(&*message);
    if (!hello) co_return fail(Error("the student app did not say hello first"));
    if (hello->protocol != proto::SESSION_PROTOCOL) {
      co_return fail(Error(fmt::format(
          "student app {} speaks session protocol {}, this agent {}; install the same version of both",
          proto::clean_for_log(hello->version), hello->protocol, proto::SESSION_PROTOCOL)));
    }
    co_return std::move(*hello);
  }

  // Admission into the shared state; the refusal, if any.
  std::optional<Error> admit(const proto::from_session::Hello& hello) {
    AppInfo info;
    info.version = clean_text(hello.version, MAX_APP_LABEL_CHARS);
    if (hello.capture) info.capture = clean_text(*hello.capture, MAX_APP_LABEL_CHARS);
    info.user = user_;
    info.uid = peer_.uid;
    info.slides = hello.slides;
    info.files = hello.files;
    info.control = hello.control;

    lab::log::info(kTarget,
                   {{"uid", info.uid},
                    {"user", optional_text(info.user)},
                    {"version", info.version},
                    {"capture", optional_text(info.capture)}},
                   "student app connected");

    auto ex = socket_->get_executor();
    auto writer_bell = std::make_shared<Bell>(ex);
    auto frames = make_queue<SharedFrame>(ex, FRAME_QUEUE_CAPACITY, writer_bell);
    auto pieces = make_queue<SharedFrame>(ex, PIECE_QUEUE_CAPACITY, writer_bell);
    auto shares = make_queue<FetchedShare>(ex, SHARE_QUEUE_CAPACITY);

    {
      StateLock held = state_->lock();
      std::size_t same_user = 0;
      for (const auto& [id, app] : held->apps) same_user += app.info.uid == info.uid ? 1 : 0;
      if (same_user >= 2) return Error("this user already has a student app connected");

      // The queue is new, so these go in.
      if (auto status = proto::encode_to_session(proto::to_session::Status{held->status})) {
        (void)frames.sender.try_push(std::make_shared<const std::string>(std::move(*status)));
      } else {
        lab::log::warn(kTarget, "status not sent to the student app: {}", status.error());
      }
      if (auto capture = proto::encode_to_session(proto::to_session::Capture{held->capture})) {
        (void)frames.sender.try_push(std::make_shared<const std::string>(std::move(*capture)));
      }
      if (info.slides && held->slide) (void)frames.sender.try_push(SharedFrame(held->slide));

      app_id_ = held->next_app_id++;
      AppSession session;
      session.info = std::move(info);
      session.frames = std::move(frames.sender);
      session.shares = std::move(shares.sender);
      // The socket stays open until end() has taken this entry out again.
      session.hang_up = [fd = socket_->native_handle()] { ::shutdown(fd, SHUT_RDWR); };
      held->apps.emplace(app_id_, std::move(session));
      admitted_ = true;
      offer_waiting_shares(held);
    }

    stop_tasks_ = {frames.receiver.shutter(), pieces.receiver.shutter(), shares.receiver.shutter()};
    asio::co_spawn(ex,
                   send_files_to_session(std::move(shares.receiver), std::move(pieces.sender),
                                         events_, stopped_, peers_->blocking),
                   report_crash());
    // The writer is woken as a continuation of whoever queued the frame: a
    // status pushed to every app from a task of the runtime then resumes the
    // writers on that task's thread, one after the other, instead of waking
    // an idle worker thread for each app.
    const asio::any_io_executor writer_ex =
        asio::prefer(ex, asio::execution::relationship.continuation);
    asio::co_spawn(writer_ex,
                   session_writer(socket_, std::move(frames.receiver), std::move(pieces.receiver)),
                   report_crash());
    return std::nullopt;
  }

  // Arguments of co_await calls are named objects that outlive the call:
  // GCC 12 destroys braced temporaries in a co_await expression twice.
  asio::awaitable<void> on_message(std::string_view payload) {
    auto message = parse_app_message(payload);
    if (!message) {
      lab::log::warn(kTarget, "unreadable message from the student app: {}",
                     proto::clean_for_log(message.error()));
      co_return;
    }
    if (auto* raise = std::get_if<proto::from_session::RaiseHand>(&*message)) {
      co_await on_raise_hand(raise->note);
    } else if (std::holds_alternative<proto::from_session::LowerHand>(*message)) {
      AppEvent event = HandLowered{};
      (void)co_await events_.push(std::move(event));
    } else if (auto* active = std::get_if<proto::from_session::ActiveApp>(&*message)) {
      on_active_app(active->app);
    } else if (auto* saved = std::get_if<proto::from_session::FilesSaved>(&*message)) {
      co_await on_files_saved(*saved);
    }
    // A repeated hello changes nothing.
  }

  asio::awaitable<void> on_raise_hand(const std::optional<std::string>& note) {
    const auto now = timings_.now();
    if (last_raise_ && now - *last_raise_ < timings_.hand_spacing) {
      lab::log::debug(kTarget, "raise hand too soon after the last one; ignored");
      co_return;
    }
    last_raise_ = now;
    std::optional<std::string> kept;
    if (note) {
      std::string_view trimmed = proto::trim_unicode_ws(*note);
      trimmed = proto::utf8_truncate_chars(trimmed, MAX_APP_NOTE_CHARS);
      if (!trimmed.empty()) kept = std::string(trimmed);
    }
    AppEvent event = HandRaised{std::move(kept)};
    (void)co_await events_.push(std::move(event));
  }

  void on_active_app(const std::optional<std::string>& app) {
    std::string name;
    if (app) name = clean_text(proto::trim_unicode_ws(*app), MAX_APP_LABEL_CHARS);
    StateLock held = state_->lock();
    if (!name.empty()) {
      held->active_app = ActiveApp{app_id_, std::move(name)};
    } else if (held->active_app && held->active_app->app == app_id_) {
      held->active_app.reset();
    }
  }

  asio::awaitable<void> on_files_saved(proto::from_session::FilesSaved& saved) {
    std::filesystem::path staged;
    {
      StateLock held = state_->lock();
      auto it = held->held_shares.find(saved.share_id);
      if (it == held->held_shares.end() || it->second.app != app_id_) co_return;
      // The folder comes from the agent's own record, never from the app's text.
      staged = std::move(it->second.share.dir);
      held->held_shares.erase(it);
    }
    co_await run_blocking(peers_->blocking, [&] {
      std::error_code ignored;
      std::filesystem::remove_all(staged, ignored);
    });

    std::optional<std::string> error;
    if (saved.error) {
      error = std::string(proto::utf8_truncate_chars(*saved.error, MAX_APP_NOTE_CHARS));
      lab::log::warn(kTarget, {{"share", saved.share_id}},
                     "the student app could not save the files: {}", proto::clean_for_log(*error));
    } else {
      lab::log::info(kTarget, {{"share", saved.share_id}}, "the student has the files");
    }
    AppEvent event = FilesSaved{std::move(saved.share_id), std::move(error)};
    (void)co_await events_.push(std::move(event));
  }

  void on_picture(std::string_view payload) {
    auto thumb = proto::parse_thumbnail(payload);
    if (thumb) {
      if (auto ok = proto::check_picture(*thumb); !ok) thumb = fail(ok.error());
    }
    if (!thumb) {
      lab::log::debug(kTarget, "bad picture from the student app ignored");
      return;
    }
    StateLock held = state_->lock();
    if (!held->capture) return;  // nobody watches: nothing to keep it for
    held->picture =
        AppPicture{Clock::now(), std::string(thumb->bytes), thumb->at, thumb->width, thumb->height,
                   thumb->format};
  }

  // The end of an admitted connection: out of the shared state, held shares
  // back to the front of the waiting list, the app's tasks stopped.
  void end() {
    {
      StateLock held = state_->lock();
      held->apps.erase(app_id_);  // it may be gone already, dropped for falling behind
      std::vector<FetchedShare> returned;
      for (auto it = held->held_shares.begin(); it != held->held_shares.end();) {
        if (it->second.app == app_id_) {
          returned.push_back(std::move(it->second.share));
          it = held->held_shares.erase(it);
        } else {
          ++it;
        }
      }
      held->waiting_shares.insert(held->waiting_shares.begin(),
                                  std::make_move_iterator(returned.begin()),
                                  std::make_move_iterator(returned.end()));
      offer_waiting_shares(held);
      if (held->active_app && held->active_app->app == app_id_) held->active_app.reset();
    }
    stopped_->store(true);
    for (auto& stop : stop_tasks_) stop();
    boost::system::error_code ignored;
    socket_->cancel(ignored);  // a write stuck on an app that stopped reading
  }

  std::shared_ptr<SessionSocket> socket_;
  std::shared_ptr<AgentState> state_;
  std::shared_ptr<const SessionPeerSettings> peers_;
  AppEventSender events_;
  SessionTimings timings_;

  PeerCredentials peer_;
  std::optional<std::string> user_;
  bool admitted_ = false;
  std::uint64_t app_id_ = 0;
  std::optional<Clock::time_point> last_raise_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::function<void()>> stop_tasks_;
};

}  // namespace

std::string clean_text(std::string_view text, std::size_t max_chars) {
  const std::string valid = proto::utf8_sanitize(text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < valid.size() && kept < max_chars;) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    bool control = lead <= 0x1F || lead == 0x7F;
    // U+0080..U+009F are C2 80..C2 9F.
    if (lead == 0xC2 && i + 1 < valid.size()) {
      const auto next = static_cast<unsigned char>(valid[i + 1]);
      control = next >= 0x80 && next <= 0x9F;
    }
    if (!control) {
      out.append(valid, i, len);
      ++kept;
    }
    i += len;
  }
  return out;
}

lab::Result<proto::FromSession, std::string> parse_app_message(std::string_view payload) {
  return proto::decode_from_session(payload);
}

asio::awaitable<Result<AppFrame>> read_session_frame(SessionSocket& socket) {
  std::array<std::uint8_t, proto::FRAME_HEADER_LEN> header{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), as_tuple(use_awaitable));
  if (ec) co_return fail(read_failure(ec, n != 0));
  auto announced = proto::read_frame_header(header, proto::FrameReceiver::Agent);
  if (!announced) co_return fail(Error(announced.error().message()));
  AppFrame frame{announced->kind, std::string(announced->length, '\0')};
  if (!frame.payload.empty()) {
    auto [ec2, n2] =
        co_await asio::async_read(socket, asio::buffer(frame.payload), as_tuple(use_awaitable));
    if (ec2) co_return fail(read_failure(ec2, true));
  }
  co_return frame;
}

asio::awaitable<void> session_writer(std::shared_ptr<SessionSocket> socket,
                                     Receiver<SharedFrame> frames, Receiver<SharedFrame> pieces) {
  for (;;) {
    std::optional<SharedFrame> next = frames.try_pop();
    if (!next) next = pieces.try_pop();
    if (!next) {
      if (frames.finished() && pieces.finished()) break;
      // Both queues ring the same bell, so one wait covers both.
      co_await (frames.finished() ? pieces : frames).wait();
      continue;
    }
    const std::string& bytes = **next;
    auto [ec, n] =
        co_await asio::async_write(*socket, asio::buffer(bytes), as_tuple(use_awaitable));
    if (ec || n != bytes.size()) break;
  }
  boost::system::error_code ignored;
  socket->shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> handle_session_client(SessionSocket socket, std::shared_ptr<AgentState> state,
                                            std::shared_ptr<const SessionPeerSettings> peers,
                                            AppEventSender events, SessionTimings timings) {
  Connection connection(std::move(socket), std::move(state), std::move(peers), std::move(events),
                        timings);
  co_await connection.run();
}

}  // namespace ostrel
