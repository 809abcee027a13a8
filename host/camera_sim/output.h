// Keeps the program's standard output for its JSON lines: the libraries
// print their log lines to stdout (as they must on the camera), so the
// process's file descriptor 1 is pointed at standard error (or a log file)
// and the records go to a duplicate of the original standard output, or to
// the --output file.
//
// Every write of the records is checked (a write interrupted by a signal is
// resumed); an --output file is written as host_output writes every output:
// a regular file replaced whole by finish(), a device, pipe or link written
// in place. Also here: the stop flag set by SIGINT and SIGTERM.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace host_output {
class output_file;
}

namespace camera_sim {

class record_output {
 public:
  record_output();
  ~record_output();
  record_output(const record_output &) = delete;
  record_output &operator=(const record_output &) = delete;
  // Moves file descriptor 1 to `log_file` (empty: standard error; appended
  // to). The records go to `output_file` (empty or "-": the original
  // standard output). False with a message in `error` when a file cannot be
  // opened.
  bool open(const std::string &output_file, const std::string &log_file, std::string &error);
  // The stream of the records; each record is written with one fflush.
  FILE *records() const { return records_; }
  const std::string &name() const { return name_; }
  // Why the last write failed ("No space left on device", …), or empty.
  const std::string &write_error() const { return write_error_; }
  // Closes the records (putting an --output file in place) and checks the
  // log's writes. False with a message naming what failed.
  bool finish(std::string &error);
  // Drops an --output file not finished: what was there before stays.
  void discard();

  struct sink;  // where the stream's bytes go

 private:
  FILE *records_ = nullptr;
  std::unique_ptr<sink> sink_;
  std::string name_ = "standard output";
  std::string log_name_;
  std::string write_error_;
};

// SIGINT and SIGTERM set the stop flag (a second one ends the program at
// once); SIGPIPE is ignored, so a reader that goes away is a write error.
void install_signal_handlers();
// The signal that asked the run to stop, or 0.
int stop_signal();

}  // namespace camera_sim
