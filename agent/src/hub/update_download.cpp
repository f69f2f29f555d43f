// The download task of an accepted update: the package in pieces from the
// hub, never more than its signed size, then its checks, storage and install.

#include "hub/update.hpp"

#include "apps/session_connection.hpp"
#include "system/text_files.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <system_error>
#include <vector>

namespace ostrel {
namespace {

namespace proto = lab::proto;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "ostrel::update";
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// One read takes at most this much of a message at a time.
constexpr std::size_t kPiece = std::size_t{64} * 1024;
constexpr const char* kTooMuch = "the hub sent more than the signed size";

// Reads messages piece by piece until the hub closes, holding the binary
// ones' bytes and never more than `size` of them; text is skipped, ping and
// pong are answered by the stream.
asio::awaitable<lab::Result<std::string, std::string>> receive_package(
    HubStream& ws, std::uint64_t size, std::chrono::milliseconds limit) {
  std::string held;
  held.reserve(static_cast<std::size_t>(size));
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(limit);
  std::vector<unsigned char> piece(kPiece);
  const PieceSink keep =
      [&](MessageKind kind, std::span<const unsigned char> bytes) -> asio::awaitable<Result<void>> {
    if (kind != MessageKind::Binary) co_return Result<void>();
    if (held.size() + bytes.size() > size) co_return lab::fail(Error(kTooMuch));
    held.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return Result<void>();
  };
  for (;;) {
    auto outcome = co_await (read_message_pieces(ws, piece, hub_message_limit("/update/"), keep) ||
                             deadline.async_wait(tuple_awaitable));
    if (outcome.index() == 1) co_return lab::fail(std::string("the download took too long"));
    auto& read = std::get<0>(outcome);
    if (!read) co_return lab::fail(read.error().message());
    if (read->kind == MessageKind::Closed) break;
  }
  co_return held;
}

// Checks the bytes against the manifest and stores them in a fresh folder;
// the stored file's path, or why not.
lab::Result<std::filesystem::path, std::string> store_package(const std::string& bytes,
                                                              const proto::Manifest& m,
                                                              const std::filesystem::path& folder) {
  if (bytes.size() != m.size || sha256_hex(bytes) != m.sha256) {
    return lab::fail(UpdateError{UpdateError::Kind::Mismatch, {}}.text());
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (std::filesystem::create_directories(folder, ec); ec) return lab::fail(ec.message());
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  // Written aside and renamed into place: a package that an earlier install
  // still reads is never truncated under it.
  const FileText file{m.file, bytes};
  if (auto written = write_files_atomically(folder, {&file, 1}, 0600); !written) {
    return lab::fail(written.error().text);
  }
  return folder / m.file;
}

// Everything after the bytes have arrived: check, store, install. Blocking.
void finish_update(const std::string& bytes, const proto::Manifest& m,
                   const UpdateSettings& settings) {
  auto stored = store_package(bytes, m, settings.folder);
  if (!stored) {
    lab::log::warn(kTarget, {{"version", m.version}}, "update not downloaded: {}", stored.error());
    return;
  }
  lab::log::info(kTarget, {{"version", m.version}}, "update downloaded and verified; installing");
  if (!settings.installer) return;
  if (auto installed = settings.installer(*stored); !installed) {
    lab::log::warn(kTarget, {{"version", m.version}}, "update not installed: {}",
                   installed.error());
  }
}

}  // namespace

asio::awaitable<void> download_update(proto::Manifest manifest, UpdateSettings settings,
                                      std::string hub_address, TlsConfig tls) {
  struct Release {
    std::shared_ptr<std::atomic<bool>> busy;
    ~Release() {
      if (busy) busy->store(false);
    }
  } release{settings.busy};

  auto fail = [&](const std::string& why) {
    lab::log::warn(kTarget, {{"version", manifest.version}}, "update not downloaded: {}", why);
  };
  auto ws = co_await connect_hub(hub_address, fmt::format("/update/{}", manifest.sha256), tls);
  if (!ws) {
    fail(error_chain(ws.error()));
    co_return;
  }
  auto bytes = co_await receive_package(**ws, manifest.size, settings.download_limit);
  beast::error_code ignored;
  beast::get_lowest_layer(**ws).socket().close(ignored);
  if (!bytes) {
    fail(bytes.error());
    co_return;
  }
  if (settings.pool) {
    auto finish = [&] { finish_update(*bytes, manifest, settings); };
    co_await run_blocking(*settings.pool, std::move(finish));
  } else {
    finish_update(*bytes, manifest, settings);
  }
}

}  // namespace ostrel
