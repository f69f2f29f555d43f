#include "core/runtime_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace pupilo {

lab::Result<std::filesystem::path, std::string> private_runtime_folder() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr) return lab::fail(std::string(NO_RUNTIME_FOLDER));
  const std::filesystem::path folder(dir);
  struct stat st {};
  // A folder others can write to is shared however it is named: they could put a
  // link where the app's file goes.
  if (!folder.is_absolute() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return lab::fail(std::string(NO_RUNTIME_FOLDER));
  }
  return folder;
}

}  // namespace pupilo
