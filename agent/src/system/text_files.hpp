#pragma once
// Reading and writing the small files the agent keeps for itself.

#include "protocol/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace ostrel {

struct FileError {
  int code = 0;      // errno; 0 when the bytes were not UTF-8
  std::string text;  // the system's text, or "stream did not contain valid UTF-8"
  bool not_found() const;
};

// The whole file as it is (symbolic links followed); also for /proc files,
// whose size is not known before they are read.
lab::Result<std::string, FileError> read_file_bytes(const std::filesystem::path& path);

// The whole file as UTF-8 text (symbolic links followed).
lab::Result<std::string, FileError> read_text_file(const std::filesystem::path& path);

// Creates `dir` and any missing parents, each new one with mode 0700.
lab::Result<void, FileError> create_private_dirs(const std::filesystem::path& dir);

struct FileText {
  std::string_view name;  // a plain file name inside the folder
  std::string_view text;
};

// Replaces the named files in `dir` all together or not at all: each is
// written to "<name>.tmp" (mode `mode`, opened without following links) and
// flushed to disk, and only when all are written are they renamed into place.
// Each old file is kept as "<name>.old" until every rename is done. On any
// failure the temporary files are removed, and the old files are put back
// in place of those renamed already.
lab::Result<void, FileError> write_files_atomically(const std::filesystem::path& dir,
                                                    std::span<const FileText> files, mode_t mode);

}  // namespace ostrel
