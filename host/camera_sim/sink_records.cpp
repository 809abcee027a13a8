/*
 * Writes each frame's record, then the summary, as one JSON line apiece; a failed write becomes an
 * exception whose reason travels in errno from write_json_line to failed(), so nothing may change
 * errno between them.
 */
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sinks.h"

namespace camera_sim {

bool write_json_line(FILE *out, const nlohmann::json &rec) {
  // Invalid UTF-8 is replaced, where the default handler would throw.
  const std::string line = rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  errno = 0;
  // Flushing each line lets a reader follow the run and makes a buffered write's failure show
  // here.
  const bool ok = std::fwrite(line.data(), 1, line.size(), out) == line.size() && std::fflush(out) == 0;
  if (!ok) {
    // Saved before clearerr, which may change errno; EIO stands in when no cause was set.
    const int e = errno ? errno : EIO;
    std::clearerr(out);
    errno = e;
  }
  return ok;
}

namespace {

class records : public sink {
 public:
  records(FILE *out, const std::string &name) : out_(out), name_(name) {}
  void on_frame(const frame_view &f) override {
    if (!write_json_line(out_, *f.record)) throw std::runtime_error(failed("the records"));
  }
  void finish(const nlohmann::json &summary) override {
    if (!write_json_line(out_, nlohmann::json{{"summary", summary}})) throw std::runtime_error(failed("the summary"));
  }

 private:
  // A record that cannot be written: why, and for a closed pipe who closed it.
  std::string failed(const char *what) const {
    const int e = errno ? errno : EIO;
    return std::string("cannot write ") + what + " to " + name_ + ": " + std::strerror(e) +
           (e == EPIPE ? " (the program reading the records closed its end; the run stops)" : "");
  }
  FILE *out_;
  std::string name_;
};

}  // namespace

std::unique_ptr<sink> records_sink(FILE *out, const std::string &name) {
  return std::make_unique<records>(out, name);
}

}  // namespace camera_sim
