#include "host/output_file/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace host_output {

namespace {

std::string folder_of(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// True when the path may be replaced by a rename: it names nothing or a
// regular file (not a link to one: lstat).
bool replaceable(const std::string &path, bool *exists, int *err) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *exists = false;
    *err = errno;
    return errno == ENOENT;
  }
  *exists = true;
  *err = 0;
  return S_ISREG(st.st_mode);
}

std::atomic<unsigned> temp_counter{0};

}  // namespace

bool output_file::fail(const char *what, int err, std::string &error) {
  error = std::string(what) + " '" + path_ + "'" + (err != 0 ? std::string(": ") + strerror(err) : std::string());
  discard();
  return false;
}

bool output_file::open(const std::string &path, std::string &error) {
  discard();
  path_ = path;
  temp_.clear();
  bool exists = false;
  int err = 0;
  if (path.empty()) return fail("cannot write", EINVAL, error);
  if (replaceable(path, &exists, &err)) {
    in_place_ = false;
    // A name of its own beside the target (same file system, so the rename
    // is atomic); mode 0666 less the umask, as a plain open would give.
    for (int attempt = 0; attempt < 100; ++attempt) {
      temp_ = path + ".part-" + std::to_string(getpid()) + "-" + std::to_string(temp_counter++);
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) {
      const int e = errno;
      temp_.clear();
      return fail("cannot write", e, error);
    }
    if (exists) {
      // Keep the permissions of the file being replaced.
      struct stat st;
      if (stat(path.c_str(), &st) == 0) (void)fchmod(fd_, st.st_mode & 07777);
    }
    return true;
  }
  if (exists) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail("cannot write", EISDIR, error);
  }
  // A device, a named pipe or a link: written where it is.
  in_place_ = true;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return fail("cannot write", errno, error);
  return true;
}

bool output_file::write(const void *data, size_t size, std::string &error) {
  if (fd_ < 0) return fail("cannot write", EBADF, error);
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write", errno, error);
    }
    if (n == 0) return fail("cannot write", EIO, error);
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool output_file::commit(std::string &error, bool sync) {
  if (fd_ < 0) return fail("cannot write", EBADF, error);
  if (sync && fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return fail("cannot write", errno, error);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    const int e = errno;
    return fail("cannot write", e, error);
  }
  if (!in_place_) {
    if (rename(temp_.c_str(), path_.c_str()) != 0) return fail("cannot write", errno, error);
    temp_.clear();
  }
  return true;
}

void output_file::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
  }
}

bool write_file(const std::string &path, const void *data, size_t size, std::string &error, bool sync) {
  output_file f;
  return f.open(path, error) && f.write(data, size, error) && f.commit(error, sync);
}

bool check_writable(const std::string &path, std::string &error) {
  const auto refuse = [&](int err) {
    error = "cannot write '" + path + "': " + strerror(err);
    return false;
  };
  if (path.empty()) return refuse(EINVAL);
  bool exists = false;
  int err = 0;
  if (replaceable(path, &exists, &err)) {
    const std::string folder = folder_of(path);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return refuse(errno);
    if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR);
    if (access(folder.c_str(), W_OK | X_OK) != 0) return refuse(errno);
    return true;
  }
  if (!exists) return refuse(err);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // A dangling link: writing creates its target, if its folder allows.
    if (errno != ENOENT) return refuse(errno);
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return refuse(errno);
    target[n] = '\0';
    std::string t(target);
    if (t[0] != '/') t = folder_of(path) + "/" + t;
    const std::string folder = folder_of(t);
    if (access(folder.c_str(), W_OK | X_OK) != 0) return refuse(errno);
    return true;
  }
  if (S_ISDIR(st.st_mode)) return refuse(EISDIR);
  if (access(path.c_str(), W_OK) != 0) return refuse(errno);
  return true;
}

}  // namespace host_output
