// Face crop and preprocessing: crop geometry, the reduced crop's pixels,
// luma of colour pictures, placement of the landmark region into a slot,
// black slots for faces that cannot be prepared, and the cache discipline
// of the grey crop.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "face_mask/detect/preprocess.h"
#include "face_mask/detect/preprocess_rows.h"
#include "fm_test_util.h"
#include "fp_detect/detect/bilinear_resizer.h"
#include "zelk_sim_ive.h"
#include "zelk_sim_mmz.h"

using namespace fm_test;
using ZELK_NS::blob_info;
using ZELK_NS::crop_geometry;
using ZELK_NS::mask_preprocess;

namespace {

struct Preprocess : ::testing::Test {
  void SetUp() override {
    ZELK_NS::build_luma_tables();
    ZELK_NS::fill_saturation_tables();
    zelk_sim_mmz_reset();
    zelk_sim_ive_reset();
    pre.start();
  }
  void TearDown() override { pre.stop(); }
  mask_preprocess pre;
};

// A one-plane slot of side x side bytes with its blob_info, pre-filled so
// that unwritten bytes show.
struct Slot {
  explicit Slot(int32_t side, int32_t stride = 48) : bytes(static_cast<size_t>(stride) * side, 0x77) {
    target.virt = bytes.data();
    target.width = target.height = side;
    target.chn = 1;
    target.stride = stride;
    target.plane_size = stride * side;
    target.total_size = target.plane_size;
  }
  uint8_t at(int32_t x, int32_t y) const { return bytes[static_cast<size_t>(y) * target.stride + x]; }
  std::vector<uint8_t> bytes;
  blob_info target;
};

hisi_image picture_of(int32_t w, int32_t h) {
  hisi_image p;
  memset(&p, 0, sizeof(p));
  p.type = IMG_GRAY;
  p.width = w;
  p.height = h;
  return p;
}

const Point kCentre[5] = {{30, 35}, {70, 35}, {50, 55}, {35, 75}, {65, 75}};

TEST(CropGeometry, MarginReductionAndEvenGrid) {
  struct Case {
    const char *what;
    int32_t W, H, x, y, w, h;
    crop_geometry crop;
    int32_t box[4];
  } cases[] = {
      {"100 x 120 at (50, 40)", 640, 480, 50, 40, 100, 120, {26, 16, 0, 148, 168}, {24, 24, 100, 120}},
      {"400 x 400: shift 2, odd top row", 1280, 720, 200, 100, 400, 400, {120, 24, 2, 140, 138}, {20, 19, 100, 100}},
      {"odd left column", 640, 480, 51, 40, 100, 120, {28, 16, 0, 146, 168}, {23, 24, 100, 120}},
      {"odd reduced column at shift 1", 1280, 720, 303, 100, 200, 200, {264, 60, 1, 138, 140}, {19, 20, 100, 100}},
      {"clipped at the right edge", 640, 480, 560, 40, 100, 120, {536, 16, 0, 104, 168}, {24, 24, 100, 120}},
      {"margin cut at the top-left corner", 640, 480, 10, 5, 100, 120, {0, 0, 0, 148, 168}, {10, 5, 100, 120}},
  };
  for (const Case &c : cases) {
    const mask_face f = face_px(c.x, c.y, c.w, c.h, kCentre, c.W, c.H);
    crop_geometry g;
    int32_t box[4];
    float lm[10];
    ASSERT_TRUE(mask_preprocess::crop_of(picture_of(c.W, c.H), f, &g, box, lm)) << c.what;
    EXPECT_EQ(g.left, c.crop.left) << c.what;
    EXPECT_EQ(g.top, c.crop.top) << c.what;
    EXPECT_EQ(g.shift, c.crop.shift) << c.what;
    EXPECT_EQ(g.width, c.crop.width) << c.what;
    EXPECT_EQ(g.height, c.crop.height) << c.what;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(box[i], c.box[i]) << c.what << " box " << i;
    const float scale = static_cast<float>(1 << g.shift);
    for (int k = 0; k < 5; ++k) {
      EXPECT_FLOAT_EQ(lm[2 * k], static_cast<float>(c.x + kCentre[k].x - g.left) / scale) << c.what;
      EXPECT_FLOAT_EQ(lm[2 * k + 1], static_cast<float>(c.y + kCentre[k].y - g.top) / scale) << c.what;
    }
  }
}

TEST(CropGeometry, FacesThatCannotBePrepared) {
  const hisi_image pic = picture_of(640, 480);
  // Outside: even the margin-widened crop starts beyond the picture.
  mask_face right = face_px(665, 40, 100, 120, kCentre, 640, 480);
  mask_face below = face_px(50, 504, 100, 120, kCentre, 640, 480);
  mask_face tiny = face_px(50, 40, 1, 1, kCentre, 640, 480);
  mask_face no_x = face_px(50, 40, 100, 120, kCentre, 640, 480);
  no_x.landmarks[0].x.denominator = 0;
  mask_face no_y = no_x;
  no_y.landmarks[0].x.denominator = 640;
  no_y.landmarks[4].y.denominator = 0;
  for (const mask_face &f : {right, below, tiny, no_x, no_y}) {
    crop_geometry g;
    int32_t box[4];
    float lm[10];
    EXPECT_FALSE(mask_preprocess::crop_of(pic, f, &g, box, lm));
  }
  // Ratios of a huge picture that no 32-bit position holds.
  mask_face huge = face_px(0, 0, 100, 120, kCentre, 640, 480);
  huge.rect.x = ratio(-32768, 1);
  huge.rect.w = ratio(32767, 1);
  crop_geometry hg;
  int32_t hbox[4];
  float hlm[10];
  EXPECT_FALSE(mask_preprocess::crop_of(picture_of(1 << 20, 480), huge, &hg, hbox, hlm));

  // A zero denominator of the box itself counts as 0 pixels.
  mask_face zero_x = face_px(50, 40, 100, 120, kCentre, 640, 480);
  zero_x.rect.x.denominator = 0;
  crop_geometry g;
  int32_t box[4];
  float lm[10];
  ASSERT_TRUE(mask_preprocess::crop_of(pic, zero_x, &g, box, lm));
  EXPECT_EQ(g.left, 0);
  EXPECT_EQ(box[0], 0);
}

// Every 2^s-th pixel of every 2^s-th row from (L, T), by the engine (chip
// memory) or by the CPU (ordinary memory).
TEST_F(Preprocess, ReducedCropTakesEveryNthPixel) {
  for (bool chip : {true, false}) {
    for (int32_t side : {100, 400}) {
      Picture pic(1280, 720, IMG_GRAY, chip);
      for (int32_t y = 0; y < 720; ++y)
        for (int32_t x = 0; x < 1280; ++x) pic.set_grey(x, y, static_cast<uint8_t>(x * 7 + y * 13));
      pic.flush();
      const mask_face f = face_px(201, 101, side, side, kCentre, 1280, 720);
      crop_geometry g;
      int32_t box[4];
      float lm[10];
      ASSERT_TRUE(mask_preprocess::crop_of(pic.img, f, &g, box, lm));
      zelk_sim_ive_reset();
      ASSERT_EQ(pre.get_face(pic.img, f, box, lm), 0);
      zelk_sim_ive_counters c;
      zelk_sim_ive_get_counters(&c);
      EXPECT_EQ(c.submitted[ZELK_SIM_IVE_DMA] > 0, chip) << "engine copy for chip memory only";
      const hisi_image &gray = pre.gray();
      ASSERT_EQ(gray.width, g.width);
      ASSERT_EQ(gray.height, g.height);
      ASSERT_EQ(gray.type, static_cast<uint32_t>(IMG_GRAY));
      int wrong = 0;
      for (int32_t i = 0; i < gray.height; ++i)
        for (int32_t j = 0; j < gray.width; ++j) {
          const int32_t x = g.left + (j << g.shift), y = g.top + (i << g.shift);
          if (gray.virt[0][static_cast<size_t>(i) * gray.stride[0] + j] != static_cast<uint8_t>(x * 7 + y * 13))
            ++wrong;
        }
      EXPECT_EQ(wrong, 0) << "chip " << chip << " side " << side;
    }
  }
}

// BGR and RGB pictures of one scene give the same grey crop; black and white
// land on 16 and 235.
TEST_F(Preprocess, ColourPicturesGiveTheSameLuma) {
  std::mt19937 rng(7);
  std::vector<uint8_t> scene(640 * 480 * 3);
  for (uint8_t &b : scene) b = static_cast<uint8_t>(rng());
  const mask_face f = face_px(50, 40, 100, 120, kCentre, 640, 480);
  std::vector<std::vector<uint8_t>> crops;
  for (uint32_t type : {IMG_RGB888, IMG_BGR888}) {
    for (bool chip : {true, false}) {
      Picture pic(640, 480, type, chip);
      for (int32_t y = 0; y < 480; ++y)
        for (int32_t x = 0; x < 640; ++x) {
          const uint8_t *s = &scene[(static_cast<size_t>(y) * 640 + x) * 3];
          pic.set(x, y, s[0], s[1], s[2]);
        }
      pic.set(50, 40, 0, 0, 0);        // crop pixel (24, 24)
      pic.set(52, 40, 255, 255, 255);  // crop pixel (26, 24)
      pic.flush();
      int32_t box[4];
      float lm[10];
      ASSERT_EQ(pre.get_face(pic.img, f, box, lm), 0);
      const hisi_image &gray = pre.gray();
      ASSERT_EQ(gray.width, 148);
      ASSERT_EQ(gray.height, 168);
      EXPECT_EQ(gray.virt[0][24 * gray.stride[0] + 24], 16);
      EXPECT_EQ(gray.virt[0][24 * gray.stride[0] + 26], 235);
      std::vector<uint8_t> crop;
      for (int32_t i = 0; i < gray.height; ++i)
        crop.insert(crop.end(), gray.virt[0] + i * gray.stride[0], gray.virt[0] + i * gray.stride[0] + gray.width);
      crops.push_back(crop);
    }
  }
  for (size_t i = 1; i < crops.size(); ++i) EXPECT_EQ(crops[i], crops[0]) << "variant " << i;
}

// The landmark region of a face lies in the crop: the whole slot is the
// picture. Reaching above the crop (face at the picture's top edge): black
// rows at the top of the slot.
TEST_F(Preprocess, RegionInsideFillsTheSlotAndAboveLeavesBlackRows) {
  Picture pic(640, 480, IMG_GRAY, true);
  pic.fill(200);
  pic.flush();
  // Landmarks of a 100 x 100 box: the region spans rows -12 .. 100 of the crop
  // when the box touches the top edge, rows 8 .. 120 otherwise.
  const Point lm[5] = {{30, 10}, {70, 10}, {50, 30}, {35, 50}, {65, 50}};
  struct Case {
    int32_t y;
    int32_t black_rows;
  } cases[] = {{100, 0}, {0, 3}};
  for (const Case &c : cases) {
    Slot slot(32);
    ASSERT_EQ(pre.get_output(pic.img, face_px(100, c.y, 100, 100, lm, 640, 480), slot.target), 0);
    for (int32_t y = 0; y < 32; ++y)
      for (int32_t x = 0; x < 32; ++x)
        ASSERT_EQ(slot.at(x, y), y < c.black_rows ? 0 : 200) << "row " << y << " col " << x << " face y " << c.y;
    for (int32_t y = 0; y < 32; ++y) EXPECT_EQ(slot.at(32, y), 0x77) << "beyond the width";
  }
}

TEST_F(Preprocess, FacesThatCannotBePreparedGetABlackSlot) {
  Picture pic(640, 480, IMG_GRAY, true);
  pic.fill(200);
  pic.flush();
  const Point far_right[5] = {{530, 35}, {570, 35}, {550, 55}, {535, 75}, {565, 75}};
  const Point one_point[5] = {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
  mask_face no_denominator = face_px(50, 40, 100, 120, kCentre, 640, 480);
  no_denominator.landmarks[3].x.denominator = 0;
  struct Case {
    const char *what;
    mask_face face;
  } cases[] = {
      {"box right of the picture", face_px(664, 40, 100, 120, kCentre, 640, 480)},
      {"box below the picture", face_px(50, 504, 100, 120, kCentre, 640, 480)},
      {"zero landmark denominator", no_denominator},
      {"region under 2 x 2 crop pixels", face_px(300, 200, 2, 2, one_point, 640, 480)},
      {"region wholly outside the crop", face_px(50, 40, 100, 120, far_right, 640, 480)},
  };
  for (const Case &c : cases) {
    Slot slot(32);
    EXPECT_NE(pre.get_output(pic.img, c.face, slot.target), 0) << c.what;
    for (int32_t y = 0; y < 32; ++y)
      for (int32_t x = 0; x < 32; ++x) ASSERT_EQ(slot.at(x, y), 0) << c.what;
  }
}

TEST_F(Preprocess, CropBufferThatCannotBeAllocatedGivesABlackSlot) {
  Picture pic(640, 480, IMG_GRAY, true);
  pic.fill(200);
  pic.flush();
  mask_preprocess fresh;
  fresh.start();
  Slot slot(32);
  zelk_sim_mmz_fail_alloc(1, static_cast<int32_t>(0xA002800Cu));
  const std::string out = captured(
      [&] { EXPECT_EQ(fresh.get_output(pic.img, face_px(50, 40, 100, 120, kCentre, 640, 480), slot.target), 1); });
  EXPECT_TRUE(contains(out, trace("detect/../hisi/hisi_mmz_mem", "init", 62) +
                                trace("detect/preprocess", "get_output", 52)))
      << out;
  for (int32_t y = 0; y < 32; ++y)
    for (int32_t x = 0; x < 32; ++x) ASSERT_EQ(slot.at(x, y), 0);
  // The holder stayed empty: the next face allocates and is prepared.
  EXPECT_EQ(fresh.get_output(pic.img, face_px(50, 40, 100, 120, kCentre, 640, 480), slot.target), 0);
  EXPECT_EQ(slot.at(5, 5), 200);
  fresh.stop();
}

// The CPU writes the grey crop of a colour face; the engine writes the same
// buffer for the next grey face. The engine's pixels must win.
TEST_F(Preprocess, EngineCopyAfterCpuLumaIsNotOverwritten) {
  Picture colour(640, 480, IMG_BGR888, true);
  colour.fill(0);
  colour.flush();
  Picture grey(640, 480, IMG_GRAY, true);
  grey.fill(100);
  grey.flush();
  const mask_face f = face_px(50, 40, 100, 120, kCentre, 640, 480);
  int32_t box[4];
  float lm[10];
  ASSERT_EQ(pre.get_face(colour.img, f, box, lm), 0);
  ASSERT_EQ(pre.gray().virt[0][0], 16);
  zelk_sim_ive_reset();
  ASSERT_EQ(pre.get_face(grey.img, f, box, lm), 0);
  zelk_sim_ive_counters c;
  zelk_sim_ive_get_counters(&c);
  ASSERT_GT(c.submitted[ZELK_SIM_IVE_DMA], 0u);
  const hisi_image &gray = pre.gray();
  int wrong = 0;
  for (int32_t i = 0; i < gray.height; ++i)
    for (int32_t j = 0; j < gray.width; ++j) wrong += gray.virt[0][i * gray.stride[0] + j] != 100;
  EXPECT_EQ(wrong, 0);
}

}  // namespace

namespace {

// The luma of only the pixels the resampling reads gives the slot of the
// whole crop's luma, byte for byte: random colour pictures (both byte
// orders, in chip memory and ordinary memory), faces of several sizes
// (reductions by 1, 2 and 4) and positions whose regions fall inside the
// crop or leave it at any side.
TEST_F(Preprocess, RegionLumaGivesTheSlotOfTheWholeCropLuma) {
  std::mt19937 rng(8);
  auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
  mask_preprocess whole;
  whole.start();
  whole.set_whole_crop_luma(true);
  int compared = 0, partial = 0;
  for (uint32_t type : {IMG_RGB888, IMG_BGR888}) {
    for (bool chip : {true, false}) {
      Picture pic(1280, 720, type, chip);
      for (int32_t y = 0; y < 720; ++y)
        for (int32_t x = 0; x < 1280; ++x)
          pic.set(x, y, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()));
      pic.flush();
      for (int i = 0; i < 40; ++i) {
        const int32_t side = pick(0, 2) == 0 ? pick(20, 60) : pick(60, 600);
        const int32_t w = side, h = side + pick(-side / 4, side / 4);
        const int32_t x = pick(-w / 3, 1280 - 2 * w / 3), y = pick(-h / 3, 720 - 2 * h / 3);
        // Landmarks spread a little beyond the usual, so some regions leave the crop.
        Point lm[5];
        const int32_t base[5][2] = {{30, 35}, {70, 35}, {50, 55}, {35, 75}, {65, 75}};
        for (int k = 0; k < 5; ++k) {
          lm[k].x = base[k][0] * w / 100 + pick(-w / 8, w / 8);
          lm[k].y = base[k][1] * h / 100 + pick(-h / 5, h / 5);
        }
        const mask_face f = face_px(x, y, w, h, lm, 1280, 720);
        Slot a(40), b(40);
        const int ra = pre.get_output(pic.img, f, a.target);
        const int rb = whole.get_output(pic.img, f, b.target);
        ASSERT_EQ(ra, rb) << i;
        ASSERT_EQ(a.bytes, b.bytes) << "face " << i << " at " << x << ", " << y << " size " << w << " x " << h;
        if (ra == 0) ++compared;
        for (int32_t r = 0; ra == 0 && r < 40; ++r) {
          if (a.at(0, r) == 0 && a.at(39, r) == 0) {
            ++partial;
            break;
          }
        }
      }
    }
  }
  whole.stop();
  EXPECT_GT(compared, 80);
  EXPECT_GT(partial, 0);
}

}  // namespace

namespace {

// The luma rows this CPU runs, best first, then the reference row.
std::vector<ZELK_NS::luma_row_fn> runnable_luma_rows() {
  std::vector<ZELK_NS::luma_row_fn> rows;
  for (size_t i = 0; i < ZELK_NS::luma_row_variant_count; ++i) {
    const auto &e = ZELK_NS::luma_row_variants[i];
    if (e.fn != nullptr && (e.needs & zelk_fastpath::cpu_features()) == e.needs) rows.push_back(e.fn);
  }
  rows.push_back(ZELK_NS::luma_row_reference);
  return rows;
}

// The switch and the table decide which luma row the preprocessing takes.
TEST(LumaRows, ActiveRowFollowsTheTableAndTheSwitch) {
  const std::vector<ZELK_NS::luma_row_fn> rows = runnable_luma_rows();
  EXPECT_EQ(ZELK_NS::luma_active_row(), rows.front());
#if defined(__ARM_NEON) || defined(__ARM_NEON__)
  EXPECT_NE(ZELK_NS::luma_active_row(), ZELK_NS::luma_row_reference);
#endif
  zelk_fastpath::force_reference(true);
  EXPECT_EQ(ZELK_NS::luma_active_row(), ZELK_NS::luma_row_reference);
  zelk_fastpath::force_reference(false);
}

// The reference row is the tables' formula; each vector row gives its bytes
// at widths 0 .. 70 from every alignment, in both byte orders, over random
// pixels and over rows that walk every table entry of every channel.
TEST(LumaRows, EveryRunnableRowMatchesTheReference) {
  ZELK_NS::build_luma_tables();
  const ZELK_NS::luma_tables &t = ZELK_NS::luma_table();
  std::mt19937 rng(23);
  std::vector<uint8_t> src(3 * 256 + 8);
  for (auto &b : src) b = static_cast<uint8_t>(rng());
  uint8_t one[1];
  for (bool rgb : {true, false}) {
    ZELK_NS::luma_row_reference(src.data(), one, 1, rgb);
    const int ri = rgb ? 0 : 2, bi = rgb ? 2 : 0;
    EXPECT_EQ(one[0], (t.tr[src[ri]] + t.tg[src[1]] + t.tb[src[bi]] + 1081344) >> 16);
  }
  const std::vector<ZELK_NS::luma_row_fn> rows = runnable_luma_rows();
  for (size_t k = 0; k + 1 < rows.size(); ++k) {
    const ZELK_NS::luma_row_fn v = rows[k];
    for (bool rgb : {true, false}) {
      for (int32_t n = 0; n <= 70; ++n) {
        for (int32_t off = 0; off < 4; ++off) {
          for (auto &b : src) b = static_cast<uint8_t>(rng());
          std::vector<uint8_t> a(80, 0x55), b(80, 0x55);
          v(src.data() + off, &a[off], n, rgb);
          ZELK_NS::luma_row_reference(src.data() + off, &b[off], n, rgb);
          ASSERT_EQ(a, b) << "row " << k << " n " << n << " offset " << off << " rgb " << rgb;
        }
      }
      // Channel q walks 0 .. 255 while the others stay random: every entry
      // of every table meets the vector arithmetic.
      for (int q = 0; q < 3; ++q) {
        for (int32_t i = 0; i < 256; ++i) {
          for (int c = 0; c < 3; ++c) src[3 * i + c] = c == q ? static_cast<uint8_t>(i) : static_cast<uint8_t>(rng());
        }
        std::vector<uint8_t> a(256), b(256);
        v(src.data(), a.data(), 256, rgb);
        ZELK_NS::luma_row_reference(src.data(), b.data(), 256, rgb);
        ASSERT_EQ(a, b) << "row " << k << " channel " << q << " rgb " << rgb;
      }
    }
  }
}

}  // namespace
