#include "sim_run.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <memory>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics.h"
#include "annotate.h"
#include "draw.h"
#include "output.h"
#include "sinks.h"
#include "text.h"
#include "zelk_fp_detect.h"
#ifdef ZELK_HAVE_FACE_MASK
#include "zelk_face_mask.h"
#endif

namespace camera_sim {

namespace {

using nlohmann::json;

// Keeps the fraction as a pair, so readers of the records get the library's exact value and not a
// rounded one.
json ratio(const fp_ratio &r) { return json::array({r.numerator, r.denominator}); }

json rect(const fp_rect &r) { return json{{"x", ratio(r.x)}, {"y", ratio(r.y)}, {"w", ratio(r.w)}, {"h", ratio(r.h)}}; }

// Integer division drops the remainder: 1/3 of a 640 pixel width is 213. A zero denominator, as in
// an unset ratio, gives 0 instead of a division fault.
int px(const fp_ratio &r, int ref) { return r.denominator == 0 ? 0 : r.numerator * ref / r.denominator; }

// Width and height are scaled apart from x and y, so x + w can be one pixel short of the scaled
// right edge.
json box(const fp_rect &r, int width, int height) {
  return json{{"x", px(r.x, width)}, {"y", px(r.y, height)}, {"w", px(r.w, width)}, {"h", px(r.h, height)}};
}

// Stops at the first file that is absent and puts its path in `missing`, which stays untouched on
// success. An empty directory name means the current directory.
bool models_present(const std::string &dir, std::initializer_list<const char *> names, std::string &missing) {
  for (const char *n : names) {
    std::filesystem::path p = std::filesystem::path(dir.empty() ? "." : dir) / n;
    if (!std::filesystem::is_regular_file(p)) {
      missing = p.string();
      return false;
    }
  }
  return true;
}

// A raw network image (what model_import writes for its positional output
// and model_pack takes in) starts with these four bytes; a model file is a
// packed image and starts otherwise.
const char kNetworkImageMagic[4] = {'Z', 'N', 'E', 'T'};

// A model file that is a raw network image gets its own message: the
// library would only fail to start.
bool models_packed(const std::string &dir, std::initializer_list<const char *> names, FILE *err) {
  for (const char *n : names) {
    const std::string p = (std::filesystem::path(dir.empty() ? "." : dir) / n).string();
    char head[4] = {0};
    FILE *f = std::fopen(p.c_str(), "rb");
    const size_t got = f ? std::fread(head, 1, sizeof head, f) : 0;
    if (f) std::fclose(f);
    if (got == sizeof head && std::memcmp(head, kNetworkImageMagic, sizeof head) == 0) {
      std::fprintf(err,
                   "camera_sim: model file '%s' is a raw network image (model_import's positional output), not a "
                   "packed model: pack it with 'model_pack -n NAME %s PACKED.bin' and put PACKED.bin in its place, "
                   "or write the model with 'model_import ... --model %s'\n",
                   p.c_str(), p.c_str(), p.c_str());
      return false;
    }
  }
  return true;
}

const char *frame_type_name(uint32_t t) {
  switch (t) {
    case IMG_GRAY: return "grey";
    case IMG_YVU420SP: return "YVU420SP";
    case IMG_RGB888: return "RGB";
    case IMG_BGR888: return "BGR";
    default: return "unknown type";
  }
}

// What a refusal of the library's frame checks means for this frame.
std::string refusal(int code, const hisi_image &f) {
  char buf[320];
  if (code == FP_ERR_FRAME_SIZE) {
    const long w = f.width >> 3, h = f.height >> 3;
    std::snprintf(buf, sizeof buf,
                  "code %d: frame too large (%d x %d is still %ld x %ld after three halvings; the analysis image "
                  "takes at most 480 x 480 and 230,400 pixels, e.g. 3840 x 2160 frames)",
                  code, f.width, f.height, w, h);
  } else if (code == FP_ERR_PARAM) {
    std::snprintf(buf, sizeof buf,
                  "code %d: frame not usable (%s %d x %d, row stride %u: a side of 0 or less, an unknown type, a "
                  "plane without an address or a stride shorter than its row)",
                  code, frame_type_name(f.type), f.width, f.height, f.stride[0]);
  } else {
    std::snprintf(buf, sizeof buf, "code %d", code);
  }
  return buf;
}

}  // namespace

// With several bits set the order of the table decides, not the bit values: car and truck together
// give "car". Face stands last, so any other known type wins over it. No known bit gives "object".
std::string type_name(uint32_t bits) {
  static const struct { uint32_t bit; const char *name; } names[] = {
      {OBJ_PERSON, "person"}, {OBJ_BICYCLE, "bicycle"}, {OBJ_MOTORBIKE, "motorbike"},
      {OBJ_CAR, "car"},       {OBJ_BUS, "bus"},         {OBJ_TRUCK, "truck"},       {OBJ_FACE, "face"}};
  if (bits == OBJ_FACE) return "face";
  for (auto &n : names)
    if (bits & n.bit) return n.name;
  return "object";
}

namespace {

// The library started for the run, stopped on every way out, and one
// frame's analysis: its record, result list, track list and mask classes.
class session {
 public:
  session(const settings &s, const run_options &o, FILE *err) : s_(s), o_(o), err_(err) {}
  ~session() {
    release();
    if (channel_ >= 0) zelk_fp_detect_stop(channel_);
    if (fp_init_) zelk_fp_detect_uninit();
#ifdef ZELK_HAVE_FACE_MASK
    if (mask_handle_ >= 0) ZELK_FaceMask_Stop(mask_handle_);
    if (fm_init_) ZELK_FaceMask_UnInit();
#endif
  }

  // Checks the models and starts the libraries; an exit status.
  int start();
  // Analyses one frame into `v` (record, lists, mask classes) and counts
  // what it adds into `delta`; an exit status (a refused frame, a refused area).
  int analyse(const hisi_image &frame, const std::string &name, size_t index, frame_view &v, run_summary &delta);
  // Hands the lists of the last frame back to the library.
  void release() {
    if (tracks_) zelk_fp_detect_release_track_list(channel_, tracks_);
    if (results_) zelk_fp_detect_release_result_list(channel_, results_);
    tracks_ = nullptr;
    results_ = nullptr;
  }
  const settings &current() const { return s_; }
  analytics *an() const { return an_.get(); }
  const std::map<const fp_result *, int> &mask_of() const { return mask_of_; }

 private:
  int set_size(int width, int height);

  settings s_;
  const run_options &o_;
  FILE *err_;
  int channel_ = -1;
  bool fp_init_ = false;
#ifdef ZELK_HAVE_FACE_MASK
  int mask_handle_ = -1;
  bool fm_init_ = false;
#endif
  int width_ = 0, height_ = 0;
  std::unique_ptr<analytics> an_;
  fp_result *results_ = nullptr;
  fp_track *tracks_ = nullptr;
  std::map<const fp_result *, int> mask_of_;
  json record_;
  std::vector<const fp_result *> faces_;
};

int session::start() {
  std::string missing;
  if (!models_present(s_.model_dir, {"face_detect.bin", "obj_detect.bin"}, missing)) {
    std::fprintf(err_, "camera_sim: model file '%s' not found\n", missing.c_str());
    return EXIT_MODELS;
  }
#ifdef ZELK_HAVE_FACE_MASK
  const std::string mask_dir = o_.mask_model_dir.empty() ? s_.model_dir : o_.mask_model_dir;
  if (o_.classify_faces && !models_present(mask_dir, {"face_mask.bin"}, missing)) {
    std::fprintf(err_, "camera_sim: model file '%s' not found (or use --no-classify)\n", missing.c_str());
    return EXIT_MODELS;
  }
#endif
  if (!models_packed(s_.model_dir, {"face_detect.bin", "obj_detect.bin"}, err_)) return EXIT_MODELS;
#ifdef ZELK_HAVE_FACE_MASK
  if (o_.classify_faces && !models_packed(mask_dir, {"face_mask.bin"}, err_)) return EXIT_MODELS;
#endif
  if (!o_.annotate_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o_.annotate_dir, ec);
    if (ec) {
      std::fprintf(err_, "camera_sim: cannot create '%s': %s\n", o_.annotate_dir.c_str(), ec.message().c_str());
      return EXIT_OUTPUT;
    }
  }
  int ret = zelk_fp_detect_init(s_.model_dir.c_str());
  if (ret != FP_OK) {
    std::fprintf(err_, "camera_sim: zelk_fp_detect_init failed: %d\n", ret);
    return EXIT_LIBRARY;
  }
  fp_init_ = true;
  if ((ret = zelk_fp_detect_start(&channel_)) != FP_OK) {
    channel_ = -1;
    std::fprintf(err_, "camera_sim: zelk_fp_detect_start failed: %d (are the model files valid?)\n", ret);
    return ret == FP_ERR_RESOURCE ? EXIT_MODELS : EXIT_LIBRARY;
  }
#ifdef ZELK_HAVE_FACE_MASK
  if (o_.classify_faces) {
    if ((ret = ZELK_FaceMask_Init(mask_dir.c_str())) != FP_OK) {
      std::fprintf(err_, "camera_sim: ZELK_FaceMask_Init failed: %d (is face_mask.bin valid?)\n", ret);
      return EXIT_MODELS;
    }
    fm_init_ = true;
    if ((ret = ZELK_FaceMask_Start(&mask_handle_)) != FP_OK) {
      mask_handle_ = -1;
      std::fprintf(err_, "camera_sim: ZELK_FaceMask_Start failed: %d\n", ret);
      return EXIT_LIBRARY;
    }
  }
#endif
  return EXIT_OK;
}

// Areas and masks are set for the frame size: pixel settings need it.
int session::set_size(int width, int height) {
  width_ = width;
  height_ = height;
  if (!an_) {
    if (s_.areas.empty() && o_.default_area) {
      s_.areas.push_back(whole_picture_area(s_.coords, width, height));
      std::fprintf(err_,
                   "camera_sim: no area given: the whole picture is one area for every object type "
                   "(--no-default-area to turn this off)\n");
    }
    an_ = std::make_unique<analytics>(s_, width, height);
  }
  for (size_t i = 0; i < FP_MAX_AREAS && i < s_.areas.size(); ++i) {
    fp_rule r = to_rule(s_.areas[i], s_.coords, width, height);
    const int ret = zelk_fp_detect_set_object_detect(channel_, static_cast<int>(i), &r);
    if (ret != FP_OK) {
      std::fprintf(err_, "camera_sim: area %zu refused by the library: %d\n", i, ret);
      return EXIT_USAGE;
    }
  }
  for (size_t i = 0; i < s_.masks.size(); ++i) {
    fp_mask m = to_mask(s_.masks[i], s_.coords, width, height);
    const int ret = zelk_fp_detect_set_mask(channel_, static_cast<int>(i), &m);
    if (ret != FP_OK) {
      std::fprintf(err_, "camera_sim: mask %zu refused by the library: %d\n", i, ret);
      return EXIT_USAGE;
    }
  }
  return EXIT_OK;
}

int session::analyse(const hisi_image &frame, const std::string &name, size_t index, frame_view &v,
                     run_summary &delta) {
  release();
  if (frame.width != width_ || frame.height != height_)
    if (int st = set_size(frame.width, frame.height)) return st;
  const int width = width_, height = height_;
  record_ = json{{"frame", index}};
  // Microseconds: timestamps are whole ticks of the stream's clock, and 0.1 stays 0.1.
  record_["t"] = v.t >= 0 ? json(std::round(v.t * 1e6) / 1e6) : json(nullptr);
  record_["source"] = name;
  record_["width"] = frame.width;
  record_["height"] = frame.height;
  int ret = zelk_fp_detect_set_frame(channel_, frame);
  record_["status"] = ret;
  if (ret == FP_ERR_FRAME_SIZE || ret == FP_ERR_PARAM) {
    std::fprintf(err_, "%scamera_sim: frame '%s' refused by the library: %s\n", isatty(fileno(err_)) ? "\n" : "",
                 name.c_str(), refusal(ret, frame).c_str());
    return EXIT_INPUT;
  }
  int nres = 0, ntrk = 0;
  zelk_fp_detect_get_result_list(channel_, &results_, &nres);
  json events = json::array();
  faces_.clear();
  mask_of_.clear();
  for (const fp_result *r = results_; r; r = r->next) {
    json e{{"type", r->type}, {"rect", rect(r->rect)}, {"box", box(r->rect, width, height)}};
    if (r->type == OBJ_FACE) {
      json lms = json::array(), lpx = json::array();
      const int x0 = px(r->rect.x, width), y0 = px(r->rect.y, height);
      for (auto &lm : r->u.face.landmarks) {
        lms.push_back(json::array({ratio(lm.x), ratio(lm.y)}));
        // Offsets from the box's top-left corner, in frame pixels.
        lpx.push_back(json::array({x0 + px(lm.x, width), y0 + px(lm.y, height)}));
      }
      e["kind"] = "face";
      e["type_name"] = "face";
      e["landmarks"] = lms;
      e["landmarks_px"] = lpx;
      e["score"] = r->u.face.score;
      e["track_id"] = r->u.face.track_id;
      faces_.push_back(r);
    } else {
      e["kind"] = "object";
      e["type_name"] = object_type_name(r->type);
      e["class_bits"] = r->u.object.class_bits;
      e["score"] = r->u.object.score;
      e["track_id"] = r->u.object.track_id;
    }
    delta.events[r->type == OBJ_FACE ? "face" : object_type_name(r->type)]++;
    events.push_back(e);
  }
#ifdef ZELK_HAVE_FACE_MASK
  if (mask_handle_ >= 0 && !faces_.empty()) {
    std::vector<mask_face> in(faces_.size());
    std::vector<int> classes(faces_.size(), -1);
    std::memset(in.data(), 0, in.size() * sizeof(mask_face));
    for (size_t i = 0; i < faces_.size(); ++i) {
      in[i].rect = faces_[i]->rect;
      std::memcpy(in[i].landmarks, faces_[i]->u.face.landmarks, sizeof in[i].landmarks);
    }
    ret = ZELK_FaceMask_Predict(mask_handle_, &frame, in.data(), static_cast<int>(in.size()), classes.data(),
                                static_cast<int>(classes.size()));
    size_t k = 0;
    for (auto &e : events)
      if (e["kind"] == "face") {
        if (ret == FP_OK) {
          e["mask_class"] = classes[k];
          e["mask_class_name"] = mask_class_name(o_.mask_class_names, classes[k]);
          delta.mask_classes[classes[k]]++;
          mask_of_[faces_[k]] = classes[k];
        } else {
          e["mask_class"] = nullptr;
          e["mask_class_name"] = nullptr;
        }
        ++k;
      }
    if (ret != FP_OK) record_["mask_status"] = ret;
  }
#endif
  record_["events"] = events;

  zelk_fp_detect_get_track_list(channel_, &tracks_, &ntrk);
  json jt = json::array();
  for (const fp_track *t = tracks_; t; t = t->next) {
    json pts = json::array();
    for (int i = 0; i < t->point_count && i < FP_TRACK_POINTS; ++i) pts.push_back(rect(t->points[i]));
    json j{{"id", t->track_id}, {"type", t->type}, {"type_name", object_type_name(t->type)},
           {"count", t->point_count}, {"points", pts}};
    if (t->point_count > 0) j["box"] = box(t->points[std::min(t->point_count, FP_TRACK_POINTS) - 1], width, height);
    jt.push_back(j);
    delta.track_ids.insert(t->track_id);
  }
  record_["tracks"] = jt;
  json a = an_->frame(index, tracks_);
  for (const fp_result *r = results_; r; r = r->next) {
    auto m = mask_of_.find(r);
    an_->event(r->type == OBJ_FACE ? r->u.face.track_id : r->u.object.track_id, m == mask_of_.end() ? -1 : m->second);
  }
  record_["analytics"] = a;

  v.index = index;
  v.frame = &frame;
  v.name = &name;
  v.results = results_;
  v.tracks = tracks_;
  v.mask_of = &mask_of_;
  v.record = &record_;
  v.an = an_.get();
  return EXIT_OK;
}

const char *signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "signal"; }

// The summary record's content.
json summary_record(const run_summary &summary, const run_options &o, double fps, int stopped, analytics *an) {
  json sum{{"frames", summary.frames}, {"fps", fps > 0 ? json(fps) : json(nullptr)}};
  json ev = json::object();
  for (auto &e : summary.events) ev[e.first] = e.second;
  sum["events"] = ev;
  sum["track_count"] = summary.track_ids.size();
  json mc = json::object();
  for (auto &m : summary.mask_classes) mc[mask_class_name(o.mask_class_names, m.first)] = m.second;
  sum["mask_classes"] = mc;
  if (stopped) sum["stopped_by"] = signal_name(stopped);
  if (an) {
    an->finish();
    json a = an->summary(fps);
    sum["lines"] = a["lines"];
    sum["areas"] = a["areas"];
    sum["tracks"] = a["tracks"];
  } else {
    sum["lines"] = sum["areas"] = sum["tracks"] = json::array();
  }
  return sum;
}

}  // namespace

// Removes the face bit when other bits are set, so person and face together read "person". With
// the face bit alone nothing would be left, so the original bits are used and give "face".
std::string object_type_name(uint32_t bits) {
  const uint32_t obj = bits & ~static_cast<uint32_t>(OBJ_FACE);
  return type_name(obj ? obj : bits);
}

std::string mask_class_name(const std::vector<std::string> &names, int c) {
  if (c >= 0 && static_cast<size_t>(c) < names.size()) return names[c];
  return "class " + std::to_string(c);
}

int run(const settings &given, frame_source &src, const run_options &o, FILE *out, FILE *err, run_summary &summary) {
  // The pictures' text needs the annotation font: without it a run that
  // draws pictures fails before its first frame.
  if (!o.annotate_video.empty() || !o.report.empty() || !o.annotate_dir.empty()) {
    std::string why;
    if (!annotation_font(why)) {
      std::fprintf(err, "camera_sim: annotated pictures: %s\n", why.c_str());
      return EXIT_OUTPUT;
    }
  }
  session lib(given, o, err);
  if (int st = lib.start()) return st;
  const bool tty = isatty(fileno(err));
  // Records last but the progress line: a frame's record is written once
  // its pictures are handed on, and the summary after every other output.
  // The pictures come after the video and the report: they take the pixels.
  std::vector<std::unique_ptr<sink>> sinks;
  if (!o.mqtt.empty()) {
    try {
      sinks.push_back(broker_sink(parse_broker_url(o.mqtt), broker_options{o.mqtt_queue, o.mqtt_wait}, err));
    } catch (const std::invalid_argument &e) {
      std::fprintf(err, "camera_sim: %s\n", e.what());
      return EXIT_USAGE;
    }
  }
  if (!o.annotate_video.empty()) sinks.push_back(video_sink(o.annotate_video, o.fps, src));
  if (!o.report.empty()) sinks.push_back(report_sink(o.report));
  if (!o.annotate_dir.empty()) sinks.push_back(pictures_sink(o.annotate_dir, o.annotate_bmp));
  sinks.push_back(records_sink(out, o.output_name));
  sinks.push_back(progress_sink(err, src.count()));
  auto output_failed = [&](const std::string &what) {
    std::fprintf(err, "%scamera_sim: %s\n", tty ? "\n" : "", what.c_str());
    return EXIT_OUTPUT;
  };

  hisi_image frame;
  std::string name;
  canvas picture;  // reused: its buffer is kept from frame to frame
  try {
    for (size_t index = 0; !stop_signal() && src.next(frame, name); ++index) {
      frame_view v;
      v.t = frame_time(src, index, o.fps);
      run_summary delta;  // what this frame adds, counted once its record is written
      if (int st = lib.analyse(frame, name, index, v, delta)) return st;
      // Drawn once, and only when some output takes this frame's picture.
      if (std::any_of(sinks.begin(), sinks.end(), [&](const std::unique_ptr<sink> &s) { return s->wants_picture_of(v); })) {
        picture.load(frame);
        annotate_frame(picture, lib.current(), *lib.an(), v.results, v.tracks, lib.mask_of(), o.mask_class_names);
        v.picture = &picture;
      }
      try {
        for (auto &s : sinks) s->on_frame(v);
      } catch (const std::runtime_error &e) {
        return output_failed(e.what());
      }
      lib.release();
      summary.add(delta);
    }
  } catch (const std::exception &e) {
    std::fprintf(err, "%scamera_sim: %s\n", tty ? "\n" : "", e.what());
    return EXIT_INPUT;
  }
  const int stopped = stop_signal();
  const double fps = o.fps > 0 ? o.fps : src.fps();  // a list of files knows its rate once a video is open
  json sum = summary_record(summary, o, fps, stopped, lib.an());
  try {
    sinks.back()->finish(sum);  // the progress line ends
    if (stopped)
      std::fprintf(err, "camera_sim: stopped by %s after %zu frames: finishing the outputs\n", signal_name(stopped),
                   summary.frames);
    for (auto &s : sinks) s->settle(sum);  // the broker's last messages, and its counts
    for (size_t i = 0; i + 2 < sinks.size(); ++i) sinks[i]->finish(sum);  // the pictures, video and report
    // The libraries' lines so far: a log that could not take them fails the
    // run before its summary.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
      return output_failed("cannot write the libraries' log lines to " + o.log_name);
    sinks[sinks.size() - 2]->finish(sum);  // the summary record
  } catch (const std::exception &e) {
    return output_failed(e.what());
  }
  return stopped ? 128 + stopped : EXIT_OK;
}

}  // namespace camera_sim
