#pragma once
// Files the teacher sends: the checks of a `files` announcement, and the
// fetch task that streams the share from /share/{id} into the staging folder
// (file i under the name i), hashing as it writes, and reports one outcome.

#include "hub/hub_connect.hpp"
#include "hub/hub_session.hpp"
#include "system/runtime.hpp"
#include "system/sha256.hpp"

#include "protocol/agent_messages.hpp"
#include "protocol/hub_messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

inline constexpr std::size_t MAX_SHARE_FILES = 20;
inline constexpr std::uint64_t MAX_SHARE_BYTES = 209'715'200;
inline constexpr std::size_t MAX_SHARED_NAME_CHARS = 120;
inline constexpr std::size_t MAX_SENDER_CHARS = 500;
inline constexpr std::chrono::seconds FETCH_LIMIT{600};
// A message is read in pieces of this size, into four buffers in turn: the
// pieces read are written and hashed while the next ones are read.
inline constexpr std::size_t FETCH_PIECE = std::size_t{512} * 1024;

// A name the student may receive: not blank, at most 120 characters, no
// control characters (C0, DEL, C1), no slash or backslash, not "." or "..".
bool valid_shared_name(std::string_view name);

// The announcement's checks in their order; the refusal text of the first
// that fails, none when the share may be fetched.
std::optional<std::string> check_file_share(const lab::proto::hub_msg::Files& files);

struct FetchLimits {
  ConnectLimits connect;
  std::chrono::milliseconds whole{FETCH_LIMIT};  // the whole fetch, connection included
};

// Receives one share into its staging folder. Files are created new, one at
// a time, and checked against their size and SHA-256 as they complete; the
// announced sizes alone mark where each file ends. Blocking: runs on the pool.
class ShareWriter {
 public:
  ShareWriter(std::filesystem::path dir, std::vector<lab::proto::SharedFile> files);
  ~ShareWriter();
  ShareWriter(const ShareWriter&) = delete;
  ShareWriter& operator=(const ShareWriter&) = delete;

  // Completes the files of size 0 at the head of the list.
  lab::Result<void, std::string> start();
  // The bytes of one binary message, or a part of it: `starts_message` marks
  // the first piece. One message never holds bytes of two files, so a later
  // piece after the message's file is complete is refused.
  lab::Result<void, std::string> take(std::span<const unsigned char> bytes, bool starts_message);
  // A binary message of no bytes.
  lab::Result<void, std::string> take_empty();
  // The hub ended the share.
  lab::Result<void, std::string> finish() const;

 private:
  bool all_complete() const { return current_ >= files_.size(); }
  lab::Result<void, std::string> open_current();
  lab::Result<void, std::string> complete_finished();

  std::filesystem::path dir_;
  std::vector<lab::proto::SharedFile> files_;
  std::size_t current_ = 0;
  std::size_t message_file_ = 0;  // the file current when the message began
  std::uint64_t written_ = 0;
  int fd_ = -1;
  Sha256 hash_;
};

// The share ids being fetched right now, so a repeated announcement is noticed,
// and the sockets whose shares are being read on the blocking pool, so the
// service's stop can end those reads (the pool waits for its running jobs).
class ActiveShares {
 public:
  bool insert(const std::string& id);
  void erase(const std::string& id);

  // A socket read on the pool from now on; false once stopped.
  bool attach_reader(int fd);
  // Before the socket closes.
  void detach_reader(int fd);
  // Shuts every attached socket down, and any attached later is refused.
  void stop_readers();

 private:
  std::mutex mutex_;
  std::set<std::string> ids_;
  std::set<int> readers_;
  bool stopped_ = false;
};

// Where fetch tasks run and what they share.
struct ShareFetcher {
  boost::asio::any_io_executor tasks;
  BlockingPool* pool = nullptr;
  FetchLimits limits;
  std::shared_ptr<ActiveShares> active = std::make_shared<ActiveShares>();
};

struct ShareRequest {
  std::string address;  // the hub, host:port
  TlsConfig tls;
  std::string share_id;
  std::string from;
  std::vector<lab::proto::SharedFile> files;
  std::filesystem::path root;  // the staging folder's parent
};

// Fetches one share and puts exactly one outcome on `results`. The staging
// folder is created here and must not exist yet; a failed fetch removes it,
// and only then, so another share's folder is never touched.
boost::asio::awaitable<void> fetch_shared_files(ShareRequest request, Sender<FetchOutcome> results,
                                                BlockingPool& pool, FetchLimits limits,
                                                std::shared_ptr<ActiveShares> active);

// The hub session's handling of a `files` announcement: a refusal becomes a
// failed files_status; an accepted share starts its fetch task and gives
// nothing. A share id that is still being fetched or whose files are still
// here is logged and ignored.
std::optional<lab::proto::AgentMessage> accept_file_share(HubLink& link, ShareFetcher& fetcher,
                                                          lab::proto::hub_msg::Files files);

}  // namespace ostrel
