#include "output.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "host/output_file/output_file.h"

namespace camera_sim {

// Either an --output file or a descriptor of the original standard output.
struct record_output::sink {
  host_output::output_file file;
  bool to_file = false;
  int fd = -1;
  std::string *error = nullptr;

  ssize_t write(const char *data, size_t size) {
    if (to_file) {
      std::string why;
      errno = 0;
      if (!file.write(data, size, why)) {
        const int e = errno ? errno : EIO;  // the failed write's, kept by the clean-up after it
        *error = why;
        errno = e;
        return -1;
      }
      return static_cast<ssize_t>(size);
    }
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int e = n < 0 ? errno : EIO;
        *error = std::strerror(e);
        errno = e;
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }
};

namespace {

ssize_t sink_write(void *cookie, const char *data, size_t size) {
  return static_cast<record_output::sink *>(cookie)->write(data, size);
}

}  // namespace

record_output::record_output() = default;

bool record_output::open(const std::string &output_file, const std::string &log_file, std::string &error) {
  std::fflush(stdout);
  sink_ = std::make_unique<sink>();
  sink_->error = &write_error_;
  if (output_file.empty() || output_file == "-") {
    sink_->fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (sink_->fd < 0) {
      error = std::string("cannot open standard output: ") + std::strerror(errno);
      return false;
    }
  } else {
    name_ = "'" + output_file + "'";
    sink_->to_file = true;
    if (!sink_->file.open(output_file, error)) return false;
  }
  int log = STDERR_FILENO;
  if (!log_file.empty()) {
    log_name_ = log_file;
    log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
      error = "cannot open log file '" + log_file + "': " + std::strerror(errno);
      discard();
      return false;
    }
  }
  if (dup2(log, STDOUT_FILENO) < 0) {
    error = std::string("cannot redirect the libraries' output: ") + std::strerror(errno);
    if (log != STDERR_FILENO) ::close(log);
    discard();
    return false;
  }
  if (log != STDERR_FILENO) ::close(log);
  cookie_io_functions_t io;
  std::memset(&io, 0, sizeof io);
  io.write = sink_write;
  records_ = fopencookie(sink_.get(), "w", io);
  if (!records_) {
    error = std::string("cannot open the record stream: ") + std::strerror(errno);
    discard();
    return false;
  }
  // Library lines now reach stderr or the log: line-buffered, so they stay in order with ours.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return true;
}

bool record_output::finish(std::string &error) {
  error.clear();
  if (records_) {
    const bool flushed = std::fflush(records_) == 0;
    std::fclose(records_);
    records_ = nullptr;
    if (!flushed) error = "cannot write the records to " + name_ + ": " + write_error_;
  }
  if (sink_ && error.empty()) {
    if (sink_->to_file) {
      if (!sink_->file.commit(error)) error = "cannot write the records: " + error;
    } else if (sink_->fd >= 0) {
      if (::close(sink_->fd) != 0 && errno != EINTR)
        error = "cannot write the records to " + name_ + ": " + std::strerror(errno);
      sink_->fd = -1;
    }
  }
  // The libraries' lines: a write to the log that failed shows as the stream's error.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const std::string where = log_name_.empty() ? std::string("standard error") : "log file '" + log_name_ + "'";
    if (error.empty()) error = "cannot write the libraries' log lines to " + where;
  }
  discard();
  return error.empty();
}

void record_output::discard() {
  if (records_) {
    std::fclose(records_);  // an error here is no longer of use
    records_ = nullptr;
  }
  if (!sink_) return;
  sink_->file.discard();
  if (sink_->fd >= 0) ::close(sink_->fd);
  sink_->fd = -1;
}

record_output::~record_output() { discard(); }

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop(int sig) { g_stop = sig; }

}  // namespace

void install_signal_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  // Calls under way go on (the libraries' waits and writes are not cut
  // short); the frame loop looks at the flag, and a pipe is read with poll.
  // The handler is reset: a second signal ends the program.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int stop_signal() { return g_stop; }

}  // namespace camera_sim
