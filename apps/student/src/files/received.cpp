#include "files/received.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/log.hpp"
#include "core/session_codec.hpp"
#include "core/view_events.hpp"
#include "files/documents_folder.hpp"
#include "files/file_names.hpp"
#include "protocol/helpers.hpp"
#include "protocol/utf8.hpp"
#include "windows/small_windows.hpp"

namespace pupilo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_TARGET = "pupilo_lib::link";

std::string errno_text(int error) { return std::generic_category().message(error); }

// Writes every byte; an interrupted write is repeated.
lab::Result<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lab::fail(errno_text(errno));
    }
    if (n == 0) return lab::fail(std::string("write zero"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

lab::Result<void, std::string> flush_to_disk(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return lab::fail(errno_text(errno));
  }
  return {};
}

std::uint16_t piece_index(std::string_view payload) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                    static_cast<unsigned char>(payload[1]));
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void discard_receive(FileReceive& receive) {
  receive.file.reset();
  for (const fs::path& path : receive.saved)
    ::unlink(path.c_str());  // a missing file counts as deleted
  receive.saved.clear();
}

lab::Result<void, std::string> safe_file_path(FileReceive& receive) {
  const std::string name = clean_file_name(receive.files[receive.index].name);
  const NameParts parts = split_file_name(name);
  for (int attempt = 1; attempt <= MAX_NAME_ATTEMPT; ++attempt) {
    const std::string candidate = candidate_file_name(parts, attempt);
    const fs::path path = receive.folder / candidate;
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      receive.saved.push_back(path);
      receive.file = FileHandle(fd);
      return {};
    }
    if (errno != EEXIST) {
      return lab::fail(fmt::format("cannot save {}: {}", candidate, errno_text(errno)));
    }
  }
  return lab::fail(fmt::format("too many files called {} already", name));
}

lab::Result<void, std::string> complete_files(FileReceive& receive) {
  while (receive.index < receive.files.size() &&
         receive.written >= receive.files[receive.index].size) {
    if (!receive.file) {
      // An empty file has no pieces: it is made here.
      if (auto made = safe_file_path(receive); !made) return made;
    }
    if (auto flushed = flush_to_disk(receive.file.get()); !flushed) {
      receive.file.reset();
      return lab::fail(fmt::format("cannot save the file: {}", flushed.error()));
    }
    receive.file.reset();
    receive.index += 1;
    receive.written = 0;
  }
  return {};
}

std::optional<std::string> finish_receive(FileReceive receive, const ReceiveContext& ctx) {
  lab::log::info(LOG_TARGET, {{"share", receive.share_id}}, "files from the teacher saved");
  const std::uint64_t at = lab::proto::now_ms();

  std::vector<ReceivedFile> entries;
  const std::size_t count = std::min(receive.files.size(), receive.saved.size());
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path& path = receive.saved[i];
    const std::string final_part = path.filename().string();
    ReceivedFile entry;
    entry.id = fmt::format("{}-{}", receive.share_id, i);
    entry.name = lab::proto::utf8_sanitize(final_part.empty() ? receive.files[i].name : final_part);
    entry.size = receive.files[i].size;
    entry.from = receive.from;
    entry.at = at;
    entry.opens = file_opens(entry.name);
    entry.path = path;
    entries.push_back(std::move(entry));
  }
  receive.file.reset();

  auto list = ctx.state.received_list.with([&](std::vector<ReceivedFile>& current) {
    current.insert(current.begin(), entries.begin(), entries.end());
    if (current.size() > RECEIVED_LIMIT) current.resize(RECEIVED_LIMIT);
    return current;
  });
  (void)emit_files(ctx.ui, list);
  open_files_window(ctx.state, ctx.ui);
  return files_saved_frame(receive.share_id, std::nullopt);
}

std::optional<std::string> interrupt_receive(ReceiveSlot& slot) {
  if (!slot) return std::nullopt;
  FileReceive old = std::move(*slot);
  slot.reset();
  discard_receive(old);
  return files_saved_frame(old.share_id, std::string("interrupted by newer files"));
}

std::optional<std::string> start_receive(ReceiveSlot& slot, std::string share_id, std::string from,
                                         std::vector<lab::proto::FileOffer> files,
                                         const ReceiveContext& ctx) {
  if (slot) {
    // The link answers an interrupted share first; never leave its files behind.
    discard_receive(*slot);
    slot.reset();
  }
  lab::log::info(LOG_TARGET, {{"share", share_id}, {"files", files.size()}},
                 "files from the teacher on their way");

  for (const auto& offer : files) {
    if (!offered_name_allowed(offer.name)) {
      return files_saved_frame(share_id, std::string(NAME_NOT_ALLOWED));
    }
  }
  const auto documents = documents_folder();
  if (!documents) {
    return files_saved_frame(share_id, std::string("this account has no Documents folder"));
  }
  fs::path folder = *documents / RECEIVED_FOLDER_NAME;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return files_saved_frame(share_id,
                             fmt::format("cannot make {}: {}", folder.string(), ec.message()));
  }

  FileReceive receive;
  receive.share_id = std::move(share_id);
  receive.from = std::move(from);
  receive.files = std::move(files);
  receive.folder = std::move(folder);
  if (auto done = complete_files(receive); !done) {
    discard_receive(receive);
    return files_saved_frame(receive.share_id, done.error());
  }
  if (receive.index == receive.files.size()) return finish_receive(std::move(receive), ctx);
  slot = std::move(receive);
  return std::nullopt;
}

std::optional<std::string> receive_piece(ReceiveSlot& slot, std::string_view payload,
                                         const ReceiveContext& ctx) {
  if (!slot) return std::nullopt;  // no share, or one that already failed

  const auto refuse = [&](std::string why) {
    FileReceive failed = std::move(*slot);
    slot.reset();
    lab::log::warn(LOG_TARGET, {{"share", failed.share_id}}, "files from the teacher not saved: {}",
                   why);
    discard_receive(failed);
    return files_saved_frame(failed.share_id, std::move(why));
  };

  if (payload.size() < 2 || payload.size() - 2 > MAX_PIECE_DATA) return refuse("bad file piece");
  FileReceive& receive = *slot;
  if (receive.index == receive.files.size()) return refuse("more file pieces than files");
  const std::string_view data = payload.substr(2);
  if (piece_index(payload) != receive.index ||
      receive.written + data.size() > receive.files[receive.index].size) {
    return refuse("a file piece out of order");
  }
  if (!receive.file) {
    if (auto made = safe_file_path(receive); !made) return refuse(made.error());
  }
  if (auto wrote = write_all(receive.file.get(), data); !wrote) {
    return refuse(fmt::format("cannot save the file: {}", wrote.error()));
  }
  receive.written += data.size();
  if (auto done = complete_files(receive); !done) return refuse(done.error());
  if (receive.index == receive.files.size()) {
    FileReceive complete = std::move(*slot);
    slot.reset();
    return finish_receive(std::move(complete), ctx);
  }
  return std::nullopt;
}

}  // namespace pupilo
