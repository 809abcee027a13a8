// Face decoding on output blobs written value by value: prior boxes,
// confidences at the threshold, box and landmark arithmetic, squaring,
// stride order and the blob geometry check.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "blob_util.h"
#include "fp_detect/detect/face_detect/face_nnie_detect.h"
#include "fp_detect/detect/fixed_exp.h"
#include "zelk_fastpath.h"

namespace {

using namespace ZELK_NS;
using test_blobs::blob;

const int32_t kW = 320, kH = 240;

// The twelve outputs of a 320 x 240 input, every score row "background".
struct face_outputs {
  std::vector<anchor_box> priors[FACE_STRIDE_COUNT];
  std::vector<blob> blobs;
  face_outputs() {
    make_face_priors(kW, kH, priors);
    const int32_t values[3] = {4, 2, 10};
    for (int n = 0; n < FACE_LAYER_COUNT; ++n) {
      blobs.emplace_back(values[n % 3], static_cast<int32_t>(priors[n / 3].size()));
      if (n % 3 == 1)
        for (size_t k = 0; k < priors[n / 3].size(); ++k) blobs.back().at(0, static_cast<int32_t>(k), 0) = 4096;
    }
  }
  // Row `row` of stride index s: scores (s0, s1), boxes, landmarks.
  void set(int s, int32_t row, int32_t s0, int32_t s1, const int32_t box[4] = nullptr, const int32_t *marks = nullptr) {
    blobs[3 * s + 1].at(0, row, 0) = s0;
    blobs[3 * s + 1].at(0, row, 1) = s1;
    for (int i = 0; box != nullptr && i < 4; ++i) blobs[3 * s].at(0, row, i) = box[i];
    for (int i = 0; marks != nullptr && i < 10; ++i) blobs[3 * s + 2].at(0, row, i) = marks[i];
  }
  std::vector<detect_box> decode(float threshold = 0.7f) {
    blob_view views[FACE_LAYER_COUNT];
    for (int n = 0; n < FACE_LAYER_COUNT; ++n) views[n] = blobs[n].view();
    std::vector<detect_box> out;
    decode_faces(views, priors, threshold, out);
    return out;
  }
};

// Row of the prior box of size index k at cell (r, c) of stride index s.
int32_t prior_row(int s, int32_t r, int32_t c, int32_t k) {
  const int32_t sizes[4] = {3, 2, 2, 3};
  const int32_t cols = static_cast<int32_t>(ceilf(static_cast<float>(kW) / static_cast<float>(face_strides[s])));
  return (r * cols + c) * sizes[s] + k;
}

TEST(FacePriors, CountsAndOrderFor320x240) {
  std::vector<anchor_box> p[FACE_STRIDE_COUNT];
  make_face_priors(kW, kH, p);
  const size_t counts[4] = {3600, 600, 160, 60};
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(p[s].size(), counts[s]) << "stride " << face_strides[s];
    EXPECT_EQ(face_prior_count(s, kW, kH), static_cast<int32_t>(counts[s]));
  }
  // Size fastest, then column, then row.
  EXPECT_FLOAT_EQ(p[0][1].w, 16.0f);
  EXPECT_FLOAT_EQ(p[0][2].h, 24.0f);
  EXPECT_FLOAT_EQ(p[0][3].cx, 12.0f);
  EXPECT_FLOAT_EQ(p[0][3].w, 10.0f);
  const anchor_box &last = p[3].back();  // row 3, column 4 of the 64 grid (ceil 3.75 = 4 rows)
  EXPECT_FLOAT_EQ(last.cx, 288.0f);
  EXPECT_FLOAT_EQ(last.cy, 224.0f);
  EXPECT_FLOAT_EQ(last.w, 256.0f);
  // A 100 x 50 input: ceil(50 / 16) = 4 rows, ceil(100 / 16) = 7 columns, 2 sizes.
  EXPECT_EQ(face_prior_count(1, 100, 50), 4 * 7 * 2);
}

TEST(FaceDecode, ZeroOffsetsGiveThePriorBoxAsSquare) {
  face_outputs o;
  // Stride 16, cell (row 3, column 5), size 48: centre (88, 56), half size 23.5.
  o.set(1, prior_row(1, 3, 5, 1), 0, 8192);
  const std::vector<detect_box> out = o.decode();
  ASSERT_EQ(out.size(), 1u);
  const detect_box &b = out[0];
  EXPECT_EQ(b.id, -1);
  EXPECT_EQ(b.label, 0);
  // x1 = 64.5 rounds away from zero to 65; x2 = R(64.5 + 48) - 1.
  EXPECT_EQ(b.x1, 65);
  EXPECT_EQ(b.y1, 33);
  EXPECT_EQ(b.x2, 112);
  EXPECT_EQ(b.y2, 80);
  EXPECT_EQ(b.area, 48 * 48);
  const float conf = 1.0f / (1.0f + exp_q12(-8192));
  EXPECT_EQ(b.score, static_cast<int32_t>(conf * 4096.0f + 0.5f));
}

TEST(FaceDecode, EqualScoresAreConfidenceOneHalf) {
  face_outputs o;
  o.set(0, 10, 777, 777);
  EXPECT_TRUE(o.decode(0.7f).empty());
  const std::vector<detect_box> out = o.decode(0.4f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].score, 2048);
  // Background above face (every other row): confidence 0.
  face_outputs z;
  EXPECT_TRUE(z.decode(0.0f).empty());
  const std::vector<detect_box> all = z.decode(-0.5f);
  EXPECT_EQ(all.size(), 3600u + 600u + 160u + 60u);
  for (const detect_box &b : all) ASSERT_EQ(b.score, 0);
}

TEST(FaceDecode, ConfidenceExactlyAtTheThresholdIsRejected) {
  face_outputs o;
  const int32_t d = 3470;  // confidence near 0.7
  o.set(2, 7, 100, 100 + d);
  const float conf = 1.0f / (1.0f + exp_q12(-d));
  EXPECT_TRUE(o.decode(conf).empty());
  EXPECT_EQ(o.decode(nextafterf(conf, 0.0f)).size(), 1u);
}

TEST(FaceDecode, WideBoxBecomesSquareCentredVertically) {
  face_outputs o;
  // Stride 16, size 32 at cell (4, 6): centre (104, 72). dw doubles the width:
  // (int)(14196 x 0.2) = 2839, exp(2839 / 4096) ~ 2.
  const int32_t box[4] = {0, 0, 14196, 0};
  o.set(1, prior_row(1, 4, 6, 0), 0, 8192, box);
  const std::vector<detect_box> out = o.decode();
  ASSERT_EQ(out.size(), 1u);
  const detect_box &b = out[0];
  EXPECT_EQ(b.x2 - b.x1, b.y2 - b.y1);
  EXPECT_NEAR(b.x2 - b.x1 + 1, 64, 1);
  EXPECT_NEAR((b.y1 + b.y2) / 2.0, 72.0, 1.0);
  EXPECT_NEAR((b.x1 + b.x2) / 2.0, 104.0, 1.0);
  EXPECT_EQ(b.area, (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1));
}

TEST(FaceDecode, TallBoxBecomesSquareCentredHorizontally) {
  face_outputs o;
  const int32_t box[4] = {0, 0, 0, 14196};
  o.set(1, prior_row(1, 4, 6, 0), 0, 8192, box);
  const std::vector<detect_box> out = o.decode();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x2 - out[0].x1, out[0].y2 - out[0].y1);
  EXPECT_NEAR((out[0].x1 + out[0].x2) / 2.0, 104.0, 1.0);
  EXPECT_NEAR((out[0].y1 + out[0].y2) / 2.0, 72.0, 1.0);
}

TEST(FaceDecode, CentreOffsetsAndLandmarksScaleWithThePriorSize) {
  face_outputs o;
  // Stride 32, size 64 at cell (2, 3): centre (112, 80).
  const int32_t box[4] = {4098, -4098, 0, 0};  // ~ +0.1 and -0.1 of the size
  int32_t marks[10];
  for (int k = 0; k < 5; ++k) {
    marks[2 * k] = 4098 * (k - 2);  // x offsets -0.2 .. 0.2 of the size
    marks[2 * k + 1] = 2049 * k;    // y offsets 0 .. 0.2
  }
  o.set(2, prior_row(2, 2, 3, 0), 0, 8192, box, marks);
  const std::vector<detect_box> out = o.decode();
  ASSERT_EQ(out.size(), 1u);
  const detect_box &b = out[0];
  EXPECT_NEAR((b.x1 + b.x2) / 2.0, 112.0 + 6.4 - 0.5, 1.0);
  EXPECT_NEAR((b.y1 + b.y2) / 2.0, 80.0 - 6.4 - 0.5, 1.0);
  for (int k = 0; k < 5; ++k) {
    const float scale = 2.44e-5f;
    EXPECT_FLOAT_EQ(b.lm_x[k], 112.0f + (static_cast<float>(4098 * (k - 2)) * scale) * 64.0f);
    EXPECT_FLOAT_EQ(b.lm_y[k], 80.0f + (static_cast<float>(2049 * k) * scale) * 64.0f);
  }
}

TEST(FaceDecode, StridesAreDecodedInOrderSmallestFirst) {
  face_outputs o;
  o.set(3, 0, 0, 9000);
  o.set(0, 50, 0, 8000);
  o.set(1, 20, 0, 8500);
  const std::vector<detect_box> out = o.decode();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_LT(out[0].area, out[1].area);
  EXPECT_LT(out[1].area, out[2].area);
  EXPECT_LT(out[0].score, out[2].score);
}

TEST(FaceDecode, ExplodingValuesStayBounded) {
  face_outputs o;
  const int32_t box[4] = {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MAX};
  o.set(0, 0, INT32_MIN, INT32_MAX, box);
  const std::vector<detect_box> out = o.decode();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].score, 4096);
  for (int32_t v : {out[0].x1, out[0].y1, out[0].x2, out[0].y2}) {
    EXPECT_GE(v, -16385);
    EXPECT_LE(v, 16384);
  }
  EXPECT_EQ(out[0].area, (out[0].x2 - out[0].x1 + 1) * (out[0].y2 - out[0].y1 + 1));
}

TEST(FaceGeometry, OutputsMustHoldEveryPriorRow) {
  face_outputs o;
  blob_view views[FACE_LAYER_COUNT];
  for (int n = 0; n < FACE_LAYER_COUNT; ++n) views[n] = o.blobs[n].view();
  EXPECT_EQ(check_face_outputs(views, kW, kH), -1);
  struct bad_case {
    int layer;
    int32_t width, height;
  };
  const bad_case cases[] = {
      {0, 4, 3599},  // one row short at stride 8
      {4, 1, 600},   // one score per row
      {11, 9, 60},   // nine landmark values
      {8, 10, 159},  // stride 32 landmarks one row short
  };
  for (const bad_case &c : cases) {
    blob_view v[FACE_LAYER_COUNT];
    for (int n = 0; n < FACE_LAYER_COUNT; ++n) v[n] = views[n];
    v[c.layer].width = c.width;
    v[c.layer].height = c.height;
    EXPECT_EQ(check_face_outputs(v, kW, kH), c.layer) << "layer " << c.layer;
  }
  // The prior rows as planes of one row: the same bytes at the same
  // addresses, accepted; one plane short, or a plane narrower than its
  // values, refused.
  {
    blob_view v[FACE_LAYER_COUNT];
    for (int n = 0; n < FACE_LAYER_COUNT; ++n) {
      v[n] = views[n];
      v[n].chn = v[n].height;
      v[n].height = 1;
      v[n].plane_size = v[n].stride;
    }
    EXPECT_EQ(check_face_outputs(v, kW, kH), -1);
    v[3].chn -= 1;
    EXPECT_EQ(check_face_outputs(v, kW, kH), 3);
    v[3].chn += 1;
    v[7].width = 1;
    EXPECT_EQ(check_face_outputs(v, kW, kH), 7);
  }
  // Rows narrower than their values in bytes.
  views[2].stride = 32;
  EXPECT_EQ(check_face_outputs(views, kW, kH), 2);
}

}  // namespace

namespace {

// The cut of the face decoder's pre-test: every difference below it fails
// the confidence test, for every difference the scores can form (beyond
// 2^20 the exponential saturates, so the range checked covers them all), at
// thresholds across the range and at its ends.
TEST(FaceDecode, ScoreCutSkipsOnlyRowsThatFail) {
  const float thresholds[] = {0.7f, 0.5f, nextafterf(0.5f, 1.0f), 0.6f, 0.9f, 0.99f, 0.999999f,
                              nextafterf(1.0f, 0.0f), 1.0f, 0.25f, 0.0f, -0.5f, NAN};
  const int64_t span = (1 << 20) + 64;
  for (float t : thresholds) {
    const int64_t cut = face_score_cut(t);
    for (int64_t d = -span; d <= span; ++d) {
      if (d >= cut) continue;
      ASSERT_FALSE(face_confidence(0, static_cast<int32_t>(d)) > t) << "threshold " << t << " difference " << d;
    }
    // Extreme raw scores: the confidence depends on the difference only.
    for (int32_t s0 : {INT32_MIN, -1, 0, INT32_MAX}) {
      for (int32_t s1 : {INT32_MIN, -5, 0, 4096, INT32_MAX}) {
        if (static_cast<int64_t>(s1) - s0 < cut) {
          EXPECT_FALSE(face_confidence(s0, s1) > t) << t << " " << s0 << " " << s1;
        }
      }
    }
  }
  // The cut skips the exponential for most rows below the usual threshold.
  const int64_t cut = face_score_cut(0.7f);
  EXPECT_GT(cut, 3000);
  EXPECT_TRUE(face_confidence(0, static_cast<int32_t>(cut) + 2 * EXP_Q12_ORDER_GAP) > 0.7f);
  EXPECT_EQ(face_score_cut(-0.5f), INT64_MIN);
  EXPECT_EQ(face_score_cut(0.25f), 0);
  EXPECT_EQ(face_score_cut(1.0f), INT64_MAX);
  EXPECT_EQ(face_score_cut(NAN), INT64_MAX);
}

TEST(FaceDecode, ConfidenceOfRawScores) {
  EXPECT_EQ(face_confidence(5, 4), 0.0f);
  EXPECT_EQ(face_confidence(4, 4), 0.5f);
  EXPECT_EQ(face_confidence(0, 4096), 1.0f / (1.0f + exp_q12(-4096)));
  EXPECT_EQ(face_confidence(INT32_MIN, INT32_MAX), 1.0f / (1.0f + exp_q12(-INT32_MAX)));
}

// Rows around the cut decode as the confidence test says, one by one.
TEST(FaceDecode, RowsAroundTheCutDecodeAsTheirConfidence) {
  const int64_t cut = face_score_cut(0.7f);
  for (int64_t d = cut - 3 * EXP_Q12_ORDER_GAP; d <= cut + 3 * EXP_Q12_ORDER_GAP; ++d) {
    face_outputs o;
    o.set(0, 0, 1000, static_cast<int32_t>(1000 + d));
    EXPECT_EQ(o.decode(0.7f).size(), face_confidence(0, static_cast<int32_t>(d)) > 0.7f ? 1u : 0u) << d;
  }
}

// The fast decoder (score cut, fast exponential) against the reference one
// over random rows: scores crowding the cut, ties, ends of the 32-bit range,
// random boxes and landmarks, at several thresholds; and with the
// references forced the decoder is the reference.
TEST(FaceDecode, FastFormMatchesTheReferenceOverRandomRows) {
  std::mt19937 rng(77);
  auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
  const int32_t ends[] = {INT32_MIN, INT32_MAX, -1, 0, 1};
  for (float threshold : {0.3f, 0.5f, 0.7f, 0.95f}) {
    const int64_t cut = face_score_cut(threshold);
    face_outputs o;
    for (int s = 0; s < FACE_STRIDE_COUNT; ++s)
      for (int32_t row = 0; row < static_cast<int32_t>(o.priors[s].size()); row += pick(1, 7)) {
        const int32_t s0 = pick(-20000, 20000);
        const int mode = pick(0, 9);
        const int64_t d = mode == 0 ? pick(-5000, 5000)
                          : mode < 6 ? (cut > -100000 && cut < 100000 ? cut : 0) + pick(-3 * EXP_Q12_ORDER_GAP, 3 * EXP_Q12_ORDER_GAP)
                                     : pick(-40000, 40000);
        int32_t s1 = static_cast<int32_t>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, s0 + d)));
        if (pick(0, 19) == 0) s1 = ends[pick(0, 4)];
        int32_t box[4], marks[10];
        for (int32_t &v : box) v = pick(0, 29) == 0 ? ends[pick(0, 4)] : pick(-6000, 6000);
        for (int32_t &v : marks) v = pick(-8000, 8000);
        o.set(s, row, s0, s1, box, marks);
      }
    blob_view views[FACE_LAYER_COUNT];
    for (int n = 0; n < FACE_LAYER_COUNT; ++n) views[n] = o.blobs[n].view();
    std::vector<detect_box> fast, ref, forced;
    decode_faces(views, o.priors, threshold, fast);
    decode_faces_reference(views, o.priors, threshold, ref);
    zelk_fastpath::force_reference(true);
    decode_faces(views, o.priors, threshold, forced);
    zelk_fastpath::force_reference(false);
    ASSERT_GT(ref.size(), 0u) << threshold;
    ASSERT_EQ(fast.size(), ref.size()) << threshold;
    ASSERT_EQ(forced.size(), ref.size()) << threshold;
    for (size_t i = 0; i < ref.size(); ++i) {
      ASSERT_EQ(memcmp(&fast[i], &ref[i], sizeof(detect_box)), 0) << threshold << " box " << i;
      ASSERT_EQ(memcmp(&forced[i], &ref[i], sizeof(detect_box)), 0) << threshold << " box " << i;
    }
  }
}

}  // namespace
