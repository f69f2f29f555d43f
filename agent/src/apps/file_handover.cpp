#include "apps/file_handover.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <tuple>

#include <fmt/core.h>

#include "common/log.hpp"
#include "system/crash.hpp"

namespace ostrel {
namespace {

constexpr std::string_view kTarget = "ostrel::session";

std::string os_error_text(int err) { return std::system_category().message(err); }

// Closes a staged file however the share's streaming ends.
class StagedFile {
 public:
  explicit StagedFile(int fd) : fd_(fd) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Exactly `want` bytes into `buf`, or why not.
  std::optional<std::string> read_exact(char* buf, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::read(fd_, buf + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error_text(errno);
      if (n == 0) return std::string("the file ends before its announced size");
      got += static_cast<std::size_t>(n);
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

// Streams one share; the result is the reason it failed, if it did.
boost::asio::awaitable<std::optional<std::string>> send_share(const FetchedShare& share,
                                                              Sender<SharedFrame>& pieces,
                                                              BlockingPool* blocking) {
  static const std::string kWentAway = "the student app went away";

  std::vector<proto::FileOffer> offers = share.files;
  auto announcement = proto::encode_to_session(
      proto::to_session::Files{share.share_id, share.from, std::move(offers)});
  if (!announcement)
    co_return fmt::format("the file list does not fit in a message: {}", announcement.error());
  // Named values only in co_await expressions: GCC 12 destroys a braced
  // temporary there twice.
  SharedFrame first = std::make_shared<const std::string>(std::move(*announcement));
  if (!co_await pieces.push(std::move(first))) co_return kWentAway;

  std::string buffer(FILE_PIECE_BYTES, '\0');
  for (std::size_t i = 0; i < share.files.size(); ++i) {
    const auto path = share.dir / std::to_string(i);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) co_return fmt::format("the files are gone from this PC: {}", os_error_text(errno));
    StagedFile file(fd);

    const auto index = static_cast<std::uint16_t>(i);
    std::uint64_t remaining = share.files[i].size;
    while (remaining > 0) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining, FILE_PIECE_BYTES));
      auto damage =
          co_await run_blocking(blocking, [&] { return file.read_exact(buffer.data(), want); });
      if (damage) {
        co_return fmt::format("the files are damaged on this PC: {}", *damage);
      }
      auto frame = proto::write_shared_frame(
          proto::FrameKind::FilePiece,
          proto::write_file_piece(index, std::string_view(buffer.data(), want)));
      if (!frame) crash("a piece fits in a frame");
      SharedFrame piece = std::move(*frame);
      if (!co_await pieces.push(std::move(piece))) co_return kWentAway;
      remaining -= want;
    }
  }
  co_return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> pick_files_app(const StateLock& held,
                                            std::optional<std::uint32_t> preferred_uid) {
  std::optional<std::tuple<bool, std::uint64_t>> best;
  for (const auto& [id, app] : held->apps) {
    if (!app.info.files) continue;
    std::tuple<bool, std::uint64_t> key{preferred_uid && *preferred_uid == app.info.uid, id};
    if (!best || key > *best) best = key;
  }
  if (!best) return std::nullopt;
  return std::get<1>(*best);
}

std::optional<FetchedShare> hand_over_share(StateLock& held, std::uint64_t app_id,
                                            FetchedShare share) {
  auto it = held->apps.find(app_id);
  if (it == held->apps.end()) return share;
  FetchedShare copy = share;
  if (it->second.shares.try_push(copy) != TryPush::Ok) return share;
  std::string id = share.share_id;
  held->held_shares.insert_or_assign(std::move(id), HeldShare{app_id, std::move(share)});
  return std::nullopt;
}

void offer_waiting_shares(StateLock& held) {
  auto app = pick_files_app(held, std::nullopt);
  if (!app) return;
  std::vector<FetchedShare> waiting;
  waiting.swap(held->waiting_shares);
  for (auto& share : waiting) {
    if (auto back = hand_over_share(held, *app, std::move(share))) {
      held->waiting_shares.push_back(std::move(*back));
    }
  }
}

boost::asio::awaitable<void> send_files_to_session(Receiver<FetchedShare> shares,
                                                   Sender<SharedFrame> pieces,
                                                   AppEventSender events,
                                                   std::shared_ptr<const std::atomic<bool>> stopped,
                                                   BlockingPool* blocking) {
  for (;;) {
    std::optional<FetchedShare> share = co_await shares.pop();
    if (!share || stopped->load()) co_return;
    std::optional<std::string> failure = co_await send_share(*share, pieces, blocking);
    // Stopped with the connection: the share goes back to the waiting list
    // there, so it has not failed.
    if (stopped->load()) co_return;
    if (!failure) continue;
    lab::log::warn(kTarget, {{"share", share->share_id}}, "files not passed to the student app: {}",
                   *failure);
    AppEvent event = FilesSaved{share->share_id, std::move(failure)};
    (void)co_await events.push(std::move(event));
  }
}

}  // namespace ostrel
