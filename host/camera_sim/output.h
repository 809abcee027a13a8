// Keeps the program's standard output for its JSON lines: the libraries
// print their log lines to stdout (as they must on the camera), so the
// process's file descriptor 1 is pointed at standard error (or a log file)
// and the records go to a duplicate of the original standard output.
#pragma once

#include <cstdio>
#include <string>

namespace camera_sim {

class record_output {
 public:
  // Moves file descriptor 1 to `log_file` (empty: standard error). The
  // records go to `output_file` (empty: the original standard output).
  // False with a message in `error` when a file cannot be opened.
  bool open(const std::string &output_file, const std::string &log_file, std::string &error);
  ~record_output();
  FILE *records() const { return records_; }
  const std::string &name() const { return name_; }

 private:
  FILE *records_ = nullptr;
  std::string name_ = "standard output";
};

}  // namespace camera_sim
