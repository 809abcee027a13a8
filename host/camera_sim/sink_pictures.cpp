#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "sinks.h"

namespace camera_sim {

namespace {

// PNG compression takes longer than the analysis of a frame: the pictures
// are compressed and written on worker threads while the next frames are
// analysed. The queue is short (its canvases are reused), so memory stays
// bounded; the first failure is reported on a later frame or at the end.
class pictures : public sink {
 public:
  pictures(const std::string &dir, bool bmp) : dir_(dir), bmp_(bmp) {
    if (bmp_) return;  // BMP files need no compression: written at once
    // Half the cores (the analysis keeps the others busy), one to four.
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned n = cores >= 8 ? 4 : cores >= 4 ? cores / 2 : 1;
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
  }
  ~pictures() override { stop(); }
  bool wants_picture(size_t) const override { return true; }
  void on_frame(const frame_view &f) override {
    char file[64];
    std::snprintf(file, sizeof file, "frame_%05zu.%s", f.index, bmp_ ? "bmp" : "png");
    std::string path = (std::filesystem::path(dir_) / file).string();
    if (bmp_) {
      f.picture->write_bmp(path);
      return;
    }
    std::unique_lock<std::mutex> lock(m_);
    room_.wait(lock, [this] { return queue_.size() < kQueue || !error_.empty(); });
    if (!error_.empty()) throw std::runtime_error(error_);
    // The picture's pixels are taken, a spare buffer left in their place
    // (the run fills it whole with the next frame).
    job j;
    if (!spare_.empty()) {
      j.picture = std::move(spare_.back());
      spare_.pop_back();
    }
    std::swap(j.picture, *f.picture);
    j.path = std::move(path);
    queue_.push_back(std::move(j));
    work_.notify_one();
  }
  void finish(const nlohmann::json &) override {
    stop();
    if (!error_.empty()) throw std::runtime_error(error_);
  }

 private:
  struct job {
    canvas picture;
    std::string path;
  };
  static const size_t kQueue = 6;

  void work() {
    std::unique_lock<std::mutex> lock(m_);
    while (true) {
      work_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      job j = std::move(queue_.front());
      queue_.pop_front();
      const bool failed = !error_.empty();
      lock.unlock();
      std::string why;
      if (!failed) {  // after a failure the rest is dropped: the run fails
        try {
          j.picture.write_png(j.path);
        } catch (const std::exception &e) {
          why = e.what();
        }
      }
      lock.lock();
      if (!why.empty() && error_.empty()) error_ = why;
      spare_.push_back(std::move(j.picture));
      room_.notify_all();
    }
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(m_);
      closing_ = true;
    }
    work_.notify_all();
    for (auto &t : workers_) t.join();
    workers_.clear();
  }

  std::string dir_;
  bool bmp_;
  std::mutex m_;
  std::condition_variable work_, room_;
  std::deque<job> queue_;
  std::vector<canvas> spare_;
  std::string error_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

std::unique_ptr<sink> pictures_sink(const std::string &dir, bool bmp) {
  return std::make_unique<pictures>(dir, bmp);
}

}  // namespace camera_sim
