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
  std::vector<std::filesystem::path> kept(files.size());  // empty: no old file to put back
  auto give_up = [&](std::size_t renamed, int code) {
    for (std::size_t k = 0; k < renamed; ++k) {
      const auto target = dir / files[k].name;
      if (kept[k].empty()) {
        ::unlink(target.c_str());
      } else if (::rename(kept[k].c_str(), target.c_str()) == 0) {
        kept[k].clear();
      }
    }
    for (std::size_t k = renamed; k < temps.size(); ++k) ::unlink(temps[k].c_str());
    // Only second links to files still in place go; one that could not be
    // put back stays beside its replacement.
    for (std::size_t k = renamed; k < kept.size(); ++k) {
      if (!kept[k].empty()) ::unlink(kept[k].c_str());
    }
    return lab::fail(os_error(code));
  };
  for (const FileText& f : files) {
    const auto tmp = dir / (std::string(f.name) + ".tmp");
    bool created = false;
    auto r = write_one(tmp, f.text, mode, created);
    if (created) temps.push_back(tmp);
    if (!r) return give_up(0, r.error().code);
  }
  // The old files keep their names until every new one is in place; a second
  // link to each ("<name>.old") is what a failed rename puts back.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto target = dir / files[i].name;
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return give_up(0, errno);
    }
    if (S_ISDIR(st.st_mode)) continue;  // no rename replaces a folder: nothing to keep
    const auto old = dir / (std::string(files[i].name) + ".old");
    ::unlink(old.c_str());  // left by a write that was cut off
    if (::link(target.c_str(), old.c_str()) != 0) return give_up(0, errno);
    kept[i] = old;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (::rename(temps[i].c_str(), (dir / files[i].name).c_str()) != 0) return give_up(i, errno);
  }
  for (const auto& k : kept) {
    if (!k.empty()) ::unlink(k.c_str());
  }
  // Make the renames themselves durable; the files are in place either way.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
  return {};
}

}  // namespace ostrel
