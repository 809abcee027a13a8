#include <algorithm>
#include <cmath>
#include <set>

#include "image_io.h"
#include "report.h"
#include "sim_run.h"
#include "sinks.h"

namespace camera_sim {

namespace {

// Thumbnails: at most kThumbs, first of frames with a crossing, an area
// entry or exit, spread evenly over them; the room they leave goes to
// frames with only face or object events, spread evenly over those.
const size_t kThumbs = 12;
const int kThumbWidth = 320;
// Snapshots are shrunk to fit kSnapWidth × kSnapHeight.
const int kSnapWidth = 96, kSnapHeight = 128;

// Keeps every stride-th candidate; whoever keeps them doubles the stride
// (dropping every other one kept) when they are too many: what stays is
// spread evenly over all candidates seen, without knowing their number up
// front.
struct even_pick {
  size_t stride = 1, seen = 0;
  bool next_taken() const { return seen % stride == 0; }
};

double px_of(const fp_ratio &r, int ref) { return r.denominator == 0 ? 0 : double(r.numerator) * ref / r.denominator; }

// Collects the report's data as frames go and writes the file at the end.
class report_out : public sink {
 public:
  explicit report_out(const std::string &file) : file_(file) {}

  bool wants_picture_of(const frame_view &f) const override { return takes(kind_of(f)); }

  void on_frame(const frame_view &f) override {
    plain_loaded_ = false;
    if (f.index == 0) {  // the background of the trajectories: the first frame as it is
      load_plain(f);
      const picture p = shrink(plain_.width, plain_.height, plain_.bgr.data(), 640);
      data_.background = encode_jpeg(p.width, p.height, p.bgr.data(), 75);
      data_.width = plain_.width;
      data_.height = plain_.height;
      data_.first_t = f.t;
    }
    if (f.t < 0) data_.times_known = false;
    data_.last_t = f.t;
    data_.frames = f.index + 1;

    for (const fp_track *t = f.tracks; t; t = t->next) {
      report_data::track &tr = track_of(t->track_id, f);
      tr.type = object_type_name(type_bits_[t->track_id] |= t->type);
      if (t->point_count > 0) snapshot(tr, t->points[std::min(t->point_count, FP_TRACK_POINTS) - 1], f);
    }
    for (const fp_result *r = f.results; r; r = r->next) {
      const bool face = r->type == OBJ_FACE;
      report_data::track &tr = track_of(face ? r->u.face.track_id : r->u.object.track_id, f);
      if (tr.type.empty()) tr.type = face ? "face" : object_type_name(r->type);
      ++tr.events;
      if (!tr.event_runs.empty() && tr.event_runs.back().last + 1 >= f.index) {
        tr.event_runs.back().last = f.index;
        tr.event_runs.back().last_t = f.t;
      } else {
        tr.event_runs.push_back(report_data::track::run{f.index, f.index, f.t, f.t});
      }
    }
    std::string why = moments(f);

    // Pictures are drawn for any output that wants them (every frame for an
    // annotated video): the report keeps only its own few.
    const int k = kind_of(f);
    if (k >= 0) {
      even_pick &pick = picks_[k];
      if (takes(k) && f.picture) {
        if (k == 1) {
          std::set<int> ids;
          for (const fp_result *r = f.results; r; r = r->next)
            ids.insert(r->type == OBJ_FACE ? r->u.face.track_id : r->u.object.track_id);
          for (int id : ids) why += (why.empty() ? "events of #" : ", #") + std::to_string(id);
        }
        const picture p = shrink(f.picture->width, f.picture->height, f.picture->bgr.data(), kThumbWidth);
        kept_.push_back(kept{f.index, k, pick.seen});
        data_.thumbs.push_back(report_data::thumb{f.index, encode_jpeg(p.width, p.height, p.bgr.data(), 80), f.t, why});
        ++pick.seen;
        thin();
      } else {
        ++pick.seen;
      }
    }
    an_ = f.an;
  }

  void finish(const nlohmann::json &summary) override {
    if (an_) write_report(file_, data_, *an_, summary);
  }

 private:
  struct kept {
    size_t frame;
    int kind;
    size_t ordinal;  // among the candidates of its kind
  };

  // 0: a frame where a track crosses a line, enters or leaves an area;
  // 1: one with face or object events only; −1: neither.
  static int kind_of(const frame_view &f) {
    if (f.record) {
      auto a = f.record->find("analytics");
      if (a != f.record->end())
        for (const char *k : {"crossings", "entries", "exits"}) {
          auto l = a->find(k);
          if (l != a->end() && !l->empty()) return 0;
        }
    }
    return f.results ? 1 : -1;
  }

  size_t kept_of(int kind) const {
    return static_cast<size_t>(std::count_if(kept_.begin(), kept_.end(), [&](const kept &k) { return k.kind == kind; }));
  }
  // Whether the next candidate of this kind is kept.
  bool takes(int kind) const {
    if (kind < 0 || !picks_[kind].next_taken()) return false;
    return kind == 0 || kept_of(0) < kThumbs;
  }
  // Drops thumbnails of `kind`: every other one (the stride doubles), or
  // all of them.
  void drop(int kind, bool all) {
    even_pick &pick = picks_[kind];
    if (!all) pick.stride *= 2;
    for (size_t i = kept_.size(); i-- > 0;)
      if (kept_[i].kind == kind && (all || kept_[i].ordinal % pick.stride != 0)) {
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        data_.thumbs.erase(data_.thumbs.begin() + static_cast<std::ptrdiff_t>(i));
      }
  }
  // Back within kThumbs after one is kept: the frames with only events give
  // way first (every other one, or all when the others fill the room).
  void thin() {
    while (kept_.size() > kThumbs) {
      const size_t moments = kept_of(0);
      if (moments < kept_.size())
        drop(1, moments >= kThumbs);
      else
        drop(0, false);
    }
  }

  report_data::track &track_of(int id, const frame_view &f) {
    auto it = data_.tracks.find(id);
    if (it == data_.tracks.end()) {
      it = data_.tracks.emplace(id, report_data::track{}).first;
      it->second.id = id;
      it->second.first = f.index;
      it->second.first_t = f.t;
    }
    it->second.last = f.index;
    it->second.last_t = f.t;
    return it->second;
  }

  void load_plain(const frame_view &f) {
    if (plain_loaded_) return;
    plain_.load(*f.frame);
    plain_loaded_ = true;
  }

  // Keeps the crop of box `b` when it is the track's largest so far.
  void snapshot(report_data::track &tr, const fp_rect &b, const frame_view &f) {
    const int fw = f.frame->width, fh = f.frame->height;
    const int x0 = std::max(0, static_cast<int>(std::floor(px_of(b.x, fw))));
    const int y0 = std::max(0, static_cast<int>(std::floor(px_of(b.y, fh))));
    const int x1 = std::min(fw, static_cast<int>(std::ceil(px_of(b.x, fw) + px_of(b.w, fw))));
    const int y1 = std::min(fh, static_cast<int>(std::ceil(px_of(b.y, fh) + px_of(b.h, fh))));
    if (x1 <= x0 || y1 <= y0) return;
    const double area = double(x1 - x0) * (y1 - y0);
    if (area <= tr.snap_area) return;
    load_plain(f);
    if (plain_.width != fw || plain_.height != fh) return;
    const int w = x1 - x0, h = y1 - y0;
    crop_.resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
      std::copy_n(plain_.bgr.data() + (static_cast<size_t>(y0 + y) * plain_.width + x0) * 3, static_cast<size_t>(w) * 3,
                  crop_.data() + static_cast<size_t>(y) * w * 3);
    const picture p = shrink(w, h, crop_.data(), std::max(1, std::min(kSnapWidth, w * kSnapHeight / h)));
    tr.snapshot = encode_jpeg(p.width, p.height, p.bgr.data(), 80);
    tr.snap_w = p.width;
    tr.snap_h = p.height;
    tr.snap_area = area;
    tr.snap_frame = f.index;
    tr.snap_t = f.t;
  }

  // The frame's crossings, entries and exits as moments; returns them in words.
  std::string moments(const frame_view &f) {
    std::string why;
    if (!f.record) return why;
    auto a = f.record->find("analytics");
    if (a == f.record->end()) return why;
    static const std::pair<const char *, const char *> lists[] = {
        {"crossings", "crossing"}, {"entries", "entry"}, {"exits", "exit"}};
    for (auto &l : lists) {
      auto it = a->find(l.first);
      if (it == a->end()) continue;
      for (auto &m : *it) {
        const int id = m.value("track_id", -1);
        const bool crossing = m.contains("line");
        const std::string place = m.value(crossing ? "line" : "area", std::string());
        const std::string detail = crossing ? m.value("direction", std::string()) : std::string();
        auto tr = data_.tracks.find(id);
        std::string type = crossing ? m.value("type", std::string()) : std::string();
        if (type.empty() && tr != data_.tracks.end()) type = tr->second.type;
        data_.moments.push_back(report_data::moment{f.index, f.t, l.second, id, type, place, detail});
        why += (why.empty() ? "" : ", ") + std::string(l.second) + " " + place + " #" + std::to_string(id) +
               (detail.empty() ? "" : " " + detail);
      }
    }
    return why;
  }

  std::string file_;
  even_pick picks_[2];
  std::vector<kept> kept_;  // beside data_.thumbs, one for one
  std::map<int, uint32_t> type_bits_;  // track → type bits seen
  canvas plain_;                       // the frame as it is, loaded when a snapshot or the background needs it
  bool plain_loaded_ = false;
  std::vector<uint8_t> crop_;
  const analytics *an_ = nullptr;  // set by the first frame
  report_data data_;
};

}  // namespace

std::unique_ptr<sink> report_sink(const std::string &file) {
  return std::make_unique<report_out>(file);
}

}  // namespace camera_sim
