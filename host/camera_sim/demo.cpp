/*
 * Runs the simulator over a scene it draws itself, with models found beside the program or in the
 * build tree. run_demo() builds the settings, puts the user's lists in, fills in the output paths
 * that were left open and passes a frame source to run(). The source paints each frame on demand
 * into one block of chip memory, and select_frames() wraps it to apply the start, limit and step.
 * Messages printed here go to `err`; `out` is only passed on to run().
 */
#include "demo.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "demo_scene.h"
#include "frames.h"
#include "sim_run.h"

namespace fs = std::filesystem;

namespace camera_sim {

namespace {

// The scene's frames, drawn one at a time into one chip-memory block.
class scene_frames : public frame_source {
 public:
  scene_frames()
      : buf_(zelk_host::chip_memory::allocate(static_cast<uint32_t>(demo::kWidth * demo::kHeight * 3),
                                              zelk_host::chip_memory::cached)) {}
  bool next(hisi_image &frame, std::string &name) override {
    // The painted block is used again on each call, so a frame's pixels last only until the next
    // one is asked for.
    if (i_ >= demo::kFrames) return false;
    demo::paint(demo::frame_shapes(i_), buf_.data());
    // The block is cached and was just painted by the CPU: the flush has to follow the painting
    // and come before the frame is handed out.
    buf_.flush();
    frame = image_over(buf_, IMG_BGR888, demo::kWidth, demo::kHeight, demo::kWidth * 3);
    // The name takes the index before it is advanced, so the first frame is "demo#0".
    name = "demo#" + std::to_string(i_++);
    return true;
  }
  size_t count() const override { return demo::kFrames; }

 private:
  zelk_host::chip_memory buf_;
  int i_ = 0;
};

}  // namespace

// If /proc/self/exe cannot be read, `ec` is set and the build tree's folder is returned.
std::string demo_models_dir(const std::string &program) {
  std::error_code ec;
  fs::path exe = program.empty() ? fs::read_symlink("/proc/self/exe", ec) : fs::path(program);
  if (!ec && !exe.empty()) {
    // Installed: bin/camera_sim with the models under share/ of the same prefix.
    const fs::path installed = (exe.parent_path() / ZELK_DEMO_MODELS_FROM_BIN).lexically_normal();
    // One missing model rejects the whole installed folder, so the three files always come from
    // the same place.
    bool all = true;
    for (const char *name : {"face_detect.bin", "obj_detect.bin", "face_mask.bin"})
      all = all && fs::is_regular_file(installed / name, ec);
    if (all) return installed.string();
  }
  return ZELK_DEMO_MODELS_DIR;
}

int run_demo(const std::string &dir_arg, run_options o, const demo_choices &c, FILE *out, FILE *err) {
  settings s = demo::scene_settings(demo_models_dir());
  if (!c.areas.empty() || !c.masks.empty() || !c.lines.empty()) {
    if (!c.areas.empty()) s.areas = c.areas;
    if (!c.masks.empty()) s.masks = c.masks;
    if (!c.lines.empty()) s.lines = c.lines;
    // Checked before any directory is made, so a bad area, mask or line ends the demo with a usage
    // error and leaves nothing on disk.
    try {
      validate(s);
    } catch (const std::exception &e) {
      std::fprintf(err, "camera_sim: %s\n", e.what());
      return EXIT_USAGE;
    }
  }
  const std::string models = demo_models_dir();
  std::string dir = dir_arg;
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "camera_sim_demo_XXXXXX").string();
    // mkdtemp writes the final name over the X's in `tmpl`, which is why `dir` is taken from it
    // only afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(err, "camera_sim: cannot create a directory for the demo\n");
      return EXIT_INPUT;
    }
    dir = tmpl;
  }
  std::fprintf(err,
               "camera_sim demo: %d generated frames (960 x 540) through libfp_detect and libface_mask.\n"
               "The networks are small colour-keyed networks made for the simulator, not trained models:\n"
               "a green upright shape is a person, a blue square a face, a red wide shape a car; a face whose\n"
               "lower half is darker counts as masked (class 1). Models: %s\n",
               demo::kFrames, models.c_str());
  // Only empty paths are filled in, so a folder or report the user named is kept.
  if (o.annotate_dir.empty()) o.annotate_dir = (fs::path(dir) / "frames").string();
  if (o.report.empty()) o.report = (fs::path(dir) / "report.html").string();
  run_summary summary;
  int status;
  try {
    // Built inside the try, since allocating the frame block may throw as well as the run.
    std::unique_ptr<frame_source> src = select_frames(std::make_unique<scene_frames>(), c.start, c.limit, c.every);
    status = run(s, *src, o, out, err, summary);
  } catch (const std::exception &e) {
    std::fprintf(err, "camera_sim: %s\n", e.what());
    return EXIT_LIBRARY;
  }
  std::fprintf(err, "demo: %zu frames", summary.frames);
  for (auto &e : summary.events) std::fprintf(err, ", %zu %s events", e.second, e.first.c_str());
  std::fprintf(err, ", %zu tracks", summary.track_ids.size());
  for (auto &m : summary.mask_classes) std::fprintf(err, ", %zu faces of class %d", m.second, m.first);
  std::fprintf(err, "\nannotated frames: %s\nreport: %s\n", o.annotate_dir.c_str(), o.report.c_str());
  if (!o.annotate_video.empty()) std::fprintf(err, "annotated video: %s\n", o.annotate_video.c_str());
  // The totals above are printed for any status run() returns; only an exception skips them.
  return status;
}

}  // namespace camera_sim
