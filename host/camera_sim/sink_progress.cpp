/*
 * Shows on `err` how many frames are done, rewriting one line on a terminal and printing
 * occasional lines elsewhere, with the average speed since construction.
 */
#include <chrono>
#include <unistd.h>

#include "sinks.h"

namespace camera_sim {

namespace {

class progress : public sink {
 public:
  progress(FILE *err, size_t total)
      : err_(err), total_(total), tty_(isatty(fileno(err)) != 0), start_(std::chrono::steady_clock::now()) {}
  void on_frame(const frame_view &) override {
    ++done_;
    // Off a terminal a line comes every 25 frames and at the total: 60 frames give 25, 50 and 60.
    // With total 0 only the multiples of 25 print.
    if (!tty_ && done_ % 25 != 0 && done_ != total_) return;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = s > 0 ? done_ / s : 0;
    char speed[96] = "";
    // Needing total_ above done_ keeps the unsigned subtraction from wrapping; 50 of 200 frames in
    // 10 s give 5.0 frames/s, 30 s left.
    if (rate > 0 && total_ > done_)
      std::snprintf(speed, sizeof speed, ", %.1f frames/s, %.0f s left", rate, (total_ - done_) / rate);
    else if (rate > 0)
      std::snprintf(speed, sizeof speed, ", %.1f frames/s", rate);
    // A pipe or some videos give no frame count up front: progress counts frames only.
    if (tty_ && total_)
      std::fprintf(err_, "\rframe %zu/%zu%s\033[K", done_, total_, speed);
    else if (tty_)
      std::fprintf(err_, "\rframe %zu%s\033[K", done_, speed);
    else if (total_)
      std::fprintf(err_, "progress: %zu/%zu frames%s\n", done_, total_, speed);
    else
      std::fprintf(err_, "progress: %zu frames%s\n", done_, speed);
  }
  void finish(const nlohmann::json &) override {
    // Ends the line that \r kept rewriting.
    if (tty_ && done_) std::fprintf(err_, "\n");
  }

 private:
  FILE *err_;
  size_t total_, done_ = 0;
  bool tty_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::unique_ptr<sink> progress_sink(FILE *err, size_t total) { return std::make_unique<progress>(err, total); }

}  // namespace camera_sim
