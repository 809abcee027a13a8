// The resizer's fast path against its reference, byte for byte: random
// source types, sizes, rectangle offsets, strides, destination sizes and
// pixel values, with the fast paths on and with every reference forced; and
// each vector row set this CPU runs, with the tail rule, against the
// reference rows at every width around the vector step.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fp_detect/detect/bilinear_resizer.h"
#include "fp_detect/detect/resize_rows.h"

namespace {

using namespace ZELK_NS;

struct Case {
  uint32_t type;
  int32_t pic_w, pic_h, stride_pad;  // picture the source rectangle lies in
  int32_t x0, y0, sw, sh;            // source rectangle
  int32_t dw, dh, dst_stride, plane_pad;
  int values;                        // 0: random bytes, 1: only 0 and 255, 2: one flat value
};

// Runs one case through both implementations over identical buffers
// pre-filled with the same bytes; true when every byte agrees.
::testing::AssertionResult same_bytes(const Case &c, std::mt19937 &rng) {
  const int32_t bpp = (c.type == IMG_RGB888 || c.type == IMG_BGR888) ? 3 : 1;
  const int32_t stride = c.pic_w * bpp + c.stride_pad;
  std::vector<uint8_t> pic(static_cast<size_t>(stride) * c.pic_h);
  const uint8_t flat = static_cast<uint8_t>(rng());
  for (auto &b : pic) {
    b = c.values == 0 ? static_cast<uint8_t>(rng()) : (c.values == 1 ? ((rng() & 1) ? 255 : 0) : flat);
  }
  hisi_image frame{};
  frame.type = c.type;
  frame.width = c.pic_w;
  frame.height = c.pic_h;
  frame.stride[0] = static_cast<uint32_t>(stride);
  frame.virt[0] = pic.data();
  const int32_t plane = c.dst_stride * c.dh + c.plane_pad;
  std::vector<uint8_t> a(static_cast<size_t>(plane) * 3), b;
  for (auto &v : a) v = static_cast<uint8_t>(rng());
  b = a;
  blob_info ta{a.data(), c.dw, c.dh, 3, c.dst_stride, plane, plane * 3};
  blob_info tb = ta;
  tb.virt = b.data();
  bilinear_resizer ra, rb;
  if (resizer_alloc(ra) != 0 || resizer_alloc(rb) != 0) return ::testing::AssertionFailure() << "no memory";
  const int sa = resize_into_blob(ra, frame, c.x0, c.x0 + c.sw - 1, c.y0, c.y0 + c.sh - 1, ta);
  const int sb = resize_into_blob_reference(rb, frame, c.x0, c.x0 + c.sw - 1, c.y0, c.y0 + c.sh - 1, tb);
  resizer_free(ra);
  resizer_free(rb);
  auto failure = [&]() {
    return ::testing::AssertionFailure() << "type " << c.type << " " << c.sw << "x" << c.sh << " at (" << c.x0
                                         << ", " << c.y0 << ") -> " << c.dw << "x" << c.dh << " stride "
                                         << c.dst_stride << " values " << c.values << ": ";
  };
  if (sa != sb) return failure() << "status " << sa << " vs " << sb;
  if (sa != 0) return failure() << "refused";
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      return failure() << "byte " << i << " (plane " << i / plane << ", row " << (i % plane) / c.dst_stride
                       << ", column " << (i % plane) % c.dst_stride << "): " << int(a[i]) << " vs " << int(b[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

int32_t pick(std::mt19937 &rng, int32_t lo, int32_t hi) {
  return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
}

Case random_case(std::mt19937 &rng) {
  static const uint32_t kTypes[] = {IMG_BGR888, IMG_RGB888, IMG_GRAY};
  Case c{};
  c.type = kTypes[pick(rng, 0, 2)];
  const int32_t c3 = c.type == IMG_GRAY ? 1 : 3;
  // Widths around the vector step of 16 and ordinary ones.
  static const int32_t kWidths[] = {2, 3, 15, 16, 17, 31, 32, 33, 47, 48, 49};
  c.sw = pick(rng, 0, 3) == 0 ? kWidths[pick(rng, 0, 10)] : pick(rng, 2, 260);
  c.sh = pick(rng, 2, 120);
  const int32_t max_dw = std::min<int32_t>(RESIZER_ROW_INTS / c3, RESIZER_MAX_DIM_SUM - 1);
  switch (pick(rng, 0, 4)) {
    case 0:  // same size: the copy into planes
      c.dw = c.sw;
      c.dh = c.sh;
      break;
    case 1:  // same width, other height
      c.dw = c.sw;
      c.dh = pick(rng, 1, 200);
      break;
    case 2:  // strong upscale (weights far outside 0..2048 at the edges)
      c.dw = pick(rng, std::min(c.sw, max_dw), std::min(max_dw, 8 * c.sw));
      c.dh = pick(rng, c.sh, 8 * c.sh);
      break;
    default:
      c.dw = c.type == IMG_GRAY || pick(rng, 0, 3) ? pick(rng, 1, 300) : kWidths[pick(rng, 0, 10)];
      c.dh = pick(rng, 1, 200);
  }
  c.dw = std::min(c.dw, max_dw);
  if (c.dw + c.dh > RESIZER_MAX_DIM_SUM) c.dh = RESIZER_MAX_DIM_SUM - c.dw;
  c.x0 = pick(rng, 0, 5);
  c.y0 = pick(rng, 0, 5);
  c.pic_w = c.x0 + c.sw + pick(rng, 0, 3);
  c.pic_h = c.y0 + c.sh + pick(rng, 0, 3);
  c.stride_pad = pick(rng, 0, 17);
  c.dst_stride = c.dw + pick(rng, 0, 20);
  c.plane_pad = pick(rng, 0, 40);
  c.values = pick(rng, 0, 5) < 4 ? 0 : pick(rng, 1, 2);
  return c;
}

class ResizerFast : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fill_saturation_tables();
    zelk_fastpath::force_reference(!GetParam());
  }
  void TearDown() override { zelk_fastpath::force_reference(false); }
};

TEST_P(ResizerFast, RandomCasesMatchTheReference) {
  std::mt19937 rng(GetParam() ? 1234 : 4321);
  for (int i = 0; i < 1500; ++i) {
    const Case c = random_case(rng);
    ASSERT_TRUE(same_bytes(c, rng)) << "case " << i;
  }
}

TEST_P(ResizerFast, CameraSizesMatchTheReference) {
  const Case cases[] = {
      {IMG_BGR888, 480, 270, 0, 0, 0, 480, 270, 480, 270, 480, 480 * 18, 0},    // 1:1 person input
      {IMG_RGB888, 480, 270, 0, 0, 0, 480, 270, 320, 180, 320, 320 * 60, 0},    // face input
      {IMG_BGR888, 1920, 1080, 0, 0, 0, 1920, 1080, 480, 270, 480, 0, 0},       // full frame
      {IMG_BGR888, 320, 180, 0, 0, 0, 320, 180, 320, 240, 320, 0, 1},           // upscale
      {IMG_GRAY, 148, 168, 4, 11, 45, 127, 113, 64, 64, 64, 0, 0},              // face-mask region
      {IMG_GRAY, 40, 30, 0, 0, 0, 2, 2, 300, 200, 300, 0, 1},                   // 2 x 2 to 300 x 200
      {IMG_BGR888, 40, 30, 0, 3, 2, 2, 2, 460, 400, 460, 0, 1},                  // extremes in both directions
  };
  std::mt19937 rng(99);
  int run = 0;
  for (const Case &c : cases) {
    // The face-mask build's smaller buffers take only some of these.
    const int32_t bpp = c.type == IMG_GRAY ? 1 : 3;
    if (c.dw * bpp > RESIZER_ROW_INTS || c.dw + c.dh > RESIZER_MAX_DIM_SUM) continue;
    EXPECT_TRUE(same_bytes(c, rng));
    ++run;
  }
  EXPECT_GE(run, 2);
}

TEST_P(ResizerFast, RefusalsMatchTheReference) {
  std::mt19937 rng(5);
  Case too_small{IMG_BGR888, 10, 10, 0, 0, 0, 1, 5, 8, 8, 8, 0, 0};
  Case too_wide{IMG_BGR888, 10, 10, 0, 0, 0, 10, 10, RESIZER_ROW_INTS / 3 + 1, 2, RESIZER_ROW_INTS / 3 + 1, 0, 0};
  for (const Case &c : {too_small, too_wide}) {
    const ::testing::AssertionResult r = same_bytes(c, rng);
    ASSERT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("refused"), std::string::npos) << r.message();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ResizerFast, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "FastPaths" : "ReferencesForced"; });

// The row sets this CPU runs (the tail rule applied), best first; and the
// reference rows.
std::vector<const resize_rows *> runnable_row_sets() {
  std::vector<const resize_rows *> sets;
  for (size_t i = 0; i < resize_row_variant_count; ++i) {
    const auto &e = resize_row_variants[i];
    if (e.fn != nullptr && (e.needs & zelk_fastpath::cpu_features()) == e.needs)
      sets.push_back(e.fn);
  }
  sets.push_back(&resize_rows_reference);
  return sets;
}

// The switch and the table decide which rows the resizer takes.
TEST(ResizeRows, ActiveRowsFollowTheTableAndTheSwitch) {
  const std::vector<const resize_rows *> sets = runnable_row_sets();
  EXPECT_EQ(&resize_active_rows(), sets.front());
#if defined(__ARM_NEON) || defined(__ARM_NEON__)
  EXPECT_STREQ(resize_active_rows().name, "neon");
#endif
  zelk_fastpath::force_reference(true);
  EXPECT_EQ(&resize_active_rows(), &resize_rows_reference);
  zelk_fastpath::force_reference(false);
  EXPECT_EQ(&resize_active_rows(), sets.front());
}

// Each vector row set against the reference rows at widths 0 .. 70, from
// every alignment of source and destination, over random values and weights.
TEST(ResizeRows, EveryRunnableSetMatchesTheReferenceRows) {
  const std::vector<const resize_rows *> sets = runnable_row_sets();
  for (size_t set = 0; set + 1 < sets.size(); ++set) {
  const resize_rows &v = *sets[set];
  const resize_rows &c = resize_rows_reference;
  std::printf("vector rows: %s\n", v.name);
  std::mt19937 rng(17 + static_cast<unsigned>(set));
  std::vector<uint8_t> src(3 * 80 + 8);
  std::vector<int32_t> hu(80 + 8), hl(80 + 8);
  for (int32_t n = 0; n <= 70; ++n) {
    for (int32_t off = 0; off < 4; ++off) {
      for (auto &b : src) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> p1(3 * 80, 1), p2(3 * 80, 1);
      v.split3(src.data() + off, &p1[off], &p1[80 + off], &p1[160 + off], n);
      c.split3(src.data() + off, &p2[off], &p2[80 + off], &p2[160 + off], n);
      ASSERT_EQ(p1, p2) << "split3 n " << n << " offset " << off;
      std::vector<int32_t> w1(3 * 80, 7), w2(3 * 80, 7);
      v.widen3(src.data() + off, &w1[off], &w1[80 + off], &w1[160 + off], n);
      c.widen3(src.data() + off, &w2[off], &w2[80 + off], &w2[160 + off], n);
      ASSERT_EQ(w1, w2) << "widen3 n " << n << " offset " << off;
      v.widen1(src.data() + off, &w1[off], n);
      c.widen1(src.data() + off, &w2[off], n);
      ASSERT_EQ(w1, w2) << "widen1 n " << n << " offset " << off;
      // Sums as the resizer makes them: narrow, and wide with negative weights.
      for (int wide = 0; wide < 2; ++wide) {
        const int32_t h_lo = wide ? -1023 * 255 : 0, h_hi = wide ? 3071 * 255 : 2048 * 255;
        for (size_t i = 0; i < hu.size(); ++i) {
          hu[i] = pick(rng, h_lo, h_hi);
          hl[i] = pick(rng, 0, 3) == 0 ? (pick(rng, 0, 1) ? h_lo : h_hi) : pick(rng, h_lo, h_hi);
        }
        const int32_t a = wide ? 0 : pick(rng, -1023, 2048);
        const int32_t wy1 = wide ? pick(rng, 0, 2048) : a, wy0 = 2048 - wy1;
        std::vector<uint8_t> b1(80, 3), b2(80, 3);
        v.blend(&hu[off], &hl[off], wy0, wy1, &b1[off], n);
        c.blend(&hu[off], &hl[off], wy0, wy1, &b2[off], n);
        ASSERT_EQ(b1, b2) << v.name << " blend n " << n << " offset " << off << " wide " << wide;
      }
    }
  }
  }
}

// The horizontal pass of each vector row set against the reference rows at
// widths 0 .. 70: random column positions (ascending as the resizer makes
// them, or in any order, many at the last pair of the row) and random
// weights (pairs summing to 2048 within 0..2048, upscaling pairs down to
// -1023, and the 16-bit extremes). The source row is exactly as long as the
// positions need, so a read beyond it shows under the address sanitizer.
TEST(ResizeRows, EveryRunnableSetMatchesTheReferenceHorizontalPass) {
  const std::vector<const resize_rows *> sets = runnable_row_sets();
  for (size_t set = 0; set + 1 < sets.size(); ++set) {
    const resize_rows &v = *sets[set];
    std::mt19937 rng(71 + static_cast<unsigned>(set));
    for (int c = 1; c <= 3; c += 2) {
      for (int32_t n = 0; n <= 70; ++n) {
        for (int trial = 0; trial < 6; ++trial) {
          const int32_t len = pick(rng, 2 * c, 300);  // source row bytes
          std::vector<uint8_t> src(static_cast<size_t>(len));
          for (auto &b : src) b = trial == 5 ? 255 : static_cast<uint8_t>(rng());
          std::vector<int32_t> xofs(static_cast<size_t>(n));
          std::vector<int16_t> xw(2 * static_cast<size_t>(n));
          const int32_t last = len - 2 * c;
          for (int32_t i = 0; i < n; ++i) {
            if (trial < 2) {
              xofs[i] = static_cast<int32_t>(static_cast<int64_t>(last) * i / std::max<int32_t>(n - 1, 1));
            } else {
              xofs[i] = pick(rng, 0, 2) == 0 ? last : pick(rng, 0, last);
            }
            int32_t w0, w1;
            switch (trial % 3) {
              case 0:
                w1 = pick(rng, 0, 2048), w0 = 2048 - w1;
                break;
              case 1:
                w1 = pick(rng, -1023, 2047), w0 = 2048 - w1;
                break;
              default:
                w0 = pick(rng, 0, 1) ? 32767 : -32768, w1 = pick(rng, 0, 1) ? 32767 : -32768;
            }
            xw[2 * i] = static_cast<int16_t>(w0);
            xw[2 * i + 1] = static_cast<int16_t>(w1);
          }
          const size_t pad = 5;  // outputs around the row stay untouched
          std::vector<int32_t> a(3 * (n + 2 * pad), -7), b = a;
          const size_t ps = n + 2 * pad;
          if (c == 3) {
            v.hpass3(src.data(), xofs.data(), xw.data(), &a[pad], &a[ps + pad], &a[2 * ps + pad], n);
            hpass3_reference(src.data(), xofs.data(), xw.data(), &b[pad], &b[ps + pad], &b[2 * ps + pad], n);
          } else {
            v.hpass1(src.data(), xofs.data(), xw.data(), &a[pad], n);
            hpass1_reference(src.data(), xofs.data(), xw.data(), &b[pad], n);
          }
          ASSERT_EQ(a, b) << v.name << " hpass c " << c << " n " << n << " trial " << trial;
          // The reference itself: one position by hand.
          if (n > 0) {
            const uint8_t *s0 = &src[xofs[n - 1]];
            const int32_t h = xw[2 * n - 2] * s0[c - 1] + xw[2 * n - 1] * s0[2 * c - 1];
            ASSERT_EQ(b[(c == 3 ? 2 * ps : 0) + pad + n - 1], h);
          }
        }
      }
    }
  }
}

// The vertical pass in 32 bits at the largest sums the resizer forms:
// clamped where the reference saturates. Row weights outside 0..2048 meet
// only sums of narrow column weights (0 .. 2048 * 255); the resizer gives
// rows where both are wide to the 64-bit path.
TEST(ResizeRows, BlendClampsLikeTheReferenceAtTheExtremes) {
  for (const resize_rows *set : runnable_row_sets()) {
  const resize_rows &v = *set;
  const int32_t hmax = 2048 * 255, wmax = 3071 * 255, wmin = -1023 * 255;
  const int32_t narrow_u[16] = {hmax, 0, hmax, 0, hmax, 1, 2, 0, hmax, 0, hmax, hmax, 0, 0, 1, 2};
  const int32_t narrow_l[16] = {0, hmax, hmax, 0, 1, hmax, 2, 0, hmax, hmax, 0, hmax, 0, 0, 1, 2};
  const int32_t wide_u[16] = {wmax, wmin, wmax, wmin, wmax, 0, wmin, 0, hmax, wmin, wmax, wmax, 0, 0, 1, 2};
  const int32_t wide_l[16] = {wmin, wmax, wmax, wmin, 0, wmax, 0, wmin, wmin, wmax, 0, wmax, 0, 0, 1, 2};
  struct W {
    int32_t w0, w1;
  } weights[] = {{3071, -1023}, {-1023, 3071}, {2048, 0}, {0, 2048}, {1024, 1024}, {1, 2047}};
  for (const W &w : weights) {
    const bool wide_rows = w.w0 < 0 || w.w1 < 0;
    for (int set = 0; set < (wide_rows ? 1 : 2); ++set) {
      const int32_t *hu = set == 0 ? narrow_u : wide_u, *hl = set == 0 ? narrow_l : wide_l;
      uint8_t a[16], b[16];
      v.blend(hu, hl, w.w0, w.w1, a, 16);
      blend_reference(hu, hl, w.w0, w.w1, b, 16);
      for (int i = 0; i < 16; ++i) {
        const int64_t s = static_cast<int64_t>(w.w0) * hu[i] + static_cast<int64_t>(w.w1) * hl[i] + (1 << 21);
        const int64_t r = s >> 22;
        const int expect = r < 0 ? 0 : (r > 255 ? 255 : static_cast<int>(r));
        EXPECT_EQ(a[i], expect) << i << " set " << set << " weights " << w.w0 << ", " << w.w1;
        EXPECT_EQ(b[i], expect) << i << " set " << set << " weights " << w.w0 << ", " << w.w1;
      }
    }
  }
  }
}

}  // namespace
