#include "image_io.h"
#include "report.h"
#include "sim_run.h"
#include "sinks.h"

namespace camera_sim {

namespace {

const size_t kThumbs = 12;

// Collects the report's data as frames go and writes the file at the end.
class report_out : public sink {
 public:
  report_out(const std::string &file, size_t total)
      : file_(file), step_(total > kThumbs ? (total + kThumbs - 1) / kThumbs : 1) {}
  bool wants_picture(size_t index) const override { return index % step_ == 0 && data_.thumbs.size() < kThumbs; }
  void on_frame(const frame_view &f) override {
    if (f.index == 0) {  // the background of the trajectories: the first frame as it is
      const canvas plain = canvas::from_frame(*f.frame);
      const picture p = shrink(plain.width, plain.height, plain.bgr.data(), 640);
      data_.background = encode_png(p.width, p.height, p.bgr.data());
      data_.width = plain.width;
      data_.height = plain.height;
    }
    // Pictures are drawn for any output that wants them (every frame for an
    // annotated video): the report keeps only its own few.
    if (f.picture && wants_picture(f.index)) {
      const picture p = shrink(f.picture->width, f.picture->height, f.picture->bgr.data(), 320);
      data_.thumbs.push_back(report_data::thumb{f.index, encode_png(p.width, p.height, p.bgr.data()), f.t});
    }
    for (const fp_result *r = f.results; r; r = r->next)
      data_.events.push_back(report_data::event{f.index, r->type == OBJ_FACE ? "face" : object_type_name(r->type),
                                                r->type == OBJ_FACE ? r->u.face.track_id : r->u.object.track_id});
    an_ = f.an;
    data_.last_t = f.t;
  }
  void finish(const nlohmann::json &summary) override {
    if (an_) write_report(file_, data_, *an_, summary);
  }

 private:
  std::string file_;
  size_t step_;
  const analytics *an_ = nullptr;  // set by the first frame
  report_data data_;
};

}  // namespace

std::unique_ptr<sink> report_sink(const std::string &file, size_t total) {
  return std::make_unique<report_out>(file, total);
}

}  // namespace camera_sim
