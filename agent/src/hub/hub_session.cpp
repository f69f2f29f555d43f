#include "hub/hub_session.hpp"
#include "system/crash.hpp"

#include "apps/file_handover.hpp"
#include "commands/state_report.hpp"
#include "commands/web_rules.hpp"
#include "hub/file_fetch.hpp"
#include "hub/last_hub.hpp"
#include "hub/openssl_ptr.hpp"

#include "common/log.hpp"
#include "protocol/frames.hpp"
#include "protocol/helpers.hpp"
#include "protocol/records.hpp"
#include "protocol/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fmt/core.h>

#include <random>

namespace ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace proto = lab::proto;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "ostrel";
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ---- OpenSSL helpers ----

BioPtr mem_bio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

lab::Result<RenewalRequest, std::string> make_renewal_request(const std::string& device_id) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return lab::fail(std::string("could not make a key pair"));
  ReqPtr req(X509_REQ_new());
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(device_id.c_str()), -1, -1,
                                 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return lab::fail(std::string("could not build the certificate request"));
  }
  BioPtr key_out(BIO_new(BIO_s_mem()));
  BioPtr req_out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1 ||
      PEM_write_bio_X509_REQ(req_out.get(), req.get()) != 1) {
    return lab::fail(std::string("could not write the certificate request"));
  }
  return RenewalRequest{bio_text(key_out.get()), bio_text(req_out.get())};
}

lab::Result<void, std::string> check_renewed_certificate(const std::string& ca_pem,
                                                         const std::string& cert_pem,
                                                         const std::string& key_pem,
                                                         const std::string& device_id) {
  CertPtr cert(PEM_read_bio_X509(mem_bio(cert_pem).get(), nullptr, nullptr, nullptr));
  if (!cert) return lab::fail(std::string("not a certificate"));
  CertPtr ca(PEM_read_bio_X509(mem_bio(ca_pem).get(), nullptr, nullptr, nullptr));
  if (!ca) return lab::fail(std::string("the lab CA certificate is unreadable"));
  KeyPtr key(PEM_read_bio_PrivateKey(mem_bio(key_pem).get(), nullptr, nullptr, nullptr));
  if (!key || X509_check_private_key(cert.get(), key.get()) != 1) {
    return lab::fail(std::string("it does not match the key of the renewal"));
  }
  // The lab CA is an anchor as the TLS identity takes it, also when it is
  // not self-signed. This certificate's own dates are the hub's to judge:
  // this PC's clock may lag the hub's.
  StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), ca.get());
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_set_verify_cb(store.get(), [](int ok, X509_STORE_CTX* c) {
    const int error = X509_STORE_CTX_get_error(c);
    if (!ok && X509_STORE_CTX_get_error_depth(c) == 0 &&
        (error == X509_V_ERR_CERT_NOT_YET_VALID || error == X509_V_ERR_CERT_HAS_EXPIRED)) {
      X509_STORE_CTX_set_error(c, X509_V_OK);
      return 1;
    }
    return ok;
  });
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  if (X509_verify_cert(ctx.get()) != 1) {
    return lab::fail(
        fmt::format("it is not signed by the lab CA ({})",
                    X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
  }
  char cn[256] = {};
  int len =
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  if (len < 0 || std::string(cn, static_cast<std::size_t>(len)) != device_id) {
    return lab::fail(std::string("it does not name this PC"));
  }
  return {};
}

std::string clean_lab_name(std::string_view name) {
  std::string text = proto::utf8_sanitize(name);
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // C1 controls are U+0080..U+009F: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      ++i;
      continue;
    }
    kept.push_back(text[i]);
  }
  return std::string(proto::utf8_truncate_chars(proto::trim_unicode_ws(kept), MAX_LAB_NAME_CHARS));
}

HubLink::HubLink(asio::any_io_executor ex, std::filesystem::path staging_dir,
                 std::shared_ptr<Bell> link_bell, std::optional<AppEventReceiver> events)
    : staging(std::move(staging_dir)), app_events(std::move(events)), bell(std::move(link_bell)) {
  auto ends = make_queue<FetchOutcome>(std::move(ex), FETCH_RESULT_CAPACITY, bell);
  fetch_sender = std::move(ends.sender);
  fetch_results = std::move(ends.receiver);
}

SessionHooks default_session_hooks(const std::shared_ptr<ShareFetcher>& fetcher) {
  SessionHooks hooks;
  hooks.accept_files =
      [fetcher](HubLink& link, proto::hub_msg::Files files) -> std::optional<proto::AgentMessage> {
    if (fetcher) return accept_file_share(link, *fetcher, std::move(files));
    return proto::agent_msg::FilesStatus{std::move(files.share_id), proto::ShareStatus::Failed,
                                         "This PC cannot receive files yet."};
  };
  hooks.login_uid = [](PcControl& control) -> std::optional<std::uint32_t> {
    auto session = current_login_session(control);
    if (!session) return std::nullopt;
    return session->uid;
  };
  return hooks;
}

namespace {

// What the reader task hands the session.
struct Inbound {
  enum class Kind { Text, Binary, End, Error };
  Kind kind;
  std::string data;
  boost::system::error_code error;
};

// Seen by the reader and the control-frame callback, both on the session's executor.
struct ReaderFlags {
  bool any_message = false;
  bool control_first = false;  // a ping, pong or close came before any message
  bool hub_closed = false;     // the hub's close message has been read
};

// The one reader of the WebSocket: reads whole messages and queues them, so
// the session never cancels a read in the middle of a message.
asio::awaitable<void> read_hub(std::shared_ptr<HubStream> ws, Sender<Inbound> inbox,
                               std::shared_ptr<ReaderFlags> flags) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, tuple_awaitable);
    Inbound item;
    // A hub that goes away without a TLS goodbye has still ended the stream.
    if (ec == websocket::error::closed || ec == asio::error::eof ||
        ec == asio::ssl::error::stream_truncated) {
      item.kind = Inbound::Kind::End;
    } else if (ec) {
      item.kind = Inbound::Kind::Error;
      item.error = ec;
    } else {
      flags->any_message = true;
      item.kind = ws->got_text() ? Inbound::Kind::Text : Inbound::Kind::Binary;
      item.data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
    }
    const bool last = item.kind == Inbound::Kind::End || item.kind == Inbound::Kind::Error;
    if (!co_await inbox.push(std::move(item)) || last) co_return;
  }
}

// Closes the TCP connection when the session ends in any way, so the reader
// task's pending read finishes and the reader lets go of the stream.
struct CloseOnExit {
  std::shared_ptr<HubStream> ws;
  ~CloseOnExit() {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws).socket().close(ignored);
  }
};

class Session {
 public:
  Session(std::string address, HubLink& link, const AgentSetup& setup,
          const LabCredentials& credentials, PcControl& control, const SessionHooks& hooks,
          const SessionLimits& limits)
      : address_(std::move(address)),
        link_(link),
        setup_(setup),
        credentials_(credentials),
        control_(control),
        hooks_(hooks),
        limits_(limits) {}

  asio::awaitable<Result<SessionEnd>> run(TlsConfig tls);

 private:
  asio::awaitable<Result<SessionEnd>> serve(TlsConfig tls);
  asio::awaitable<Result<void>> send_text(std::string text);
  asio::awaitable<Result<void>> send_binary(std::string bytes);
  // Not a coroutine: the message is encoded before anything waits, so no
  // reference to it outlives the call.
  asio::awaitable<Result<void>> send(const proto::AgentMessage& message) {
    return send_text(proto::encode_agent_message(message));
  }
  asio::awaitable<Result<void>> write(std::string bytes, bool text);
  // Waits on the link's bell until `deadline` at most.
  asio::awaitable<void> wait_until(Clock::time_point deadline);

  void welcome_arrived(const proto::hub_msg::Welcome& welcome, bool first);
  // Handles one message from the hub; none while the session goes on.
  asio::awaitable<std::optional<Result<SessionEnd>>> on_hub(Inbound item);
  asio::awaitable<std::optional<Result<SessionEnd>>> on_text(proto::HubMessage message);
  asio::awaitable<Result<void>> on_app_event(AppEvent event);
  asio::awaitable<Result<void>> on_fetch(FetchOutcome outcome);
  asio::awaitable<Result<void>> send_picture();

  std::string address_;
  HubLink& link_;
  const AgentSetup& setup_;
  const LabCredentials& credentials_;
  PcControl& control_;
  const SessionHooks& hooks_;
  const SessionLimits& limits_;
  std::shared_ptr<HubStream> ws_;
  Receiver<Inbound> inbox_;
  std::shared_ptr<ReaderFlags> flags_;
  bool welcomed_ = false;
  bool send_met_close_ = false;  // a send failed because the hub had closed the link
};

asio::awaitable<Result<void>> Session::send_text(std::string text) {
  co_return co_await write(std::move(text), true);
}

asio::awaitable<Result<void>> Session::send_binary(std::string bytes) {
  co_return co_await write(std::move(bytes), false);
}

// Closes the connection once `limit` runs out, which fails whatever waits on
// it: a hub that stops reading or never answers must not hold the session.
asio::awaitable<void> drop_after(std::shared_ptr<HubStream> ws, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto [ec] = co_await timer.async_wait(tuple_awaitable);
  if (!ec) {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
  }
}

asio::awaitable<Result<void>> Session::write(std::string bytes, bool text) {
  auto ws = ws_;
  ws->text(text);
  auto outcome = co_await (ws->async_write(asio::buffer(bytes), tuple_awaitable) ||
                           drop_after(ws, limits_.send));
  if (outcome.index() == 1) co_return lab::fail(Error("sending to the hub timed out"));
  auto [ec, n] = std::get<0>(outcome);
  if (ec) {
    if (flags_ && flags_->hub_closed) send_met_close_ = true;
    co_return lab::fail(Error(ec.message()).context("could not send to the hub"));
  }
  co_return Result<void>();
}

asio::awaitable<void> Session::wait_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  co_await (link_.bell->wait() || timer.async_wait(tuple_awaitable));
}

void Session::welcome_arrived(const proto::hub_msg::Welcome& welcome, bool first) {
  link_.hub_clock_offset = clock_offset_ms(welcome.hub_time, proto::now_ms());
  std::string lab = clean_lab_name(welcome.lab_name);
  if (first) {
    welcomed_ = true;
    lab::log::info(kTarget, {{"lab", lab}, {"hub", address_}}, "joined lab");
    link_.joined = true;
  } else {
    lab::log::info(kTarget, {{"lab", lab}}, "the lab has a new name");
  }
  control_.state->set_lab(std::move(lab));
}

asio::awaitable<Result<void>> Session::send_picture() {
  if (auto picture = picture_to_send(link_.watch, *control_.state)) {
    co_return co_await send_binary(std::move(*picture));
  }
  co_return Result<void>();
}

asio::awaitable<std::optional<Result<SessionEnd>>> Session::on_hub(Inbound item) {
  switch (item.kind) {
    case Inbound::Kind::End: co_return Result<SessionEnd>(session_end::Closed{});
    case Inbound::Kind::Error: co_return Result<SessionEnd>(lab::fail(Error(item.error.message())));
    case Inbound::Kind::Binary: {
      auto slide = proto::parse_slide(item.data);
      if (!slide) {
        lab::log::warn(kTarget, "bad picture of the teacher's screen dropped: {}", slide.error());
      } else {
        control_.state->relay_slide(item.data);
      }
      co_return std::nullopt;
    }
    case Inbound::Kind::Text: break;
  }
  auto message = proto::decode_hub_message(item.data);
  if (!message) {
    lab::log::warn(kTarget, "unreadable message from hub: {}", message.error());
    co_return std::nullopt;
  }
  co_return co_await on_text(std::move(*message));
}

asio::awaitable<std::optional<Result<SessionEnd>>> Session::on_text(proto::HubMessage message) {
  using R = std::optional<Result<SessionEnd>>;
  auto failed = [](Error e) -> R { return Result<SessionEnd>(lab::fail(std::move(e))); };

  if (auto* welcome = std::get_if<proto::hub_msg::Welcome>(&message)) {
    welcome_arrived(*welcome, false);
  } else if (auto* cmd = std::get_if<proto::hub_msg::Command>(&message)) {
    CommandLink command_link{link_.hub_clock_offset, std::nullopt, &link_.hand};
    if (link_.hub) command_link.hub = HubReach{link_.hub->first, link_.hub->second};
    const UpdateStarter* update = setup_.update ? &*setup_.update : nullptr;
    auto replies = execute_command(command_link, control_, std::move(cmd->command), update);
    for (const auto& reply : replies) {
      if (auto sent = co_await send(reply); !sent) co_return failed(std::move(sent).error());
    }
  } else if (std::holds_alternative<proto::hub_msg::Renew>(message)) {
    lab::log::info(kTarget, "the hub asks for a certificate renewal");
    auto request = hooks_.renewal(setup_.device.id);
    if (!request) {
      co_return failed(Error(request.error()).context("could not ask for a new certificate"));
    }
    link_.renewal_key = std::move(request->key_pem);
    proto::AgentMessage renew = proto::agent_msg::Renew{std::move(request->csr_pem)};
    if (auto sent = co_await send(renew); !sent) {
      co_return failed(std::move(sent).error());
    }
  } else if (auto* certificate = std::get_if<proto::hub_msg::Certificate>(&message)) {
    if (!link_.renewal_key) {
      lab::log::warn(kTarget, "certificate we did not ask for ignored");
      co_return std::nullopt;
    }
    // A certificate that would lock this PC out of the lab never replaces
    // the one that works; the renewal stays pending for a better answer.
    auto checked = check_renewed_certificate(credentials_.ca, certificate->cert_pem,
                                             *link_.renewal_key, setup_.device.id);
    if (!checked) {
      lab::log::warn(kTarget, "renewed certificate refused: {}", checked.error());
      co_return std::nullopt;
    }
    std::string key = std::move(*link_.renewal_key);
    link_.renewal_key.reset();
    // The hub's answer to the close is not needed, and may never come.
    co_await (ws_->async_close(websocket::close_code::normal, tuple_awaitable) ||
              drop_after(ws_, limits_.close));
    co_return Result<SessionEnd>(session_end::Renewed{
        LabCredentials{credentials_.ca, std::move(certificate->cert_pem), std::move(key)}});
  } else if (auto* watch = std::get_if<proto::hub_msg::Watch>(&message)) {
    apply_watch(link_.watch, *control_.state, watch->thumbnails, watch->live, watch->control);
    if (auto sent = co_await send_picture(); !sent) co_return failed(std::move(sent).error());
  } else if (auto* input = std::get_if<proto::hub_msg::Input>(&message)) {
    if (!link_.watch.controlled) {
      lab::log::debug(kTarget, "input while nobody controls this PC; ignored");
    } else if (auto ok = proto::check_input_events(input->events); !ok) {
      lab::log::warn(kTarget, "input refused: {}", ok.error());
    } else {
      control_.state->forward_input(std::move(input->events));
    }
  } else if (auto* reject = std::get_if<proto::hub_msg::Reject>(&message)) {
    co_return failed(Error(fmt::format("hub rejected this PC: {}", reject->reason)));
  } else if (auto* present = std::get_if<proto::hub_msg::Present>(&message)) {
    lab::log::info(kTarget, {{"mode", proto::present_mode_log(present->mode)}},
                   "the teacher's screen");
    control_.state->set_presenting(present->mode);
  } else if (auto* files = std::get_if<proto::hub_msg::Files>(&message)) {
    if (hooks_.accept_files) {
      if (auto reply = hooks_.accept_files(link_, std::move(*files))) {
        if (auto sent = co_await send(*reply); !sent) co_return failed(std::move(sent).error());
      }
    }
  }
  co_return std::nullopt;
}

asio::awaitable<Result<void>> Session::on_app_event(AppEvent event) {
  if (auto* raised = std::get_if<HandRaised>(&event)) {
    link_.hand = RaisedHand{raised->note};
    control_.state->set_hand(RaisedHand{raised->note});
    proto::AgentMessage reply = proto::agent_msg::HandRaised{raised->note};
    co_return co_await send(reply);
  }
  if (std::holds_alternative<HandLowered>(event)) {
    link_.hand.reset();
    control_.state->set_hand(std::nullopt);
    proto::AgentMessage reply = proto::agent_msg::HandLowered{};
    co_return co_await send(reply);
  }
  auto& saved = std::get<FilesSaved>(event);
  proto::AgentMessage reply = proto::agent_msg::FilesStatus{
      saved.share_id, saved.error ? proto::ShareStatus::Failed : proto::ShareStatus::Delivered,
      saved.error};
  co_return co_await send(reply);
}

asio::awaitable<Result<void>> Session::on_fetch(FetchOutcome outcome) {
  using proto::ShareStatus;
  using proto::agent_msg::FilesStatus;
  if (auto* failure = std::get_if<std::string>(&outcome.result)) {
    lab::log::warn(kTarget, {{"share", outcome.share_id}},
                   "files from the teacher did not arrive: {}", *failure);
    proto::AgentMessage failed = FilesStatus{outcome.share_id, ShareStatus::Failed, *failure};
    co_return co_await send(failed);
  }
  auto share = std::get<FetchedShare>(std::move(outcome.result));
  lab::log::info(kTarget, {{"share", share.share_id}, {"files", share.files.size()}},
                 "files from the teacher arrived");
  std::optional<std::uint32_t> uid = hooks_.login_uid ? hooks_.login_uid(control_) : std::nullopt;
  std::optional<FilesStatus> reply;
  std::optional<std::filesystem::path> discard;
  {
    auto held = control_.state->lock();
    if (auto app = pick_files_app(held, uid)) {
      if (auto back = hand_over_share(held, *app, std::move(share))) {
        discard = back->dir;
        reply = FilesStatus{back->share_id, ShareStatus::Failed,
                            "the student app is busy; send the files again"};
      }
    } else if (held->apps.empty()) {
      lab::log::info("ostrel::session", {{"share", share.share_id}},
                     "nobody logged in; the files wait for the next student");
      reply = FilesStatus{share.share_id, ShareStatus::Waiting, std::nullopt};
      held->waiting_shares.push_back(std::move(share));
    } else {
      discard = share.dir;
      reply = FilesStatus{share.share_id, ShareStatus::Failed,
                          "The student app on this PC is too old to receive files."};
    }
  }
  if (discard) {
    co_await run_blocking(link_.blocking, [&] {
      std::error_code ignored;
      std::filesystem::remove_all(*discard, ignored);
    });
  }
  if (reply) {
    proto::AgentMessage message = std::move(*reply);
    co_return co_await send(message);
  }
  co_return Result<void>();
}

asio::awaitable<Result<SessionEnd>> Session::run(TlsConfig tls) {
  auto end = co_await serve(std::move(tls));
  // The hub's close can reach the sender before the reader has passed it on;
  // the session then ends as the close itself would end it.
  if (!end && send_met_close_) {
    if (welcomed_) co_return session_end::Closed{};
    co_return session_end::NoWelcome{};
  }
  co_return end;
}

asio::awaitable<Result<SessionEnd>> Session::serve(TlsConfig tls) {
  auto ex = co_await asio::this_coro::executor;
  link_.hub = std::make_pair(address_, tls);

  auto connected = co_await connect_hub(address_, "/agent", tls, limits_.connect);
  if (!connected) co_return lab::fail(std::move(connected).error());
  ws_ = std::shared_ptr<HubStream>(std::move(*connected));
  CloseOnExit close_on_exit{ws_};

  flags_ = std::make_shared<ReaderFlags>();
  ws_->control_callback(
      [flags = flags_, bell = link_.bell](websocket::frame_type kind, beast::string_view) {
        if (!flags->any_message) flags->control_first = true;
        if (kind == websocket::frame_type::close) flags->hub_closed = true;
        bell->ring();
      });
  auto inbox = make_queue<Inbound>(ex, 1, link_.bell);
  inbox_ = std::move(inbox.receiver);
  asio::co_spawn(ex, read_hub(ws_, std::move(inbox.sender), flags_), report_crash());

  proto::agent_msg::Hello hello;
  hello.device = setup_.device;
  if (auto sent = co_await send(hello); !sent) {
    co_return lab::fail(std::move(sent).error());
  }

  // The first message decides whether this PC is welcome.
  const auto welcome_deadline = Clock::now() + limits_.welcome;
  std::optional<Inbound> first;
  for (;;) {
    if (flags_->control_first) co_return lab::fail(Error("unexpected first frame from hub"));
    first = inbox_.try_pop();
    if (first) break;
    if (Clock::now() >= welcome_deadline) co_return lab::fail(Error("hub did not answer hello"));
    co_await wait_until(welcome_deadline);
  }
  switch (first->kind) {
    case Inbound::Kind::End: co_return session_end::NoWelcome{};
    case Inbound::Kind::Error: co_return lab::fail(Error(first->error.message()));
    case Inbound::Kind::Binary: co_return lab::fail(Error("unexpected first frame from hub"));
    case Inbound::Kind::Text: break;
  }
  auto decoded = proto::decode_hub_message(first->data);
  if (!decoded) co_return lab::fail(Error(decoded.error()));
  if (auto* reject = std::get_if<proto::hub_msg::Reject>(&*decoded)) {
    co_return lab::fail(Error(fmt::format("hub rejected this PC: {}", reject->reason)));
  }
  auto* welcome = std::get_if<proto::hub_msg::Welcome>(&*decoded);
  if (!welcome) co_return lab::fail(Error("hub sent something else before welcome"));

  welcome_arrived(*welcome, true);
  // The internet rules keep this address reachable. A hub reached by name is
  // kept reachable by the address this link is connected to.
  std::optional<asio::ip::address> hub_ip;
  if (auto endpoint = parse_socket_address(address_)) {
    hub_ip = endpoint->address();
  } else {
    boost::system::error_code ec;
    auto peer = beast::get_lowest_layer(*ws_).socket().remote_endpoint(ec);
    if (!ec) hub_ip = peer.address();
  }
  follow_hub_address(control_, hub_ip);
  if (!setup_.configured_hub) remember_hub(setup_.state_dir, address_);
  proto::AgentMessage first_state = build_state_report(control_);
  if (auto sent = co_await send(first_state); !sent) {
    co_return lab::fail(std::move(sent).error());
  }
  if (link_.hand) {
    proto::AgentMessage hand = proto::agent_msg::HandRaised{link_.hand->note};
    if (auto sent = co_await send(hand); !sent) {
      co_return lab::fail(std::move(sent).error());
    }
  }

  // The first heartbeat tick is taken here; a late tick is delayed, not repeated.
  auto next_heartbeat = Clock::now() + setup_.heartbeat;
  std::mt19937 random(std::random_device{}());
  for (;;) {
    const auto now = Clock::now();
    bool handled = false;
    const unsigned start = random() % 5;
    for (unsigned i = 0; i < 5 && !handled; ++i) {
      switch ((start + i) % 5) {
        case 0:
          if (now >= next_heartbeat) {
            handled = true;
            next_heartbeat = std::max(next_heartbeat + setup_.heartbeat, now);
            if (next_heartbeat <= now) next_heartbeat = now + setup_.heartbeat;
            proto::AgentMessage report = build_state_report(control_);
            if (auto sent = co_await send(report); !sent) {
              co_return lab::fail(std::move(sent).error());
            }
          }
          break;
        case 1:
          if (auto item = inbox_.try_pop()) {
            handled = true;
            if (auto end = co_await on_hub(std::move(*item))) co_return std::move(*end);
          }
          break;
        case 2:
          if (link_.watch.picture_timer && now >= link_.watch.picture_timer->next()) {
            handled = true;
            link_.watch.picture_timer->take(now);
            if (auto sent = co_await send_picture(); !sent)
              co_return lab::fail(std::move(sent).error());
          }
          break;
        case 3:
          if (link_.app_events) {
            if (auto event = link_.app_events->try_pop()) {
              handled = true;
              if (auto sent = co_await on_app_event(std::move(*event)); !sent) {
                co_return lab::fail(std::move(sent).error());
              }
            } else if (link_.app_events->finished()) {
              link_.app_events.reset();
            }
          }
          break;
        case 4:
          if (auto outcome = link_.fetch_results.try_pop()) {
            handled = true;
            if (auto sent = co_await on_fetch(std::move(*outcome)); !sent) {
              co_return lab::fail(std::move(sent).error());
            }
          }
          break;
      }
    }
    if (handled) continue;
    auto deadline = next_heartbeat;
    if (link_.watch.picture_timer) deadline = std::min(deadline, link_.watch.picture_timer->next());
    co_await wait_until(deadline);
  }
}

}  // namespace

asio::awaitable<Result<SessionEnd>> run_hub_session(
    std::string address, HubLink& link, const AgentSetup& setup, const LabCredentials& credentials,
    TlsConfig tls, PcControl& control, const SessionHooks& hooks, SessionLimits limits) {
  link.renewal_key.reset();
  apply_watch(link.watch, *control.state, std::nullopt, false, false);
  Session session(std::move(address), link, setup, credentials, control, hooks, limits);
  co_return co_await session.run(std::move(tls));
}

}  // namespace ostrel
