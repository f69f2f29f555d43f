#include "hub/file_fetch.hpp"

#include "apps/session_connection.hpp"

#include "common/log.hpp"
#include "protocol/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include "system/crash.hpp"

#include <fmt/core.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel {

namespace asio = boost::asio;
namespace proto = lab::proto;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "ostrel";
using Step = lab::Result<void, std::string>;

Step cannot_keep(int err) {
  return lab::fail(fmt::format("cannot keep the files: {}", std::system_category().message(err)));
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool valid_share_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool valid_shared_name(std::string_view name) {
  if (proto::trim_unicode_ws(name).empty()) return false;
  if (!proto::utf8_valid(name) || proto::utf8_char_count(name) > MAX_SHARED_NAME_CHARS) {
    return false;
  }
  if (name == "." || name == "..") return false;
  for (std::string_view rest = name; !rest.empty();) {
    auto one = proto::utf8_decode_one(rest);
    const char32_t c = one.value;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U'\\') return false;
    rest.remove_prefix(one.length);
  }
  return true;
}

std::optional<std::string> check_file_share(const proto::hub_msg::Files& files) {
  if (!valid_share_id(files.share_id)) return "bad share id";
  if (files.files.empty()) return "Choose at least one file.";
  if (files.files.size() > MAX_SHARE_FILES) return "Send at most 20 files at a time.";
  for (const auto& file : files.files) {
    if (!valid_shared_name(file.name)) {
      return "A file name is not allowed. Rename the file and try again.";
    }
  }
  std::uint64_t total = 0;
  for (const auto& file : files.files) {
    total = file.size > UINT64_MAX - total ? UINT64_MAX : total + file.size;  // saturates
  }
  if (total > MAX_SHARE_BYTES) return "Send at most 200 MB at a time.";
  for (const auto& file : files.files) {
    if (!is_hex64(file.sha256)) return "bad file checksum";
  }
  return std::nullopt;
}

// ---- ShareWriter ----

ShareWriter::ShareWriter(std::filesystem::path dir, std::vector<proto::SharedFile> files)
    : dir_(std::move(dir)), files_(std::move(files)) {}

ShareWriter::~ShareWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Step ShareWriter::open_current() {
  const auto path = dir_ / std::to_string(current_);
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0) return cannot_keep(errno);
  return {};
}

Step ShareWriter::complete_finished() {
  while (!all_complete() && written_ == files_[current_].size) {
    if (fd_ < 0) {
      if (auto opened = open_current(); !opened) return opened;
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return cannot_keep(errno);
    const auto& file = files_[current_];
    if (!equal_ignoring_ascii_case(hash_.finish_hex(), file.sha256)) {
      return lab::fail(fmt::format("{} arrived damaged", file.name));
    }
    ++current_;
    written_ = 0;
  }
  return {};
}

Step ShareWriter::start() { return complete_finished(); }

Step ShareWriter::take_empty() {
  if (all_complete()) return lab::fail(std::string("the hub sent more than the files"));
  return {};
}

Step ShareWriter::take(std::span<const unsigned char> bytes, bool starts_message) {
  if (starts_message) {
    message_file_ = current_;
  } else if (current_ != message_file_) {
    return lab::fail(std::string("the hub sent more than a file's size"));
  }
  if (all_complete()) return lab::fail(std::string("the hub sent more than the files"));
  if (bytes.size() > files_[current_].size - written_) {
    return lab::fail(std::string("the hub sent more than a file's size"));
  }
  if (fd_ < 0) {
    if (auto opened = open_current(); !opened) return opened;
  }
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cannot_keep(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  hash_.update(bytes);
  written_ += bytes.size();
  return complete_finished();
}

Step ShareWriter::finish() const {
  if (!all_complete()) return lab::fail(std::string("the files stopped arriving"));
  return {};
}

// ---- ActiveShares ----

bool ActiveShares::insert(const std::string& id) {
  std::lock_guard lock(mutex_);
  return ids_.insert(id).second;
}

void ActiveShares::erase(const std::string& id) {
  std::lock_guard lock(mutex_);
  ids_.erase(id);
}

bool ActiveShares::attach_reader(int fd) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  readers_.insert(fd);
  return true;
}

void ActiveShares::detach_reader(int fd) {
  std::lock_guard lock(mutex_);
  readers_.erase(fd);
}

void ActiveShares::stop_readers() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (int fd : readers_) ::shutdown(fd, SHUT_RDWR);
}

// ---- the fetch ----

namespace {

// The staging folder, made here and nowhere else: its parents may exist, the
// folder itself must not, so a failure never removes what another share owns.
Step make_staging(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return lab::fail(fmt::format("cannot keep the files: {}", ec.message()));
  if (::mkdir(dir.c_str(), 0700) != 0) return cannot_keep(errno);
  ::chmod(dir.c_str(), 0700);  // the umask may have taken bits; a failure is harmless
  return {};
}

// The pieces of the share's messages go, in order, to one writing job on
// the pool while the reader fills the next free buffer; a few buffers in turn
// let either side run ahead of the other for a moment.
class PieceHandOver {
 public:
  PieceHandOver(ShareWriter& writer, BlockingPool& pool) : writer_(writer), pool_(pool) {
    for (auto& b : buffers_) b.resize(FETCH_PIECE);
  }
  // The writing job uses the buffers and the writer: it ends before they do.
  ~PieceHandOver() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !job_running_; });
  }
  PieceHandOver(const PieceHandOver&) = delete;
  PieceHandOver& operator=(const PieceHandOver&) = delete;

  std::span<unsigned char> first() { return buffers_[0]; }

  // Queues a binary piece (in the buffer given last) for writing and gives
  // the next buffer once it is free; the writer's failure once it failed.
  Result<std::span<unsigned char>> write(std::span<const unsigned char> piece,
                                         bool starts_message) {
    start_job();
    std::unique_lock lock(mutex_);
    if (!failure_) {
      queued_.push_back({piece, starts_message});
      changed_.notify_all();
      changed_.wait(lock, [&] { return queued_.size() < buffers_.size() || failure_; });
    }
    if (failure_) return lab::fail(Error(*failure_));
    next_ = (next_ + 1) % buffers_.size();
    return std::span<unsigned char>(buffers_[next_]);
  }

  // A piece that is not written (text): its buffer is filled again.
  std::span<unsigned char> skip() { return buffers_[next_]; }

  // Every piece queued is written; the writer's failure, if it failed.
  Step wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_.empty() || failure_; });
    if (failure_) return lab::fail(*failure_);
    return {};
  }

 private:
  void start_job() {
    if (std::exchange(job_started_, true)) return;
    {
      std::lock_guard lock(mutex_);
      job_running_ = true;
    }
    if (!pool_.submit([this] { write_queued(); })) {
      std::lock_guard lock(mutex_);
      failure_ = "the agent is stopping";
      job_running_ = false;
    }
  }

  // The writing job: the queued pieces in order until the reader is done.
  void write_queued() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queued_.empty() || closing_; });
      if (queued_.empty()) break;
      const auto piece = queued_.front();
      lock.unlock();
      auto taken = writer_.take(piece.bytes, piece.starts_message);
      lock.lock();
      if (!taken && !failure_) failure_ = std::move(taken).error();
      if (failure_)
        queued_.clear();
      else
        queued_.pop_front();
      changed_.notify_all();
    }
    job_running_ = false;
    changed_.notify_all();
  }

  static constexpr std::size_t kBuffers = 4;
  ShareWriter& writer_;
  BlockingPool& pool_;
  std::array<std::vector<unsigned char>, kBuffers> buffers_;
  std::size_t next_ = 0;  // the buffer being filled
  bool job_started_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  struct Piece {
    std::span<const unsigned char> bytes;
    bool starts_message;
  };
  std::deque<Piece> queued_;  // front: being written
  std::optional<std::string> failure_;
  bool closing_ = false;
  bool job_running_ = false;
};

// The share's messages until the hub ends the stream. Blocking: runs on the pool.
Step stream_share(HubStream& ws, ShareWriter& writer, BlockingPool& pool) {
  PieceHandOver writes(writer, pool);
  std::span<unsigned char> next = writes.first();
  bool message_start = true;
  const BlockingPieceSink sink =
      [&](MessageKind kind,
          std::span<const unsigned char> piece) -> Result<std::span<unsigned char>> {
    if (kind != MessageKind::Binary) return next = writes.skip();  // text is ignored
    auto other = writes.write(piece, std::exchange(message_start, false));
    if (other) next = *other;
    return other;
  };
  for (;;) {
    message_start = true;
    auto read = read_message_pieces_blocking(ws, next, MAX_SHARE_MESSAGE, sink);
    // The message's pieces are all written before anything else is decided.
    if (auto written = writes.wait(); !written) return written;
    if (!read) return lab::fail(error_chain(read.error()));
    if (read->kind == MessageKind::Closed) return writer.finish();
    if (read->kind == MessageKind::Binary && read->size == 0) {
      if (auto taken = writer.take_empty(); !taken) return taken;
    }
  }
}

// The share from the hub into `dir`; the error text when it failed.
asio::awaitable<Step> receive_share(const ShareRequest& request, const std::filesystem::path& dir,
                                    BlockingPool& pool, const FetchLimits& limits,
                                    Clock::time_point deadline, bool& created,
                                    ActiveShares* active) {
  const std::string too_long = "the files took too long to arrive";
  if (auto made = co_await run_blocking(pool, [&] { return make_staging(dir); }); !made) {
    co_return made;
  }
  created = true;

  // Each connection step keeps its own limit, within what is left of the whole.
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
  };
  ConnectLimits steps = limits.connect;
  steps.tcp = std::min(steps.tcp, left());
  steps.tls = std::min(steps.tls, left());
  steps.websocket = std::min(steps.websocket, left());
  const std::string path = "/share/" + request.share_id;
  auto connected = co_await connect_hub(request.address, path, request.tls, steps);
  if (Clock::now() >= deadline) co_return lab::fail(too_long);
  if (!connected) co_return lab::fail(error_chain(connected.error()));
  std::shared_ptr<HubStream> ws(std::move(*connected));

  // Past the deadline the connection is shut down under the reader, which then
  // sees the stream end. The handler may run on another worker thread than
  // the reader: it only flags and calls shutdown(2) on the descriptor, and
  // never owns the stream.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer watchdog(ex);
  watchdog.expires_at(deadline);
  const int fd = boost::beast::get_lowest_layer(*ws).socket().native_handle();
  watchdog.async_wait(
      [link = std::weak_ptr<HubStream>(ws), timed_out, fd](boost::system::error_code ec) {
        auto alive = link.lock();
        if (ec || !alive) return;
        timed_out->store(true);
        ::shutdown(fd, SHUT_RDWR);
      });
  struct Disarm {
    asio::steady_timer& timer;
    ~Disarm() {
      try {
        timer.cancel();
      } catch (...) {
        // Cancelling a timer does not fail in practice, and a destructor must not throw.
      }
    }
  } disarm{watchdog};

  ShareWriter writer(dir, request.files);
  if (auto started = co_await run_blocking(pool, [&] { return writer.start(); }); !started) {
    co_return started;
  }
  // Read on the pool with blocking reads: a record is taken as soon as it is
  // there instead of one trip through the runtime per record (≤16 KiB).
  if (active && !active->attach_reader(fd))
    co_return lab::fail(std::string("the agent is stopping"));
  auto received = co_await run_blocking(pool, [&] { return stream_share(*ws, writer, pool); });
  if (active) active->detach_reader(fd);
  if (timed_out->load()) co_return lab::fail(too_long);
  co_return received;
}

}  // namespace

asio::awaitable<void> fetch_shared_files(ShareRequest request, Sender<FetchOutcome> results,
                                         BlockingPool& pool, FetchLimits limits,
                                         std::shared_ptr<ActiveShares> active) {
  const auto deadline = Clock::now() + limits.whole;
  const auto dir = request.root / request.share_id;
  bool created = false;
  auto received =
      co_await receive_share(request, dir, pool, limits, deadline, created, active.get());

  FetchOutcome outcome{request.share_id, std::string()};
  if (received) {
    std::vector<proto::FileOffer> offers;
    offers.reserve(request.files.size());
    for (auto& file : request.files) offers.push_back({std::move(file.name), file.size});
    outcome.result =
        FetchedShare{request.share_id, std::move(request.from), std::move(offers), dir};
  } else {
    if (created) {
      co_await run_blocking(pool, [&] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      });
    }
    outcome.result = std::move(received).error();
  }
  // Out of the active set only once the folder is in its final state, so a
  // repeated announcement sees either the id or the staged folder.
  if (active) active->erase(request.share_id);
  co_await results.push(std::move(outcome));
}

std::optional<proto::AgentMessage> accept_file_share(HubLink& link, ShareFetcher& fetcher,
                                                     proto::hub_msg::Files files) {
  using proto::agent_msg::FilesStatus;
  if (auto refusal = check_file_share(files)) {
    lab::log::warn(kTarget, {{"share", files.share_id}}, "files refused: {}", *refusal);
    return FilesStatus{std::move(files.share_id), proto::ShareStatus::Failed, *refusal};
  }
  if (!link.hub) {
    return FilesStatus{std::move(files.share_id), proto::ShareStatus::Failed,
                       "not connected to the hub"};
  }
  // The first announcement's fetch, folder and status stand; a second one for
  // the same id would only contradict them.
  std::error_code ec;
  const bool staged = std::filesystem::exists(link.staging / files.share_id, ec);
  if (staged || !fetcher.active->insert(files.share_id)) {
    lab::log::warn(kTarget, {{"share", files.share_id}},
                   "files announced again while the first are still here; ignored");
    return std::nullopt;
  }
  lab::log::info(kTarget, {{"share", files.share_id}, {"files", files.files.size()}},
                 "the teacher sends files; fetching them");
  ShareRequest request{
      link.hub->first,        link.hub->second,
      files.share_id,         std::string(proto::utf8_truncate_chars(files.from, MAX_SENDER_CHARS)),
      std::move(files.files), link.staging};
  asio::co_spawn(fetcher.tasks,
                 fetch_shared_files(std::move(request), link.fetch_sender, *fetcher.pool,
                                    fetcher.limits, fetcher.active),
                 report_crash());
  return std::nullopt;
}

}  // namespace ostrel
