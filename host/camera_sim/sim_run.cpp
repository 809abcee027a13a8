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
#include "image_io.h"
#include "output.h"
#include "report.h"
#include "video.h"
#include "zelk_fp_detect.h"
#ifdef ZELK_HAVE_FACE_MASK
#include "zelk_face_mask.h"
#endif

namespace camera_sim {

namespace {

using nlohmann::json;

json ratio(const fp_ratio &r) { return json::array({r.numerator, r.denominator}); }

json rect(const fp_rect &r) { return json{{"x", ratio(r.x)}, {"y", ratio(r.y)}, {"w", ratio(r.w)}, {"h", ratio(r.h)}}; }

int px(const fp_ratio &r, int ref) { return r.denominator == 0 ? 0 : r.numerator * ref / r.denominator; }

// A point of a polygon or line: ratio 1 is the last column or row, not one past it.
int px_point(const fp_ratio &r, int ref) {
  const int v = px(r, ref);
  return v < 0 ? 0 : v >= ref ? ref - 1 : v;
}

json box(const fp_rect &r, int width, int height) {
  return json{{"x", px(r.x, width)}, {"y", px(r.y, height)}, {"w", px(r.w, width)}, {"h", px(r.h, height)}};
}

const uint32_t kAreaColour = 0xFFFF00, kMaskColour = 0xFF00FF, kLineColour = 0x00FFFF;

std::string object_type_name(uint32_t bits) {
  const uint32_t obj = bits & ~static_cast<uint32_t>(OBJ_FACE);
  return type_name(obj ? obj : bits);
}

// Keeps the library started for the run and stops it on every way out.
struct library_session {
  int channel = -1;
  bool fp_init = false;
#ifdef ZELK_HAVE_FACE_MASK
  int mask_handle = -1;
  bool fm_init = false;
#endif
  ~library_session() {
    if (channel >= 0) zelk_fp_detect_stop(channel);
    if (fp_init) zelk_fp_detect_uninit();
#ifdef ZELK_HAVE_FACE_MASK
    if (mask_handle >= 0) ZELK_FaceMask_Stop(mask_handle);
    if (fm_init) ZELK_FaceMask_UnInit();
#endif
  }
};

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

// One line of JSON on the output; false (with errno) when it cannot be written.
bool write_record(FILE *out, const json &rec) {
  const std::string line = rec.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  errno = 0;
  const bool ok = std::fwrite(line.data(), 1, line.size(), out) == line.size() && std::fflush(out) == 0;
  if (!ok) {
    const int e = errno ? errno : EIO;
    std::clearerr(out);
    errno = e;
  }
  return ok;
}

std::string mask_class_name(const run_options &o, int c) {
  if (c >= 0 && static_cast<size_t>(c) < o.mask_class_names.size()) return o.mask_class_names[c];
  return "class " + std::to_string(c);
}

// Draws the frame's areas, lines, masks, tracks, event boxes with their labels and a legend.
void annotate(canvas &c, const settings &s, const analytics &an, const fp_result *results, const fp_track *tracks,
              const std::map<const fp_result *, int> &mask_of, const run_options &o) {
  const int width = c.width, height = c.height;
  const int scale = canvas::font_scale(width, height), thick = scale + 1;
  for (size_t i = 0; i < s.areas.size(); ++i) {
    fp_rule r = to_rule(s.areas[i], s.coords, width, height);
    std::vector<std::pair<int, int>> pts;
    for (int k = 0; k < r.point_count; ++k)
      pts.emplace_back(px_point(r.points[k].x, width), px_point(r.points[k].y, height));
    c.polygon(pts, kAreaColour, scale);
  }
  for (size_t i = 0; i < s.masks.size(); ++i) {
    fp_rule r;  // the mask's vertices as the user gave them, in picture coordinates
    area_setting a;
    a.points = s.masks[i].points;
    r = to_rule(a, s.coords, width, height);
    std::vector<std::pair<int, int>> pts;
    for (int k = 0; k < r.point_count; ++k)
      pts.emplace_back(px_point(r.points[k].x, width), px_point(r.points[k].y, height));
    c.polygon(pts, kMaskColour, scale);
  }
  for (auto &l : an.lines()) {
    auto clampi = [](double v, int ref) { int i = static_cast<int>(std::lround(v)); return i < 0 ? 0 : i >= ref ? ref - 1 : i; };
    c.line(clampi(l.ax, width), clampi(l.ay, height), clampi(l.bx, width), clampi(l.by, height), kLineColour, thick);
    c.label(clampi(l.ax, width), clampi(l.ay, height), l.name, kLineColour, scale);
  }
  for (const fp_track *t = tracks; t; t = t->next) {
    const uint32_t col = track_colour(t->track_id);
    if (t->point_count > 0) {  // every track, reported or not: a thin box
      const fp_rect &last = t->points[std::min(t->point_count, FP_TRACK_POINTS) - 1];
      c.rect(px(last.x, width), px(last.y, height), px(last.w, width), px(last.h, height), col, 1);
    }
    for (int i = 1; i < t->point_count && i < FP_TRACK_POINTS; ++i) {
      const fp_rect &a = t->points[i - 1], &b = t->points[i];
      c.line(px(a.x, width) + px(a.w, width) / 2, px(a.y, height) + px(a.h, height) - 1,
             px(b.x, width) + px(b.w, width) / 2, px(b.y, height) + px(b.h, height) - 1, col, scale);
    }
  }
  for (const fp_result *r = results; r; r = r->next) {
    const bool face = r->type == OBJ_FACE;
    const int id = face ? r->u.face.track_id : r->u.object.track_id;
    const uint32_t col = face ? 0xFFFFFF : track_colour(id);
    const int x = px(r->rect.x, width), y = px(r->rect.y, height);
    c.outlined_rect(x, y, px(r->rect.w, width), px(r->rect.h, height), col, thick);
    const unsigned score = face ? r->u.face.score : r->u.object.score;
    std::string label = "#" + std::to_string(id) + " " + (face ? std::string("face") : object_type_name(r->type)) +
                        " " + std::to_string((score + 5) / 10) + "%";
    auto m = mask_of.find(r);
    if (m != mask_of.end()) label += " " + mask_class_name(o, m->second);
    const int h = canvas::text_height(scale) + 2 * (scale + 1);
    c.label(x, y - h >= 0 ? y - h : y + px(r->rect.h, height), label, col, scale);
  }
  // Legend: what each colour stands for, top right.
  std::vector<std::pair<std::string, uint32_t>> keys;
  if (!s.areas.empty()) keys.emplace_back("area", kAreaColour);
  if (!s.masks.empty()) keys.emplace_back("mask", kMaskColour);
  if (!an.lines().empty()) keys.emplace_back("line", kLineColour);
  keys.emplace_back("face", 0xFFFFFF);
  keys.emplace_back("track: #id type score", track_colour(1));
  int w = 0;
  for (auto &k : keys) w = std::max(w, canvas::text_width(k.first, scale));
  if (4 * (w + 4 * scale + 6) > 3 * width) return;  // a picture this small keeps its pixels
  int y = 2;
  const int x = width - w - 4 * scale - 6;
  for (auto &k : keys) y += c.label(x, y, k.first, k.second, scale) + 1;
}

}  // namespace

int run(const settings &given, frame_source &src, const run_options &o, FILE *out, FILE *err, run_summary &summary) {
  std::string missing;
  if (!models_present(given.model_dir, {"face_detect.bin", "obj_detect.bin"}, missing)) {
    std::fprintf(err, "camera_sim: model file '%s' not found\n", missing.c_str());
    return EXIT_MODELS;
  }
#ifdef ZELK_HAVE_FACE_MASK
  const std::string mask_dir = o.mask_model_dir.empty() ? given.model_dir : o.mask_model_dir;
  if (o.classify_faces && !models_present(mask_dir, {"face_mask.bin"}, missing)) {
    std::fprintf(err, "camera_sim: model file '%s' not found (or use --no-classify)\n", missing.c_str());
    return EXIT_MODELS;
  }
#endif
  if (!models_packed(given.model_dir, {"face_detect.bin", "obj_detect.bin"}, err)) return EXIT_MODELS;
#ifdef ZELK_HAVE_FACE_MASK
  if (o.classify_faces && !models_packed(mask_dir, {"face_mask.bin"}, err)) return EXIT_MODELS;
#endif
  if (!o.annotate_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.annotate_dir, ec);
    if (ec) {
      std::fprintf(err, "camera_sim: cannot create '%s': %s\n", o.annotate_dir.c_str(), ec.message().c_str());
      return EXIT_OUTPUT;
    }
  }

  library_session lib;
  int ret = zelk_fp_detect_init(given.model_dir.c_str());
  if (ret != FP_OK) {
    std::fprintf(err, "camera_sim: zelk_fp_detect_init failed: %d\n", ret);
    return EXIT_LIBRARY;
  }
  lib.fp_init = true;
  if ((ret = zelk_fp_detect_start(&lib.channel)) != FP_OK) {
    lib.channel = -1;
    std::fprintf(err, "camera_sim: zelk_fp_detect_start failed: %d (are the model files valid?)\n", ret);
    return ret == FP_ERR_RESOURCE ? EXIT_MODELS : EXIT_LIBRARY;
  }
#ifdef ZELK_HAVE_FACE_MASK
  if (o.classify_faces) {
    if ((ret = ZELK_FaceMask_Init(mask_dir.c_str())) != FP_OK) {
      std::fprintf(err, "camera_sim: ZELK_FaceMask_Init failed: %d (is face_mask.bin valid?)\n", ret);
      return EXIT_MODELS;
    }
    lib.fm_init = true;
    if ((ret = ZELK_FaceMask_Start(&lib.mask_handle)) != FP_OK) {
      lib.mask_handle = -1;
      std::fprintf(err, "camera_sim: ZELK_FaceMask_Start failed: %d\n", ret);
      return EXIT_LIBRARY;
    }
  }
#endif

  settings s = given;
  const bool tty = isatty(fileno(err));
  const size_t total = src.count();
  int width = 0, height = 0;
  std::unique_ptr<analytics> an;
  std::unique_ptr<video_writer> video;
  report_data rep;
  const bool every_canvas = !o.annotate_dir.empty() || !o.annotate_video.empty();
  canvas c;  // reused: its buffer is kept from frame to frame
  const size_t thumb_step = total > 12 ? (total + 11) / 12 : 1;
  hisi_image frame;
  std::string name;
  size_t index = 0;  // frames analysed
  // A record that cannot be written: why, and for a closed pipe who closed it.
  const auto records_failed = [&](const char *what) {
    const int e = errno ? errno : EIO;
    return std::string("cannot write ") + what + " to " + o.output_name + ": " + std::strerror(e) +
           (e == EPIPE ? " (the program reading the records closed its end; the run stops)" : "");
  };
  auto output_failed = [&](const std::string &what) {
    std::fprintf(err, "%scamera_sim: %s\n", tty ? "\n" : "", what.c_str());
    return EXIT_OUTPUT;
  };
  try {
    while (!stop_signal() && src.next(frame, name)) {
      if (frame.width != width || frame.height != height) {
        // Areas and masks are set for the frame size: pixel settings need it.
        width = frame.width;
        height = frame.height;
        if (!an) {
          if (s.areas.empty() && o.default_area) {
            s.areas.push_back(whole_picture_area(s.coords, width, height));
            std::fprintf(err,
                         "camera_sim: no area given: the whole picture is one area for every object type "
                         "(--no-default-area to turn this off)\n");
          }
          an = std::make_unique<analytics>(s, width, height);
        }
        for (size_t i = 0; i < FP_MAX_AREAS; ++i) {
          if (i < s.areas.size()) {
            fp_rule r = to_rule(s.areas[i], s.coords, width, height);
            ret = zelk_fp_detect_set_object_detect(lib.channel, static_cast<int>(i), &r);
            if (ret != FP_OK) {
              std::fprintf(err, "camera_sim: area %zu refused by the library: %d\n", i, ret);
              return EXIT_USAGE;
            }
          }
        }
        for (size_t i = 0; i < s.masks.size(); ++i) {
          fp_mask m = to_mask(s.masks[i], s.coords, width, height);
          if ((ret = zelk_fp_detect_set_mask(lib.channel, static_cast<int>(i), &m)) != FP_OK) {
            std::fprintf(err, "camera_sim: mask %zu refused by the library: %d\n", i, ret);
            return EXIT_USAGE;
          }
        }
      }
      json rec{{"frame", index}, {"source", name}, {"width", frame.width}, {"height", frame.height}};
      ret = zelk_fp_detect_set_frame(lib.channel, frame);
      rec["status"] = ret;
      if (ret == FP_ERR_FRAME_SIZE || ret == FP_ERR_PARAM) {
        std::fprintf(err, "%scamera_sim: frame '%s' refused by the library: %s\n", tty ? "\n" : "", name.c_str(),
                     refusal(ret, frame).c_str());
        return EXIT_INPUT;
      }
      fp_result *results = nullptr;
      int nres = 0;
      zelk_fp_detect_get_result_list(lib.channel, &results, &nres);
      json events = json::array();
      std::vector<const fp_result *> faces;
      std::map<const fp_result *, int> mask_of;
      run_summary delta;  // what this frame adds, counted once its record is written
      for (const fp_result *r = results; r; r = r->next) {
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
          faces.push_back(r);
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
      if (lib.mask_handle >= 0 && !faces.empty()) {
        std::vector<mask_face> in(faces.size());
        std::vector<int> classes(faces.size(), -1);
        std::memset(in.data(), 0, in.size() * sizeof(mask_face));
        for (size_t i = 0; i < faces.size(); ++i) {
          in[i].rect = faces[i]->rect;
          std::memcpy(in[i].landmarks, faces[i]->u.face.landmarks, sizeof in[i].landmarks);
        }
        ret = ZELK_FaceMask_Predict(lib.mask_handle, &frame, in.data(), static_cast<int>(in.size()), classes.data(),
                                    static_cast<int>(classes.size()));
        size_t k = 0;
        for (auto &e : events)
          if (e["kind"] == "face") {
            if (ret == FP_OK) {
              e["mask_class"] = classes[k];
              e["mask_class_name"] = mask_class_name(o, classes[k]);
              delta.mask_classes[classes[k]]++;
              mask_of[faces[k]] = classes[k];
            } else {
              e["mask_class"] = nullptr;
              e["mask_class_name"] = nullptr;
            }
            ++k;
          }
        if (ret != FP_OK) rec["mask_status"] = ret;
      }
#endif
      rec["events"] = events;

      fp_track *tracks = nullptr;
      int ntrk = 0;
      zelk_fp_detect_get_track_list(lib.channel, &tracks, &ntrk);
      json jt = json::array();
      for (const fp_track *t = tracks; t; t = t->next) {
        json pts = json::array();
        for (int i = 0; i < t->point_count && i < FP_TRACK_POINTS; ++i) pts.push_back(rect(t->points[i]));
        json j{{"id", t->track_id}, {"type", t->type}, {"type_name", object_type_name(t->type)},
               {"count", t->point_count}, {"points", pts}};
        if (t->point_count > 0) j["box"] = box(t->points[std::min(t->point_count, FP_TRACK_POINTS) - 1], width, height);
        jt.push_back(j);
        delta.track_ids.insert(t->track_id);
      }
      rec["tracks"] = jt;
      json a = an->frame(index, tracks);
      for (const fp_result *r = results; r; r = r->next) {
        auto m = mask_of.find(r);
        an->event(r->type == OBJ_FACE ? r->u.face.track_id : r->u.object.track_id, m == mask_of.end() ? -1 : m->second);
      }
      rec["analytics"] = a;

      std::string write_error;
      // Annotated only where some output takes the picture: every frame for
      // the folder and the video, the report's first frame and thumbnails.
      const bool thumb = !o.report.empty() && index % thumb_step == 0 && rep.thumbs.size() < 12;
      if (every_canvas || thumb || (!o.report.empty() && index == 0)) {
        c.load(frame);
        if (!o.report.empty() && index == 0) {
          picture p = shrink(c.width, c.height, c.bgr.data(), 640);
          rep.background = encode_png(p.width, p.height, p.bgr.data());
          rep.width = width;
          rep.height = height;
        }
        annotate(c, s, *an, results, tracks, mask_of, o);
        try {
          if (!o.annotate_dir.empty()) {
            char file[64];
            std::snprintf(file, sizeof file, "frame_%05zu.%s", index, o.annotate_bmp ? "bmp" : "png");
            const std::string path = (std::filesystem::path(o.annotate_dir) / file).string();
            if (o.annotate_bmp) c.write_bmp(path); else c.write_png(path);
          }
          if (!o.annotate_video.empty()) {
            if (!video) {
              const double fps = o.fps > 0 ? o.fps : src.fps() > 0 ? src.fps() : 25;
              video = std::make_unique<video_writer>(o.annotate_video, c.width, c.height, fps);
            }
            if (c.width == width && c.height == height) video->write(c.bgr.data());
          }
        } catch (const std::exception &e) {
          write_error = e.what();
        }
        if (thumb) {
          picture p = shrink(c.width, c.height, c.bgr.data(), 320);
          rep.thumbs.push_back(report_data::thumb{index, encode_png(p.width, p.height, p.bgr.data())});
        }
      }
      if (!o.report.empty())
        for (const fp_result *r = results; r; r = r->next)
          rep.events.push_back(report_data::event{index, r->type == OBJ_FACE ? "face" : object_type_name(r->type),
                                                  r->type == OBJ_FACE ? r->u.face.track_id : r->u.object.track_id});
      zelk_fp_detect_release_track_list(lib.channel, tracks);
      zelk_fp_detect_release_result_list(lib.channel, results);
      if (!write_error.empty()) return output_failed(write_error);

      if (!write_record(out, rec))
        return output_failed(records_failed("the records"));
      ++summary.frames;
      for (auto &e : delta.events) summary.events[e.first] += e.second;
      summary.track_ids.insert(delta.track_ids.begin(), delta.track_ids.end());
      for (auto &m : delta.mask_classes) summary.mask_classes[m.first] += m.second;
      ++index;
      // A pipe or some videos give no frame count up front: progress counts frames only.
      if (tty && total)
        std::fprintf(err, "\rframe %zu/%zu", summary.frames, total);
      else if (tty)
        std::fprintf(err, "\rframe %zu", summary.frames);
      else if (total && (summary.frames % 25 == 0 || summary.frames == total))
        std::fprintf(err, "progress: %zu/%zu frames\n", summary.frames, total);
      else if (!total && summary.frames % 25 == 0)
        std::fprintf(err, "progress: %zu frames\n", summary.frames);
    }
  } catch (const std::exception &e) {
    std::fprintf(err, "%scamera_sim: %s\n", tty ? "\n" : "", e.what());
    return EXIT_INPUT;
  }
  if (tty) std::fprintf(err, "\n");
  const int stopped = stop_signal();
  if (stopped)
    std::fprintf(err, "camera_sim: stopped by %s after %zu frames: finishing the outputs\n",
                 stopped == SIGINT ? "SIGINT" : stopped == SIGTERM ? "SIGTERM" : "a signal", summary.frames);

  const double fps = o.fps > 0 ? o.fps : src.fps();
  json sum{{"frames", summary.frames}, {"fps", fps > 0 ? json(fps) : json(nullptr)}};
  json ev = json::object();
  for (auto &e : summary.events) ev[e.first] = e.second;
  sum["events"] = ev;
  sum["track_count"] = summary.track_ids.size();
  json mc = json::object();
  for (auto &m : summary.mask_classes) mc[mask_class_name(o, m.first)] = m.second;
  sum["mask_classes"] = mc;
  if (stopped) sum["stopped_by"] = stopped == SIGINT ? "SIGINT" : stopped == SIGTERM ? "SIGTERM" : "signal";
  if (an) {
    an->finish();
    json a = an->summary(fps);
    sum["lines"] = a["lines"];
    sum["areas"] = a["areas"];
    sum["tracks"] = a["tracks"];
  } else {
    sum["lines"] = sum["areas"] = sum["tracks"] = json::array();
  }
  try {
    if (video) video->finish();
    if (!o.report.empty() && an) write_report(o.report, rep, *an, sum);
  } catch (const std::exception &e) {
    return output_failed(e.what());
  }
  // The libraries' lines so far: a log that could not take them fails the
  // run before its summary.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return output_failed("cannot write the libraries' log lines to " + o.log_name);
  if (!write_record(out, json{{"summary", sum}}))
    return output_failed(records_failed("the summary"));
  return stopped ? 128 + stopped : EXIT_OK;
}

}  // namespace camera_sim
