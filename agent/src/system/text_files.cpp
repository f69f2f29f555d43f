#include "system/text_files.hpp"

#include "protocol/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace ostrel {
namespace {

FileError os_error(int code) { return FileError{code, std::system_category().message(code)}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error a late write may surface here.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

lab::Result<void, FileError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lab::fail(os_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

lab::Result<void, FileError> write_one(const std::filesystem::path& path, std::string_view text,
                                       mode_t mode, bool& created) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return lab::fail(os_error(errno));
  created = true;
  // A stale temporary file keeps its old mode through O_CREAT; restrict it
  // before anything secret goes in.
  if (::fchmod(fd.get(), mode) != 0) return lab::fail(os_error(errno));
  if (auto r = write_all(fd.get(), text); !r) return r;
  if (::fsync(fd.get()) != 0) return lab::fail(os_error(errno));
  if (fd.close() != 0) return lab::fail(os_error(errno));
  return {};
}

}  // namespace

bool FileError::not_found() const { return code == ENOENT; }

lab::Result<std::string, FileError> read_file_bytes(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return lab::fail(os_error(errno));
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lab::fail(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

lab::Result<std::string, FileError> read_text_file(const std::filesystem::path& path) {
  auto out = read_file_bytes(path);
  if (out && !lab::proto::utf8_valid(*out)) {
    return lab::fail(FileError{0, "stream did not contain valid UTF-8"});
  }
  return out;
}

lab::Result<void, FileError> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), 0700) == 0) continue;
    const int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return lab::fail(os_error(e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

lab::Result<void, FileError> write_files_atomically(const std::filesystem::path& dir,
                                                    std::span<const FileText> files, mode_t mode) {
  std::vector<std::filesystem::path> temps;
  auto remove_temps = [&] {
    for (const auto& t : temps) ::unlink(t.c_str());
  };
  for (const FileText& f : files) {
    const auto tmp = dir / (std::string(f.name) + ".tmp");
    bool created = false;
    auto r = write_one(tmp, f.text, mode, created);
    if (created) temps.push_back(tmp);
    if (!r) {
      remove_temps();
      return r;
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (::rename(temps[i].c_str(), (dir / files[i].name).c_str()) != 0) {
      const int e = errno;
      for (std::size_t k = i; k < temps.size(); ++k) ::unlink(temps[k].c_str());
      return lab::fail(os_error(e));
    }
  }
  // Make the renames themselves durable; the files are in place either way.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
  return {};
}

}  // namespace ostrel
