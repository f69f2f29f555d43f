#pragma once
// Files from the teacher: a `files` message announces a share, F frames bring
// its bytes one file after the other, and the app saves them under safe,
// unique names in "Pelgra Lab" inside the Documents folder, answers the agent
// with `files_saved` and lists them for the page. Runs inside the link task;
// at most one share is received at a time and a newer share interrupts it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_state.hpp"
#include "core/ui_port.hpp"
#include "protocol/result.hpp"
#include "protocol/session_messages.hpp"

namespace pupilo {

// Most data bytes one F payload may carry after its 2-byte index.
inline constexpr std::size_t MAX_PIECE_DATA = 262'144;

inline constexpr std::string_view RECEIVED_FOLDER_NAME = "Pelgra Lab";

// An open file descriptor, closed with its owner.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// The share being received.
struct FileReceive {
  std::string share_id;
  std::string from;
  std::vector<lab::proto::FileOffer> files;
  std::filesystem::path folder;
  std::vector<std::filesystem::path> saved;  // every file created, in order
  std::size_t index = 0;                     // files completed so far
  std::uint64_t written = 0;                 // bytes of the current file
  FileHandle file;                           // the current file, once open
};

// What the link task keeps between messages: the share in progress, if any.
using ReceiveSlot = std::optional<FileReceive>;

// Everything the receiver needs from outside the link.
struct ReceiveContext {
  AppState& state;
  UiPort& ui;
};

// A newer share interrupts the one in progress: its files are deleted and the
// answer "interrupted by newer files" for it is returned, to be written before
// anything about the newer share.
std::optional<std::string> interrupt_receive(ReceiveSlot& slot);

// Starts receiving an announced share. Returns the `files_saved` frame when
// the share ends at once (refused, or complete because it holds no data);
// otherwise the share is left in the slot and nothing is returned yet.
std::optional<std::string> start_receive(ReceiveSlot& slot, std::string share_id, std::string from,
                                         std::vector<lab::proto::FileOffer> files,
                                         const ReceiveContext& ctx);

// Takes one F payload. Returns the `files_saved` frame when the share is
// complete or has failed; a piece with no share in progress is dropped.
std::optional<std::string> receive_piece(ReceiveSlot& slot, std::string_view payload,
                                         const ReceiveContext& ctx);

// Closes the open file and deletes every file of the share (errors ignored).
void discard_receive(FileReceive& receive);

// Creates the current file under a safe, unique name in the share's folder.
lab::Result<void, std::string> safe_file_path(FileReceive& receive);

// Closes (after fsync) every file that has all its bytes and moves on,
// creating empty files on the way.
lab::Result<void, std::string> complete_files(FileReceive& receive);

// Lists a complete share, tells the page, opens the files window, and returns
// the `files_saved` frame with no error.
std::optional<std::string> finish_receive(FileReceive receive, const ReceiveContext& ctx);

}  // namespace pupilo
