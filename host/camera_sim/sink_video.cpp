#include "sinks.h"
#include "video.h"

namespace camera_sim {

namespace {

// The encoder is opened on the first frame, for that frame's size; a frame
// of another size later is left out of the video.
class video_out : public sink {
 public:
  video_out(const std::string &file, double fps, const frame_source &src) : file_(file), fps_(fps), src_(src) {}
  bool wants_picture(size_t) const override { return true; }
  void on_frame(const frame_view &f) override {
    const canvas &c = *f.picture;
    if (!video_) {
      const double fps = fps_ > 0 ? fps_ : src_.fps() > 0 ? src_.fps() : 25;
      video_ = std::make_unique<video_writer>(file_, c.width, c.height, fps);
      width_ = c.width;
      height_ = c.height;
    }
    if (c.width == width_ && c.height == height_) video_->write(c.bgr.data());
  }
  void finish(const nlohmann::json &) override {
    if (video_) video_->finish();
  }

 private:
  std::string file_;
  double fps_;
  const frame_source &src_;
  std::unique_ptr<video_writer> video_;
  int width_ = 0, height_ = 0;
};

}  // namespace

std::unique_ptr<sink> video_sink(const std::string &file, double fps, const frame_source &src) {
  return std::make_unique<video_out>(file, fps, src);
}

}  // namespace camera_sim
