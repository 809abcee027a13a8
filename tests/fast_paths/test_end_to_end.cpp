// The camera simulator's core end to end, once with every reference forced
// (the libraries' switch and the simulated engine's) and once with every
// fast path on: the JSON records and the annotated pictures must be the same
// bytes. Inputs: the built-in demo, and the demo's scene redrawn as raw
// frames of every frame type at sizes that take every number of halvings
// the detection library makes, with the face-mask classifier on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "demo.h"
#include "demo_scene.h"
#include "frames.h"
#include "settings.h"
#include "sim_run.h"
#include "force_references.h"
#include "zelk_sim_nnie.h"

namespace fs = std::filesystem;

namespace {

using fastpath_test::force_every_reference;

std::string read_file(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Every regular file under `dir` by its relative name.
std::map<std::string, std::string> files_under(const fs::path &dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto &e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  return out;
}

std::string text_of(FILE *f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

struct outcome {
  int status = -1;
  std::string records;                         // standard output: one JSON object a line
  std::map<std::string, std::string> pictures;  // annotated frames
  camera_sim::run_summary summary;
  std::string err;
};

// The first difference of two runs, or "" when they are the same bytes.
std::string difference(const outcome &ref, const outcome &fast) {
  if (ref.status != fast.status)
    return "status " + std::to_string(ref.status) + " vs " + std::to_string(fast.status);
  if (ref.records != fast.records) {
    size_t i = 0;
    while (i < ref.records.size() && i < fast.records.size() && ref.records[i] == fast.records[i]) ++i;
    const size_t from = i < 80 ? 0 : i - 80;
    return "records differ at byte " + std::to_string(i) + ":\n  reference ..." + ref.records.substr(from, 160) +
           "\n  fast      ..." + fast.records.substr(from, 160);
  }
  if (ref.pictures.size() != fast.pictures.size())
    return std::to_string(ref.pictures.size()) + " vs " + std::to_string(fast.pictures.size()) + " pictures";
  for (const auto &p : ref.pictures) {
    auto it = fast.pictures.find(p.first);
    if (it == fast.pictures.end()) return "no picture " + p.first + " with the fast paths";
    if (it->second != p.second) return "picture " + p.first + " differs";
  }
  return "";
}

// ---- generated scenes ----

const int kSceneFrames[] = {2, 14, 26};  // bare face and person, masked face and person, car

// The demo's frame `i` (960 x 540 B, G, R) at w x h by nearest neighbour,
// written as one raw frame of `type` to `f`.
void write_frame(std::ofstream &f, int i, int w, int h, const std::string &type) {
  namespace demo = camera_sim::demo;
  std::vector<uint8_t> scene(static_cast<size_t>(demo::kWidth) * demo::kHeight * 3);
  demo::paint(demo::frame_shapes(i), scene.data());
  std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    const int sy = static_cast<int>(static_cast<int64_t>(y) * demo::kHeight / h);
    for (int x = 0; x < w; ++x) {
      const int sx = static_cast<int>(static_cast<int64_t>(x) * demo::kWidth / w);
      std::copy_n(&scene[(static_cast<size_t>(sy) * demo::kWidth + sx) * 3], 3, &bgr[(static_cast<size_t>(y) * w + x) * 3]);
    }
  }
  auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
  auto luma = [&](const uint8_t *p) { return clamp((29 * p[0] + 150 * p[1] + 77 * p[2] + 128) >> 8); };
  std::vector<uint8_t> out;
  if (type == "bgr") {
    out = bgr;
  } else if (type == "rgb") {
    out = bgr;
    for (size_t k = 0; k < out.size(); k += 3) std::swap(out[k], out[k + 2]);
  } else if (type == "gray") {
    for (size_t k = 0; k < bgr.size(); k += 3) out.push_back(luma(&bgr[k]));
  } else {  // yvu420sp: the luma plane, then V, U pairs of each 2 x 2 block
    for (size_t k = 0; k < bgr.size(); k += 3) out.push_back(luma(&bgr[k]));
    for (int y = 0; y < h; y += 2)
      for (int x = 0; x < w; x += 2) {
        const uint8_t *p = &bgr[(static_cast<size_t>(y) * w + x) * 3];
        out.push_back(clamp(((112 * p[2] - 94 * p[1] - 18 * p[0] + 128) >> 8) + 128));
        out.push_back(clamp(((-38 * p[2] - 74 * p[1] + 112 * p[0] + 128) >> 8) + 128));
      }
  }
  f.write(reinterpret_cast<const char *>(out.data()), static_cast<std::streamsize>(out.size()));
}

outcome run_raw(const fs::path &raw, const std::string &format, const fs::path &pictures) {
  outcome r;
  const camera_sim::settings s = camera_sim::demo::scene_settings(camera_sim::demo_models_dir());
  camera_sim::run_options o;
  o.annotate_dir = pictures.string();
  FILE *out = std::tmpfile(), *err = std::tmpfile();
  if (out == nullptr || err == nullptr) return r;
  try {
    auto src = camera_sim::open_raw_frames({raw.string()}, camera_sim::parse_raw_format(format));
    r.status = camera_sim::run(s, *src, o, out, err, r.summary);
  } catch (const std::exception &e) {
    r.err = e.what();
  }
  r.records = text_of(out);
  r.err += text_of(err);
  std::fclose(out);
  std::fclose(err);
  r.pictures = files_under(pictures);
  return r;
}

class FastPathsEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) / "fast_paths_e2e";
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    force_every_reference(false);
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(FastPathsEndToEnd, DemoGivesTheSameRecordsAndPictures) {
  outcome runs[2];
  for (int forced = 1; forced >= 0; --forced) {
    force_every_reference(forced != 0);
    ASSERT_EQ(fastpath_test::every_reference_forced(), forced != 0);
    outcome &r = runs[forced];
    FILE *out = std::tmpfile(), *err = std::tmpfile();
    ASSERT_TRUE(out != nullptr && err != nullptr);
    const fs::path dir = root_ / (forced ? "demo_reference" : "demo_fast");
    r.status = camera_sim::run_demo(dir.string(), camera_sim::run_options(), camera_sim::demo_choices(), out, err);
    r.records = text_of(out);
    r.err = text_of(err);
    std::fclose(out);
    std::fclose(err);
    r.pictures = files_under(dir / "frames");
  }
  force_every_reference(false);
  ASSERT_EQ(runs[1].status, 0) << runs[1].err;
  // The run is not empty: frames, faces with their mask class, pictures.
  EXPECT_EQ(std::count(runs[1].records.begin(), runs[1].records.end(), '\n'), camera_sim::demo::kFrames + 1);
  EXPECT_NE(runs[1].records.find("\"mask_class\""), std::string::npos);
  EXPECT_NE(runs[1].records.find("\"kind\":\"object\""), std::string::npos);
  EXPECT_EQ(runs[1].pictures.size(), static_cast<size_t>(camera_sim::demo::kFrames));
  EXPECT_EQ(difference(runs[1], runs[0]), "");
}

// Sizes of every halving count the library makes (analysis images of at
// most 480 x 480 pixels and 230400 in all): none, one (with odd halves),
// two and three; each in every frame type.
TEST_F(FastPathsEndToEnd, GeneratedScenesGiveTheSameRecordsAndPictures) {
  struct size_case {
    int w, h;
  } sizes[] = {{480, 270}, {962, 542}, {1920, 1080}, {3840, 2160}};
  const char *types[] = {"bgr", "rgb", "gray", "yvu420sp"};
  size_t faces = 0, objects = 0;
  for (const size_case &sz : sizes) {
    for (const char *type : types) {
      const std::string name = std::to_string(sz.w) + "x" + std::to_string(sz.h) + "_" + type;
      SCOPED_TRACE(name);
      const fs::path raw = root_ / (name + ".raw");
      {
        std::ofstream f(raw, std::ios::binary);
        for (int i : kSceneFrames) write_frame(f, i, sz.w, sz.h, type);
        ASSERT_TRUE(f.good());
      }
      const std::string format = std::to_string(sz.w) + "x" + std::to_string(sz.h) + ":" + type;
      force_every_reference(true);
      const outcome ref = run_raw(raw, format, root_ / (name + "_reference"));
      force_every_reference(false);
      const outcome fast = run_raw(raw, format, root_ / (name + "_fast"));
      ASSERT_EQ(ref.status, 0) << ref.err;
      EXPECT_EQ(ref.summary.frames, std::size(kSceneFrames));
      EXPECT_EQ(ref.pictures.size(), std::size(kSceneFrames));
      EXPECT_EQ(difference(ref, fast), "");
      faces += ref.summary.events.count("face") ? ref.summary.events.at("face") : 0;
      for (const auto &e : ref.summary.events)
        if (e.first != "face") objects += e.second;
      fs::remove(raw);
    }
  }
  // The scenes exercise the detectors and the classifier, not empty frames only.
  EXPECT_GT(faces, 0u);
  EXPECT_GT(objects, 0u);
}

}  // namespace
