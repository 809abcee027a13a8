#include "sim_run.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "annotate.h"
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

// Track colours that stand out from the demo's key colours and the area (yellow) and mask (magenta) lines.
const uint32_t kColours[] = {0xFFFFFF, 0xFFA500, 0x00FFFF, 0x000000, 0xFFC0C0, 0x8000FF};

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

}  // namespace

std::string type_name(uint32_t bits) {
  static const struct { uint32_t bit; const char *name; } names[] = {
      {OBJ_PERSON, "person"}, {OBJ_BICYCLE, "bicycle"}, {OBJ_MOTORBIKE, "motorbike"},
      {OBJ_CAR, "car"},       {OBJ_BUS, "bus"},         {OBJ_TRUCK, "truck"},       {OBJ_FACE, "face"}};
  for (auto &n : names)
    if (bits & n.bit) return n.name;
  return "object";
}

int run(const settings &s, frame_source &src, const run_options &o, FILE *out, FILE *err, run_summary &summary) {
  std::string missing;
  if (!models_present(s.model_dir, {"face_detect.bin", "obj_detect.bin"}, missing)) {
    std::fprintf(err, "camera_sim: model file '%s' not found\n", missing.c_str());
    return EXIT_MODELS;
  }
#ifdef ZELK_HAVE_FACE_MASK
  const std::string mask_dir = o.mask_model_dir.empty() ? s.model_dir : o.mask_model_dir;
  if (o.classify_faces && !models_present(mask_dir, {"face_mask.bin"}, missing)) {
    std::fprintf(err, "camera_sim: model file '%s' not found (or use --no-classify)\n", missing.c_str());
    return EXIT_MODELS;
  }
#endif
  if (!o.annotate_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.annotate_dir, ec);
    if (ec) {
      std::fprintf(err, "camera_sim: cannot create '%s': %s\n", o.annotate_dir.c_str(), ec.message().c_str());
      return EXIT_INPUT;
    }
  }

  library_session lib;
  int ret = zelk_fp_detect_init(s.model_dir.c_str());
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

  const bool tty = isatty(fileno(err));
  const size_t total = src.count();
  int width = 0, height = 0;
  hisi_image frame;
  std::string name;
  try {
    while (src.next(frame, name)) {
      if (frame.width != width || frame.height != height) {
        // Areas and masks are set for the frame size: pixel settings need it.
        width = frame.width;
        height = frame.height;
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
      json rec{{"frame", summary.frames}, {"source", name}, {"width", frame.width}, {"height", frame.height}};
      ret = zelk_fp_detect_set_frame(lib.channel, frame);
      rec["status"] = ret;
      if (ret == FP_ERR_FRAME_SIZE || ret == FP_ERR_PARAM) {
        std::fprintf(err, "camera_sim: frame '%s' (%d x %d) refused: %d\n", name.c_str(), frame.width, frame.height,
                     ret);
        return EXIT_INPUT;
      }
      fp_result *results = nullptr;
      int nres = 0;
      zelk_fp_detect_get_result_list(lib.channel, &results, &nres);
      json events = json::array();
      std::vector<const fp_result *> faces;
      for (const fp_result *r = results; r; r = r->next) {
        json e{{"type", r->type}, {"rect", rect(r->rect)}};
        if (r->type == OBJ_FACE) {
          json lms = json::array();
          for (auto &lm : r->u.face.landmarks) lms.push_back(json::array({ratio(lm.x), ratio(lm.y)}));
          e["kind"] = "face";
          e["landmarks"] = lms;
          e["score"] = r->u.face.score;
          e["track_id"] = r->u.face.track_id;
          faces.push_back(r);
        } else {
          e["kind"] = "object";
          e["class_bits"] = r->u.object.class_bits;
          e["score"] = r->u.object.score;
          e["track_id"] = r->u.object.track_id;
        }
        summary.events[type_name(r->type)]++;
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
              summary.mask_classes[classes[k]]++;
            } else {
              e["mask_class"] = nullptr;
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
        jt.push_back(json{{"id", t->track_id}, {"type", t->type}, {"count", t->point_count}, {"points", pts}});
        summary.track_ids.insert(t->track_id);
      }
      rec["tracks"] = jt;

      if (!o.annotate_dir.empty()) {
        canvas c = canvas::from_frame(frame);
        for (size_t i = 0; i < s.areas.size(); ++i) {
          fp_rule r = to_rule(s.areas[i], s.coords, width, height);
          std::vector<std::pair<int, int>> pts;
          for (int k = 0; k < r.point_count; ++k) pts.emplace_back(px(r.points[k].x, width), px(r.points[k].y, height));
          c.polygon(pts, 0xFFFF00);
        }
        for (size_t i = 0; i < s.masks.size(); ++i) {
          fp_mask m = to_mask(s.masks[i], s.coords, width, height);
          std::vector<std::pair<int, int>> pts;
          for (uint32_t k = 0; k < m.point_count; ++k)
            pts.emplace_back(px(m.points[k].x, width), px(m.points[k].y, height));
          c.polygon(pts, 0xFF00FF);
        }
        for (const fp_track *t = tracks; t; t = t->next) {
          const uint32_t col = kColours[static_cast<unsigned>(t->track_id) % 6];
          if (t->point_count > 0) {  // every track, reported or not: a thin box
            const fp_rect &last = t->points[t->point_count - 1];
            c.rect(px(last.x, width), px(last.y, height), px(last.w, width), px(last.h, height), col, 1);
          }
          for (int i = 1; i < t->point_count && i < FP_TRACK_POINTS; ++i) {
            const fp_rect &a = t->points[i - 1], &b = t->points[i];
            c.line(px(a.x, width) + px(a.w, width) / 2, px(a.y, height) + px(a.h, height),
                   px(b.x, width) + px(b.w, width) / 2, px(b.y, height) + px(b.h, height), col);
          }
        }
        for (const fp_result *r = results; r; r = r->next) {
          const int id = r->type == OBJ_FACE ? r->u.face.track_id : r->u.object.track_id;
          const uint32_t col = r->type == OBJ_FACE ? 0xFFFFFF : kColours[static_cast<unsigned>(id) % 6];
          const int x = px(r->rect.x, width), y = px(r->rect.y, height);
          c.rect(x, y, px(r->rect.w, width), px(r->rect.h, height), col, 3);
          const std::string label = std::to_string(id);
          c.fill(x + 3, y + 3, static_cast<int>(label.size()) * 12 + 4, 19, 0x000000);
          c.text(x + 5, y + 5, label, col, 3);
        }
        char file[64];
        std::snprintf(file, sizeof file, "frame_%05zu.bmp", summary.frames);
        c.write_bmp((std::filesystem::path(o.annotate_dir) / file).string());
      }
      zelk_fp_detect_release_track_list(lib.channel, tracks);
      zelk_fp_detect_release_result_list(lib.channel, results);

      std::fprintf(out, "%s\n", rec.dump().c_str());
      std::fflush(out);
      ++summary.frames;
      if (tty)
        std::fprintf(err, "\rframe %zu/%zu", summary.frames, total);
      else if (summary.frames % 25 == 0 || summary.frames == total)
        std::fprintf(err, "progress: %zu/%zu frames\n", summary.frames, total);
    }
  } catch (const std::exception &e) {
    std::fprintf(err, "%scamera_sim: %s\n", tty ? "\n" : "", e.what());
    return EXIT_INPUT;
  }
  if (tty) std::fprintf(err, "\n");
  return EXIT_OK;
}

}  // namespace camera_sim
