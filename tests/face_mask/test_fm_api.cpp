// The exported functions of the face-mask library: checks, codes, trace
// lines, the handle lifecycle, the grouping of faces into engine runs, the
// class rule and classification end to end.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "face_mask/detect/predict_nnie.h"
#include "face_mask/globalObj.h"
#include "fm_test_util.h"
#include "zelk_face_mask.h"
#include "zelk_sim_mmz.h"
#include "zelk_sim_nnie.h"

using namespace fm_test;
using ZELK_NS::globalObj;
using ZELK_NS::predict_nnie;

namespace {

// Component name that trace() takes for lines from the exported functions themselves. Deeper
// layers report under their own names, such as FaceMaskManager.
const std::string kApi = "faceMaskApi";

// Base fixture: a test starts with an uninitialised library and reset simulators, and TearDown
// fails it if a model or task buffer is still live.
struct Api : ::testing::Test {
  void SetUp() override {
    // The singleton outlives a single test, so state left by an earlier one would turn Init's
    // result into 3. A fatal failure here skips the test body.
    ASSERT_FALSE(globalObj::instance().initialised);
    zelk_sim_mmz_reset();
    zelk_sim_nnie_reset();
  }
  void TearDown() override {
    // UnInit on an uninitialised library returns 2, so it is called only when the test left the
    // library up. This must come before the counters are read, or a normally loaded model would
    // count as a leak.
    if (globalObj::instance().initialised) captured([] { ZELK_FaceMask_UnInit(); });
    zelk_sim_nnie_counters c;
    zelk_sim_nnie_get_counters(&c);
    EXPECT_EQ(c.models_live, 0u);
    EXPECT_EQ(c.tsk_bufs_live, 0u);
  }
  // Initialises with `net` as face_mask.bin.
  void init_with(const std::vector<uint8_t> &net) {
    // A failed ASSERT here leaves only this helper; the calling test carries on with an
    // uninitialised library.
    dir.write_model("face_mask.bin", net);
    ASSERT_EQ(ZELK_FaceMask_Init(dir.path().c_str()), 0);
  }
  // Returns the new handle, or -1 if Start failed without writing one. It uses EXPECT because
  // gtest's ASSERT macros need a function returning void.
  int start() {
    int h = -1;
    EXPECT_EQ(ZELK_FaceMask_Start(&h), 0);
    return h;
  }
  // Lives as long as the test, so a later Init can load the same model file again.
  TempDir dir;
};

zelk_sim_nnie_counters nnie_counters() {
  zelk_sim_nnie_counters c;
  zelk_sim_nnie_get_counters(&c);
  return c;
}

TEST_F(Api, VersionNeedsNoInitialisation) {
  fm_version v;
  // The non-zero filling makes a byte that GetVersion leaves unwritten show up in the padding
  // loops below.
  memset(&v, 0x5A, sizeof(v));
  ASSERT_EQ(ZELK_FaceMask_GetVersion(&v), 0);
  EXPECT_STREQ(v.tag, "zelk");
  EXPECT_STREQ(v.version, "v1.1.1");
  // Starts at the terminator and runs to the end of the array: the whole tail must be zero, not
  // just the byte that ends the string.
  for (size_t i = strlen(v.tag); i < sizeof(v.tag); ++i) EXPECT_EQ(v.tag[i], 0);
  for (size_t i = strlen(v.version); i < sizeof(v.version); ++i) EXPECT_EQ(v.version[i], 0);
  EXPECT_EQ(captured([] { EXPECT_EQ(ZELK_FaceMask_GetVersion(nullptr), 8); }),
            trace(kApi, "ZELK_FaceMask_GetVersion", 69));
}

TEST_F(Api, EveryOtherFunctionNeedsInitialisation) {
  // Marker values: a refused call must leave its output arguments as they were.
  int h = 77, results[1] = {5};
  Picture pic(64, 64, IMG_GRAY, false);
  const mask_face f = grid_face(0);
  const std::string out = captured([&] {
    EXPECT_EQ(ZELK_FaceMask_UnInit(), 2);
    EXPECT_EQ(ZELK_FaceMask_Start(&h), 2);
    EXPECT_EQ(ZELK_FaceMask_Stop(0), 2);
    EXPECT_EQ(ZELK_FaceMask_Predict(0, &pic.img, &f, 1, results, 1), 2);
  });
  // Compared for equality, so each refused call writes its one trace line and nothing more.
  EXPECT_EQ(out, trace(kApi, "ZELK_FaceMask_UnInit", 55) + trace(kApi, "ZELK_FaceMask_Start", 84) +
                     trace(kApi, "ZELK_FaceMask_Stop", 110) + trace(kApi, "ZELK_FaceMask_Predict", 135));
  EXPECT_EQ(h, 77);
  EXPECT_EQ(results[0], 5);
}

TEST_F(Api, NullAndEmptyDirectoriesLookInTheCurrentDirectory) {
  // The cast gives both list elements the type const char *; a bare nullptr beside "" would not
  // deduce one element type.
  for (const char *d : {static_cast<const char *>(nullptr), ""}) {
    const std::string out = captured([d] { EXPECT_EQ(ZELK_FaceMask_Init(d), 8); });
    EXPECT_TRUE(contains(out, err("detect/predict_nnie", "init", 25, "open model file failed: ./face_mask.bin")))
        << out;
    // The failure is traced from the inside out, one line per layer: FaceMask, then globalObj,
    // then the exported function.
    EXPECT_TRUE(contains(out, trace("FaceMask", "init", 47) + trace("globalObj", "Initialize", 34) +
                                  trace(kApi, "ZELK_FaceMask_Init", 43)))
        << out;
    EXPECT_FALSE(globalObj::instance().initialised);
  }
  // The current directory is really searched: a model there initialises.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  dir.write_model("face_mask.bin", constant_net({0, 1}));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The result is kept and checked only after the old directory is restored, so a failed Init
  // cannot leave later tests running in the temporary directory.
  const int ret = ZELK_FaceMask_Init(nullptr);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(ret, 0);
}

TEST_F(Api, DirectoryGetsASlashAndMissingOrShortFilesGive8) {
  // The path is tried without and with a trailing slash; both must name the same file with exactly
  // one slash before it.
  std::string path = dir.path();
  std::string out = captured([&] { EXPECT_EQ(ZELK_FaceMask_Init(path.c_str()), 8); });
  EXPECT_TRUE(contains(out, "open model file failed: " + path + "/face_mask.bin\n")) << out;
  out = captured([&] { EXPECT_EQ(ZELK_FaceMask_Init((path + "/").c_str()), 8); });
  EXPECT_TRUE(contains(out, "open model file failed: " + path + "/face_mask.bin\n")) << out;

  // Now the file exists but holds only 35 bytes, so init gets past opening it and fails at its
  // next step.
  dir.write("face_mask.bin", std::vector<uint8_t>(35, 1));
  out = captured([&] { EXPECT_EQ(ZELK_FaceMask_Init(path.c_str()), 8); });
  EXPECT_TRUE(contains(out, trace("detect/predict_nnie", "init", 35))) << out;
  EXPECT_FALSE(globalObj::instance().initialised);
}

TEST_F(Api, RefusedNetworkGives1AndLeavesTheLibraryUninitialised) {
  std::vector<uint8_t> net = constant_net({0, 1});
  // Flipping every bit changes the byte whatever it was. write_model still wraps the image
  // properly, so the file is read without complaint and the refusal comes later, at the load.
  net[0] ^= 0xFF;  // not a network image
  dir.write_model("face_mask.bin", net);
  const std::string out = captured([&] { EXPECT_EQ(ZELK_FaceMask_Init(dir.path().c_str()), 1); });
  EXPECT_TRUE(contains(out, trace("detect/predict_nnie", "init", 46))) << out;
  EXPECT_FALSE(globalObj::instance().initialised);
  EXPECT_EQ(nnie_counters().models_live, 0u);
}

// A model file that is not what its header says is named in a line that
// says what is wrong, and no chip memory is asked for; the status stays the
// read error's 1. Before: the allocator's or the read's lines, no file named.
TEST_F(Api, ABadModelFileIsNamedAndAllocatesNothing) {
  const std::vector<uint8_t> net = constant_net({0, 1});
  const uint32_t n = static_cast<uint32_t>(net.size());
  // Builds only the header, declaring any length asked for, so it can be put before an image of
  // another size.
  auto header = [](uint32_t length) {
    std::vector<uint8_t> h(ZELK_NS::MODEL_HEADER_SIZE);
    ZELK_NS::model_make_header(length, "face_mask", h.data());
    return h;
  };
  // With an image of 1000 bytes, the first header declares 1001 and the file ends one byte early;
  // the second declares 992 and disagrees with the length inside the image.
  std::vector<uint8_t> longer = header(n + 1), shorter = header(n - 8);
  longer.insert(longer.end(), net.begin(), net.end());
  shorter.insert(shorter.end(), net.begin(), net.end());
  const std::string file = dir.path() + "/face_mask.bin";
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    std::string line;
  };
  const Case cases[] = {
      {"a raw network image", net,
       file + " is a network image, not a model file: pack it into one with model_pack (or write it with "
              "model_import --model)!\n"},
      {"a header longer than the file", longer,
       "model file " + file + " is short: its header declares a network image of " + std::to_string(n + 1) +
           " bytes, " + std::to_string(n) + " follow it!\n"},
      {"an image longer than its header says", shorter,
       "model file " + file + " is corrupt: its network image declares " + std::to_string(n) + " bytes, the header " +
           std::to_string(n - 8) + "!\n"},
  };
  for (const Case &c : cases) {
    dir.write("face_mask.bin", c.bytes);
    // Clears the counts so that the check below speaks for this case alone.
    zelk_sim_mmz_reset();
    const std::string out = captured([&] { EXPECT_EQ(ZELK_FaceMask_Init(dir.path().c_str()), 1) << c.what; });
    EXPECT_TRUE(contains(out, c.line)) << c.what << "\n" << out;
    EXPECT_TRUE(contains(out, trace("detect/predict_nnie", "init", 35))) << out;
    zelk_sim_mmz_counters k;
    zelk_sim_mmz_get_counters(&k);
    // Adding the failures counts attempts too: a request that was made and refused would also
    // break the rule.
    EXPECT_EQ(k.allocs + k.alloc_failures, 0u) << c.what;
    EXPECT_FALSE(globalObj::instance().initialised);
  }
}

TEST_F(Api, InitTwiceGives3AndKeepsTheModel) {
  init_with(constant_net({0, 1}));
  const std::string out = captured([&] { EXPECT_EQ(ZELK_FaceMask_Init(dir.path().c_str()), 3); });
  EXPECT_EQ(out, trace(kApi, "ZELK_FaceMask_Init", 35));
  // Still one load: the second Init is turned away before it reaches the engine, and the Predict
  // below shows the first model still works.
  EXPECT_EQ(nnie_counters().loads, 1u);
  EXPECT_EQ(nnie_counters().models_live, 1u);
  const int h = start();
  Picture pic(640, 480, IMG_GRAY, true);
  const mask_face f = grid_face(0);
  int cls = -1;
  ASSERT_EQ(ZELK_FaceMask_Predict(h, &pic.img, &f, 1, &cls, 1), 0);
  EXPECT_EQ(cls, 1);
}

TEST_F(Api, HandlesAreHandedOutLowestFirstAndStopOfAnUnusedHandleIs0) {
  init_with(constant_net({0, 1}));
  // With no handle freed in between, Start must give 0, 1, 2 and so on up to FM_MAX_HANDLES - 1.
  for (int i = 0; i < FM_MAX_HANDLES; ++i) ASSERT_EQ(start(), i);
  int h = 99;
  const std::string full = captured([&] { EXPECT_EQ(ZELK_FaceMask_Start(&h), 11); });
  EXPECT_TRUE(contains(full, trace("FaceMaskManager", "Start", 76) + trace(kApi, "ZELK_FaceMask_Start", 98)));
  // The failed Start leaves the caller's variable alone.
  EXPECT_EQ(h, 99);
  // Handle 3 is the only free one now, so the next Start must reuse it.
  ASSERT_EQ(ZELK_FaceMask_Stop(3), 0);
  EXPECT_EQ(start(), 3);
  for (int i = 0; i < FM_MAX_HANDLES; ++i) ASSERT_EQ(ZELK_FaceMask_Stop(i), 0);
  // Never started (again): 0, with the lock's complaints on the way.
  const std::string out = captured([] { EXPECT_EQ(ZELK_FaceMask_Stop(5), 0); });
  EXPECT_TRUE(contains(out, trace("FaceMaskManager", "Stop", 127))) << out;
  const std::string range = captured([] {
    // 64 and -1 lie just outside the two ends of the range, and give 9 where an unused handle
    // inside it gives 0.
    EXPECT_EQ(ZELK_FaceMask_Stop(64), 9);
    EXPECT_EQ(ZELK_FaceMask_Stop(-1), 9);
  });
  EXPECT_EQ(range, trace(kApi, "ZELK_FaceMask_Stop", 116) + trace(kApi, "ZELK_FaceMask_Stop", 116));
  EXPECT_EQ(nnie_counters().tsk_bufs_live, 0u);
}

TEST_F(Api, StartWithNullHandleGives8) {
  init_with(constant_net({0, 1}));
  EXPECT_EQ(captured([] { EXPECT_EQ(ZELK_FaceMask_Start(nullptr), 8); }), trace(kApi, "ZELK_FaceMask_Start", 89));
}

TEST_F(Api, PredictArgumentChecksChangeNothing) {
  init_with(constant_net({0, 1}));
  const int h = start();
  Picture pic(64, 64, IMG_GRAY, false);
  const mask_face faces[2] = {grid_face(0), grid_face(1)};
  int results[3] = {-5, -6, -7};
  // Copies of the descriptor, each with one defect. They still point at the planes of pic, which
  // has to outlive them.
  hisi_image no_plane = pic.img, no_width = pic.img, no_height = pic.img, negative = pic.img;
  no_plane.virt[0] = nullptr;
  no_width.width = 0;
  no_height.height = 0;
  negative.width = -64;
  // Strides shorter than the row: grey one byte short, colour one byte a pixel.
  hisi_image short_stride = pic.img;
  // One byte less than the 64 that a grey row of this width needs.
  short_stride.stride[0] = 63;
  Picture colour(64, 64, IMG_BGR888, false);
  hisi_image colour_short = colour.img;
  // A BGR888 row of 64 pixels needs 64 * 3 = 192 bytes, so a stride that would do for grey is too
  // short here.
  colour_short.stride[0] = 64;
  // Each row spoils one argument of an otherwise good call on a started handle, so the code and
  // the trace line show which check refused it.
  struct Case {
    int handle;
    const hisi_image *pic;
    const mask_face *faces;
    int count;
    int *results;
    int capacity;
    int code, line;
  } cases[] = {
      {64, &pic.img, faces, 2, results, 3, 9, 142},
      {-1, &pic.img, faces, 2, results, 3, 9, 142},
      {h, nullptr, faces, 2, results, 3, 8, 148},
      {h, &no_plane, faces, 2, results, 3, 8, 148},
      {h, &no_width, faces, 2, results, 3, 8, 148},
      {h, &no_height, faces, 2, results, 3, 8, 148},
      {h, &negative, faces, 2, results, 3, 8, 148},
      {h, &short_stride, faces, 2, results, 3, 8, 148},
      {h, &colour_short, faces, 2, results, 3, 8, 148},
      {h, &pic.img, nullptr, 2, results, 3, 8, 153},
      {h, &pic.img, faces, 0, results, 3, 8, 153},
      {h, &pic.img, faces, -1, results, 3, 8, 153},
      {h, &pic.img, faces, 2, nullptr, 3, 8, 153},
      {h, &pic.img, faces, 2, results, 1, 8, 153},  // capacity one short
  };
  // Taken before the loop; an unchanged count afterwards proves that no refused call reached the
  // engine.
  const uint32_t forwards = nnie_counters().forwards;
  for (const Case &c : cases) {
    const std::string out = captured([&] {
      EXPECT_EQ(ZELK_FaceMask_Predict(c.handle, c.pic, c.faces, c.count, c.results, c.capacity), c.code);
    });
    EXPECT_EQ(out, trace(kApi, "ZELK_FaceMask_Predict", c.line));
  }
  // The rows with a result array share this one, so a write by any of them would show here.
  EXPECT_EQ(results[0], -5);
  EXPECT_EQ(results[1], -6);
  EXPECT_EQ(results[2], -7);
  EXPECT_EQ(nnie_counters().forwards, forwards);
}

TEST_F(Api, PredictOnAFreeHandleGives4) {
  init_with(constant_net({0, 1}));
  Picture pic(64, 64, IMG_GRAY, false);
  const mask_face f = grid_face(0);
  int cls = -1;
  const std::string out = captured([&] { EXPECT_EQ(ZELK_FaceMask_Predict(7, &pic.img, &f, 1, &cls, 1), 4); });
  EXPECT_EQ(out, trace("FaceMaskManager", "Detect", 136) + trace(kApi, "ZELK_FaceMask_Predict", 160));
  EXPECT_EQ(cls, -1);
}

TEST(ClassRule, PairsWhoseSecondValueIsLarger) {
  // Values are read as pairs (0,1), (2,3) and so on, and the class is the number of pairs whose
  // second value is larger. {0, 1, 2, 3} has 1 > 0 and 3 > 2, giving 2; {0, 1, 3, 2} has only the
  // first, giving 1.
  struct Case {
    std::vector<int32_t> v;
    int cls;
  } cases[] = {
      {{}, 0},
      {{0, 0}, 0},                      // equal values do not count
      {{0, 1}, 1},
      {{1, 0}, 0},
      {{-5, -4}, 1},                    // signed comparison
      {{0, 1, 3, 2}, 1},
      {{0, 1, 2, 3}, 2},
      {{0, 1, 2, 3, 4, 5}, 0},          // three pairs: not a class
      {{0, 1, 9}, 1},                   // odd: the last value has no partner
      {{7}, 0},
  };
  for (const Case &c : cases) {
    // Exactly the face's values on the heap: a read beyond them is caught.
    std::vector<int32_t> v(c.v);
    // An empty row is passed as a null pointer with count 0, which must give class 0.
    EXPECT_EQ(predict_nnie::class_of(v.empty() ? nullptr : v.data(), static_cast<uint32_t>(v.size())), c.cls);
  }
}

// Networks whose output row is fixed classify every face by it.
TEST_F(Api, OutputRowsDecideTheClass) {
  // The class rule again, now through the engine. In {q12(1), 0, q12(-1)} the only pair falls and
  // the third value has no partner, so the class is 0.
  struct Case {
    std::vector<int32_t> row;
    int cls;
  } cases[] = {
      {{0, 0}, 0},
      {{0, 1}, 1},
      {{0, q12(1), 0, q12(2)}, 2},
      {{0, 1, 0, 1, 0, 1}, 0},
      {{q12(1), 0, q12(-1)}, 0},
      {{0, q12(1), q12(-3)}, 1},
  };
  Picture pic(320, 240, IMG_GRAY, true);
  const mask_face faces[2] = {grid_face(0), grid_face(17)};
  for (const Case &c : cases) {
    // Each row needs its own network, and Init returns 3 while a model is loaded, so every round
    // runs the full cycle from Init to UnInit.
    TempDir d;
    d.write_model("face_mask.bin", constant_net(c.row));
    ASSERT_EQ(ZELK_FaceMask_Init(d.path().c_str()), 0);
    const int h = start();
    int results[2] = {-1, -1};
    EXPECT_EQ(ZELK_FaceMask_Predict(h, &pic.img, faces, 2, results, 2), 0);
    EXPECT_EQ(results[0], c.cls);
    EXPECT_EQ(results[1], c.cls);
    ASSERT_EQ(ZELK_FaceMask_UnInit(), 0);
  }
}

// Faces in a 1280 x 720 picture, classified by the lower-darker network.
struct Grid : Api {
  // The base SetUp must come first: it checks for a clean start and resets the simulators, which
  // would otherwise wipe the counts of the model loaded here.
  void SetUp() override {
    Api::SetUp();
    init_with(lower_darker_net());
  }
  // Faces 1, 4, 7 and so on are of class 1. Neighbours often differ, so results shifted by one
  // place are noticed, and face 64 (64 % 3 = 1) is of class 1, so the lone face of a second run is
  // not a plain zero.
  static int expected(int k) { return k % 3 == 1 ? 1 : 0; }
  // Paints the first n grid faces on mid grey. The flush comes last because it has to cover every
  // pixel written before it.
  void paint(Picture &p, int n) {
    p.fill(128);
    for (int k = 0; k < n; ++k) paint_grid_face(p, k, expected(k));
    p.flush();
  }
};

TEST_F(Grid, OneSixtyFourAndSixtyFiveFaces) {
  const int h = start();
  Picture pic(kGridW, kGridH, IMG_GRAY, true);
  paint(pic, 65);
  std::vector<mask_face> faces;
  for (int k = 0; k < 65; ++k) faces.push_back(grid_face(k));
  // A run takes at most 64 faces: 65 need two runs, the second holding 65 - 64 = 1, which is what
  // last_num reports.
  struct Case {
    int count;
    uint32_t runs, last_num;
  } cases[] = {{1, 1, 1}, {2, 1, 2}, {64, 1, 64}, {65, 2, 1}};
  for (const Case &c : cases) {
    // Restarts the counts, so forwards and images belong to this Predict alone.
    zelk_sim_nnie_reset();
    // Longer than any count tried; the entries past the count must keep their -9.
    std::vector<int> results(70, -9);
    ASSERT_EQ(ZELK_FaceMask_Predict(h, &pic.img, faces.data(), c.count, results.data(), 70), 0) << c.count;
    const zelk_sim_nnie_counters n = nnie_counters();
    EXPECT_EQ(n.forwards, c.runs) << c.count;
    EXPECT_EQ(n.last_num, c.last_num) << c.count;
    EXPECT_EQ(n.images, static_cast<uint32_t>(c.count));
    for (int k = 0; k < c.count; ++k) EXPECT_EQ(results[k], expected(k)) << "face " << k << " of " << c.count;
    for (int k = c.count; k < 70; ++k) EXPECT_EQ(results[k], -9) << "untouched " << k;
  }
}

// The same faces classify the same from every kind of picture, in chip
// memory (engine copies) or in CPU memory (CPU copies).
TEST_F(Grid, EveryPictureKind) {
  const int h = start();
  // The pixel format and whether the picture lies in chip memory. One handle serves the four kinds
  // in turn, so nothing may be carried over from the previous format.
  struct Kind {
    uint32_t type;
    bool chip;
  } kinds[] = {{IMG_GRAY, false}, {IMG_BGR888, true}, {IMG_RGB888, false}, {IMG_YVU420SP, true}};
  std::vector<mask_face> faces;
  for (int k = 0; k < 20; ++k) faces.push_back(grid_face(k));
  for (const Kind &kind : kinds) {
    Picture pic(kGridW, kGridH, kind.type, kind.chip);
    paint(pic, 20);
    std::vector<int> results(20, -1);
    ASSERT_EQ(ZELK_FaceMask_Predict(h, &pic.img, faces.data(), 20, results.data(), 20), 0);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(results[k], expected(k)) << "type " << kind.type << " face " << k;
  }
}

// A face that cannot be prepared is classified from a black slot, not from
// the slot's previous face: (0, 0) means class 0 here, while the face the
// slot held before was of class 1.
TEST_F(Grid, UnpreparableFaceIsClassifiedFromBlack) {
  const int h = start();
  Picture pic(kGridW, kGridH, IMG_GRAY, true);
  paint(pic, 2);
  const mask_face good = grid_face(1);  // class 1
  int cls = -1;
  // Puts a class 1 face into the first slot. Without this run, a stale slot could not be told from
  // a black one below.
  ASSERT_EQ(ZELK_FaceMask_Predict(h, &pic.img, &good, 1, &cls, 1), 0);
  ASSERT_EQ(cls, 1);
  mask_face outside = good, no_denominator = good;
  // The left edge lies at 1290 / 1280 of the width, beyond the right border.
  outside.rect.x = ratio(kGridW + 10, kGridW);
  no_denominator.landmarks[2].y.denominator = 0;
  for (const mask_face &bad : {outside, no_denominator}) {
    // The bad face goes first, into the slot that held class 1. The call still returns 0 and its
    // good neighbour keeps its class.
    mask_face pair[2] = {bad, good};
    int results[2] = {-1, -1};
    ASSERT_EQ(ZELK_FaceMask_Predict(h, &pic.img, pair, 2, results, 2), 0);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 1);
  }
}

TEST_F(Grid, FailedInferenceReturnsTheRunnersCodeAndKeepsEarlierGroups) {
  const int h = start();
  Picture pic(kGridW, kGridH, IMG_GRAY, true);
  paint(pic, 65);
  std::vector<mask_face> faces;
  for (int k = 0; k < 65; ++k) faces.push_back(grid_face(k));
  std::vector<int> results(65, -9);
  // Makes the second forward fail: the first run of 64 faces succeeds and the run holding only
  // face 64 does not.
  zelk_sim_nnie_fail_forward(2, static_cast<int32_t>(0xA0338003u));
  const std::string out =
      captured([&] { EXPECT_EQ(ZELK_FaceMask_Predict(h, &pic.img, faces.data(), 65, results.data(), 65), 21); });
  EXPECT_TRUE(contains(out, trace("detect/predict_nnie", "detect", 148) + trace("FaceMask", "detect", 91) +
                                trace("FaceMaskManager", "Detect", 150) + trace(kApi, "ZELK_FaceMask_Predict", 160)))
      << out;
  for (int k = 0; k < 64; ++k) EXPECT_EQ(results[k], expected(k)) << k;
  // The failed run writes no class, so the caller's -9 stays.
  EXPECT_EQ(results[64], -9);
}

TEST_F(Api, FailedStartUnloadsTheModelUntilReinitialised) {
  init_with(constant_net({0, 1}));
  const int first = start();
  // Makes the next chip memory allocation fail, which falls within the second Start.
  zelk_sim_mmz_fail_alloc(1, static_cast<int32_t>(0xA002800Cu));
  int h = 42;
  const std::string out = captured([&] { EXPECT_NE(ZELK_FaceMask_Start(&h), 0); });
  EXPECT_TRUE(contains(out, trace("detect/predict_nnie", "predict_start", 70) + trace("FaceMask", "start", 69) +
                                trace("FaceMaskManager", "Start", 66) + trace(kApi, "ZELK_FaceMask_Start", 98)))
      << out;
  EXPECT_EQ(h, 42);
  // The model is gone even though the first handle is still started.
  EXPECT_EQ(nnie_counters().models_live, 0u);
  // No new allocation failure is set up here; Start fails because the model has been unloaded.
  captured([&] { EXPECT_NE(ZELK_FaceMask_Start(&h), 0); });
  EXPECT_EQ(h, 42);
  // The older handle can still be stopped normally, and UnInit then Init brings the library back.
  ASSERT_EQ(ZELK_FaceMask_Stop(first), 0);
  ASSERT_EQ(ZELK_FaceMask_UnInit(), 0);
  ASSERT_EQ(ZELK_FaceMask_Init(dir.path().c_str()), 0);
  EXPECT_EQ(start(), 0);
}

TEST_F(Api, UninitStopsEveryHandle) {
  init_with(constant_net({0, 1}));
  for (int i = 0; i < 6; ++i) start();
  ASSERT_EQ(ZELK_FaceMask_Stop(2), 0);
  // One task buffer per started handle: six started, one stopped, five left.
  EXPECT_EQ(nnie_counters().tsk_bufs_live, 5u);
  ASSERT_EQ(ZELK_FaceMask_UnInit(), 0);
  EXPECT_EQ(nnie_counters().tsk_bufs_live, 0u);
  EXPECT_EQ(nnie_counters().models_live, 0u);
  // UnInit must also clear the manager's busy marks, or a later Init would begin with handles
  // already taken.
  for (int i = 0; i < FM_MAX_HANDLES; ++i) EXPECT_EQ(globalObj::instance().manager.busy[i], 0);
  EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u);
}

}  // namespace
