/*
 * Splits one standard output into two streams by juggling file descriptors: records get a private
 * stream, and descriptor 1 is redirected for the libraries. open must run once, before library
 * output, and the destructor closes the records.
 */
#include "output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace camera_sim {

bool record_output::open(const std::string &output_file, const std::string &log_file, std::string &error) {
  // Text still buffered would otherwise follow descriptor 1 to its new target.
  std::fflush(stdout);
  int rec = -1;
  if (output_file.empty() || output_file == "-") {
    // The duplicate is numbered 3 or higher, so it cannot take the place of a standard descriptor.
    rec = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  } else {
    rec = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    name_ = "'" + output_file + "'";
  }
  if (rec < 0) {
    error = "cannot open " + (output_file.empty() ? std::string("standard output") : "'" + output_file + "'") + ": " +
            std::strerror(errno);
    return false;
  }
  int log = STDERR_FILENO;
  if (!log_file.empty()) {
    log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
      error = "cannot open log file '" + log_file + "': " + std::strerror(errno);
      ::close(rec);
      return false;
    }
  }
  if (dup2(log, STDOUT_FILENO) < 0) {
    error = std::string("cannot redirect the libraries' output: ") + std::strerror(errno);
    ::close(rec);
    if (log != STDERR_FILENO) ::close(log);
    return false;
  }
  // Descriptor 1 now holds its own copy of the log.
  if (log != STDERR_FILENO) ::close(log);
  records_ = fdopen(rec, "w");
  if (!records_) {
    error = std::string("cannot open the record stream: ") + std::strerror(errno);
    ::close(rec);
    return false;
  }
  // Library lines now reach stderr or the log: line-buffered, so they stay in order with ours.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return true;
}

record_output::~record_output() {
  // Closing also flushes the last records.
  if (records_) std::fclose(records_);
}

}  // namespace camera_sim
