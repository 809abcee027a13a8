// Output files of the host programs.
//
// Where the path names a regular file or nothing yet, the bytes go to a new
// file beside it that replaces it only once everything is written, so a
// failure leaves the old file (or none) and never half a file. Anything else
// the path may name (a device such as /dev/stdout or /dev/full, a named pipe,
// a symbolic link) is written in place, since replacing it would turn it into
// a plain file: there every write is checked and a failure is reported.
#ifndef ZELK_HOST_OUTPUT_FILE_H
#define ZELK_HOST_OUTPUT_FILE_H

#include <stddef.h>

#include <string>

namespace host_output {

class output_file {
 public:
  output_file() = default;
  output_file(const output_file &) = delete;
  output_file &operator=(const output_file &) = delete;
  // An output not committed is discarded.
  ~output_file() { discard(); }

  // Starts writing `path`. False with a message (naming the path) in `error`.
  bool open(const std::string &path, std::string &error);
  // Appends `size` bytes; false with a message once a write has failed.
  bool write(const void *data, size_t size, std::string &error);
  // Finishes the file: closes it (after fsync when `sync`) and puts it in
  // place. False with a message when any of it failed; nothing is left then
  // but what was there before (in place: what was written).
  bool commit(std::string &error, bool sync = false);
  // Drops an uncommitted output: the new file beside the path is removed.
  void discard();

  // True when the path is written in place (not a regular file).
  bool in_place() const { return in_place_; }

 private:
  bool fail(const char *what, int err, std::string &error);

  int fd_ = -1;
  bool in_place_ = false;
  std::string path_;
  std::string temp_;
};

// The whole of a file in one call.
bool write_file(const std::string &path, const void *data, size_t size, std::string &error, bool sync = false);

// Checks, before any work is done, that `path` can be written: its folder
// exists and may be written (for a regular or missing file), or the path
// itself may be written (a device, pipe or link); not a folder. Creates and
// changes nothing. False with a message naming the path.
bool check_writable(const std::string &path, std::string &error);

}  // namespace host_output

#endif
