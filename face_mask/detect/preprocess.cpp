#include "face_mask/detect/preprocess.h"

#include "face_mask/detect/preprocess_rows.h"

#include <math.h>
#include <string.h>

#include "hisi/zelk_log.h"
#include "hisi/hisi_ive_func.h"

namespace ZELK_NS {

namespace {

const char kModule[] = "detect/preprocess";

luma_tables g_luma;

// A ratio of a reference size in pixels, rounded; a zero denominator gives 0.
// Computed in 64 bits: the picture size is the caller's.
int64_t ratio_px(const fp_ratio &r, int32_t ref) {
  if (r.denominator == 0) return 0;
  return (static_cast<int64_t>(ref) * r.numerator + (r.denominator >> 1)) / r.denominator;
}

// Pixel positions and sizes beyond this are no face of any picture.
const int64_t kMaxPx = 1 << 28;
inline bool sane(int64_t v) { return v > -kMaxPx && v < kMaxPx; }

inline int32_t max32(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }
inline float maxf(float a, float b) { return a > b ? a : b; }

// Rounds half away from zero; false when the value is not a sane pixel
// position (far beyond any picture, or not finite).
bool round_px(float v, int32_t *out) {
  if (!(v > -1e8f && v < 1e8f)) return false;
  *out = static_cast<int32_t>(v < 0.0f ? v - 0.5f : v + 0.5f);
  return true;
}

// Luma of a reduced colour crop into the grey crop, row by row (the row
// of luma_active_row: the reference row when the references are forced).
// R, G, B at bytes 0, 1, 2 (RGB) or 2, 1, 0 (BGR).
void colour_to_luma(const hisi_image &colour, const hisi_image &gray, bool rgb) {
  const luma_row_fn row = luma_active_row();
  for (int32_t y = 0; y < gray.height; ++y) {
    row(colour.virt[0] + static_cast<size_t>(y) * colour.stride[0], gray.virt[0] + static_cast<size_t>(y) * gray.stride[0],
        gray.width, rgb);
  }
}

// Luma of the inclusive rectangle x0..x1 x y0..y1 of a reduced colour crop
// into the same pixels of the grey crop, as colour_to_luma.
void rect_to_luma(const hisi_image &colour, const hisi_image &gray, bool rgb, int32_t x0, int32_t x1, int32_t y0,
                  int32_t y1) {
  const luma_row_fn row = luma_active_row();
  for (int32_t y = y0; y <= y1; ++y) {
    row(colour.virt[0] + static_cast<size_t>(y) * colour.stride[0] + 3 * static_cast<size_t>(x0),
        gray.virt[0] + static_cast<size_t>(y) * gray.stride[0] + x0, x1 - x0 + 1, rgb);
  }
}

}  // namespace

void build_luma_tables() {
  for (int i = 0; i < 256; ++i) {
    const float f = static_cast<float>(i);
    g_luma.tr[i] = static_cast<int32_t>(nearbyintf(f * 0.183f * 65536.0f));
    g_luma.tg[i] = static_cast<int32_t>(nearbyintf(f * 0.614f * 65536.0f));
    g_luma.tb[i] = static_cast<int32_t>(nearbyintf(f * 0.062f * 65536.0f));
  }
}

const luma_tables &luma_table() { return g_luma; }

mask_preprocess::mask_preprocess() : engine_handle(0) {
  memset(&colour_crop, 0, sizeof(colour_crop));
  memset(&gray_crop, 0, sizeof(gray_crop));
}

mask_preprocess::~mask_preprocess() { resizer_free(resizer); }

void mask_preprocess::start() {
  // Without its buffers the resizer refuses every call, which leaves the
  // slots black: nothing to report here.
  (void)resizer_alloc(resizer);
}

void mask_preprocess::stop() {
  colour_mem.release();
  gray_mem.release();
  memset(&colour_crop, 0, sizeof(colour_crop));
  memset(&gray_crop, 0, sizeof(gray_crop));
  resizer_free(resizer);
}

bool mask_preprocess::crop_of(const hisi_image &picture, const mask_face &face, crop_geometry *crop,
                              int32_t face_box[4], float landmarks[10]) {
  const int32_t W = picture.width, H = picture.height;
  const int64_t x64 = ratio_px(face.rect.x, W), y64 = ratio_px(face.rect.y, H);
  const int64_t bw64 = ratio_px(face.rect.w, W), bh64 = ratio_px(face.rect.h, H);
  if (!sane(x64) || !sane(y64) || !sane(bw64) || !sane(bh64)) return false;
  const int32_t x = static_cast<int32_t>(x64), y = static_cast<int32_t>(y64);
  const int32_t bw = static_cast<int32_t>(bw64), bh = static_cast<int32_t>(bh64);

  float lx[5], ly[5];
  for (int k = 0; k < 5; ++k) {
    const cordi &p = face.landmarks[k];
    if (p.x.denominator == 0 || p.y.denominator == 0) return false;
    lx[k] = static_cast<float>(x) +
            static_cast<float>(p.x.numerator) * static_cast<float>(W) / static_cast<float>(p.x.denominator);
    ly[k] = static_cast<float>(y) +
            static_cast<float>(p.y.numerator) * static_cast<float>(H) / static_cast<float>(p.y.denominator);
  }

  const int32_t g = static_cast<int32_t>(0.2f * static_cast<float>(max32(bw, bh)) + 0.5f);
  const int32_t cl = max32(x - g, 0);
  const int32_t ct = max32(y - g, 0);
  if (cl >= W || ct >= H) return false;
  int32_t cw = bw + 2 * g;
  if (cl + cw > W) cw = W - cl;
  int32_t ch = bh + 2 * g;
  if (ct + ch > H) ch = H - ct;
  if (cw < 2 || ch < 2) return false;

  int32_t s = 0;
  while ((cw >> s) > 256 || (ch >> s) > 256) ++s;
  const int32_t l = cl >> s, t = ct >> s;
  const int32_t L = (l + (l & 1)) << s;
  const int32_t T = (t + (t & 1)) << s;
  const int32_t w = ((cw >> s) - (l & 1)) & ~1;
  const int32_t h = ((ch >> s) - (t & 1)) & ~1;
  if (w < 2 || h < 2) return false;

  crop->left = L;
  crop->top = T;
  crop->shift = s;
  crop->width = w;
  crop->height = h;
  face_box[0] = (x - L) >> s;
  face_box[1] = (y - T) >> s;
  face_box[2] = bw >> s;
  face_box[3] = bh >> s;
  const float scale = static_cast<float>(1 << s);
  for (int k = 0; k < 5; ++k) {
    landmarks[2 * k] = (lx[k] - static_cast<float>(L)) / scale;
    landmarks[2 * k + 1] = (ly[k] - static_cast<float>(T)) / scale;
  }
  return true;
}

int mask_preprocess::get_face(const hisi_image &picture, const mask_face &face, int32_t face_box[4],
                              float landmarks[10]) {
  const int ret = crop_face(picture, face, face_box, landmarks);
  if (ret != 0 || !luma_pending) return ret;
  colour_to_luma(colour_crop, gray_crop, picture.type == IMG_RGB888);
  luma_pending = false;
  // The CPU wrote the grey crop; the engine writes it again for the next
  // grey face, so no dirty line may stay behind to overwrite that later.
  if (gray_mem.flush_mmz(static_cast<uint32_t>(hisi_aligned_row(gray_crop.width)) *
                         static_cast<uint32_t>(gray_crop.height)) != 0)
    return 1;
  return 0;
}

int mask_preprocess::crop_face(const hisi_image &picture, const mask_face &face, int32_t face_box[4],
                               float landmarks[10]) {
  luma_pending = false;
  crop_geometry c;
  if (!crop_of(picture, face, &c, face_box, landmarks)) return kRefused;
  const bool colour = picture.type == IMG_RGB888 || picture.type == IMG_BGR888;
  const uint32_t a = static_cast<uint32_t>(hisi_aligned_row(c.width));
  const uint32_t rows = static_cast<uint32_t>(c.height);

  // Grow-only buffers; a failed allocation is printed by init and leaves the
  // holder empty, so nothing below may touch it.
  if (gray_mem.init(a * rows) != 0) return 1;
  hisi_image_over_block(&gray_crop, c.width, c.height, a, static_cast<uint32_t>(gray_mem.phys()), gray_mem.data(),
                        IMG_GRAY);
  if (colour) {
    if (colour_mem.init(3 * a * rows) != 0) return 1;
    hisi_image_over_block(&colour_crop, c.width, c.height, 3 * a, static_cast<uint32_t>(colour_mem.phys()),
                          colour_mem.data(), IMG_RGB888);
  }

  const int32_t bpp = colour ? 3 : 1;
  const size_t offset = static_cast<size_t>(bpp) * static_cast<uint32_t>(c.left) +
                        static_cast<size_t>(c.top) * picture.stride[0];
  hisi_image src;
  memset(&src, 0, sizeof(src));
  src.type = picture.type;
  src.width = (c.width << c.shift) * bpp;
  src.height = c.height << c.shift;
  src.stride[0] = picture.stride[0];
  src.virt[0] = picture.virt[0] + offset;
  src.phys[0] = picture.phys[0] != 0 ? picture.phys[0] + static_cast<uint32_t>(offset) : 0;
  const int step = 1 << c.shift;

  if (colour) {
    hisi_image dst = colour_crop;
    dst.width = c.width * 3;
    const int ret = do_ive_resize(&engine_handle, src, dst, 3 * step, step, 3, true);
    if (ret != 0) {
      ZELK_TRACE(kModule, "get_face", 167);
      return ret;
    }
    // A failed flush leaves the CPU with an earlier crop: the face is not
    // prepared (1), and the caller does not classify it.
    if (colour_mem.flush_mmz(3 * a * rows) != 0) return 1;
    colour_crop.type = picture.type;
    // The luma follows: of the whole crop (get_face) or of the pixels the
    // resampling reads (get_output).
    luma_pending = true;
    return 0;
  }
  const int ret = do_ive_resize(&engine_handle, src, gray_crop, step, step, 1, true);
  if (ret != 0) {
    ZELK_TRACE(kModule, "get_face", 183);
    return ret;
  }
  if (gray_mem.flush_mmz(a * rows) != 0) return 1;
  return 0;
}

int mask_preprocess::get_output(const hisi_image &picture, const mask_face &face, const blob_info &target) {
  int32_t box[4];
  float lm[10];
  int ret = whole_crop_luma ? get_face(picture, face, box, lm) : crop_face(picture, face, box, lm);
  if (ret != 0) {
    ZELK_TRACE(kModule, "get_output", 52);
    // Never leave the slot with the pixels of the face it held before.
    clear_blob(target);
    return ret;
  }
  ret = place_region(box, lm, target);
  if (ret != 0) clear_blob(target);
  return ret;
}

int mask_preprocess::region_luma(int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
  if (!luma_pending) return 0;
  rect_to_luma(colour_crop, gray_crop, colour_crop.type == IMG_RGB888, x0, x1, y0, y1);
  luma_pending = false;
  // As in get_face: a dirty line left behind would overwrite a later crop.
  // Only rows up to y1 were written since the last flush of this block.
  if (gray_mem.flush_mmz(static_cast<uint32_t>(hisi_aligned_row(gray_crop.width)) * static_cast<uint32_t>(y1 + 1)) !=
      0)
    return 1;
  return 0;
}

int mask_preprocess::place_region(const int32_t face_box[4], const float lm[10], const blob_info &target) {
  const float size = static_cast<float>(max32(face_box[2], face_box[3]));
  const float x0 = lm[0], y0 = lm[1], x1 = lm[2], y1 = lm[3], x2 = lm[4], y2 = lm[5];
  const float x3 = lm[6], y3 = lm[7], x4 = lm[8], y4 = lm[9];
  const float span = maxf(((x1 - x0) + (x4 - x3)) * 0.5f, 0.25f * size);
  const float rise = maxf((y3 + y4) * 0.5f - (y0 + y1) * 0.5f, 0.3f * size);
  const float top = ((y0 + y1) * 0.5f + y2) * 0.5f - 0.8f * rise;
  const float bottom = ((y3 + y4) * 0.5f + y2) * 0.5f + 1.5f * rise;
  const float cx = (x2 + (x0 + x1) * 0.5f + (x3 + x4) * 0.5f) * 0.33333f;
  const float left = cx - 1.8f * span;
  const float right = cx + 1.8f * span;
  int32_t T0, B0, L0, R0;
  if (!round_px(top, &T0) || !round_px(bottom, &B0) || !round_px(left, &L0) || !round_px(right, &R0))
    return kRefused;

  const int32_t cw = gray_crop.width, ch = gray_crop.height;
  // The part of the region inside the crop must hold at least 2 x 2 pixels.
  const int32_t l = max32(L0, 0), r = min32(R0, cw - 1);
  const int32_t t = max32(T0, 0), b = min32(B0, ch - 1);
  if (r - l + 1 < 2 || b - t + 1 < 2) return kRefused;

  if (T0 >= 0 && L0 >= 0 && B0 < ch && R0 < cw) {
    if (region_luma(L0, R0, T0, B0) != 0) return 1;
    return resize_into_blob(resizer, gray_crop, L0, R0, T0, B0, target);
  }

  // The region leaves the crop: black slot, the inside part where it falls.
  clear_blob(target);
  const int32_t H1 = B0 - T0, W1 = R0 - L0;
  const float sy = static_cast<float>(target.height) / static_cast<float>(H1 + 1);
  const float sx = static_cast<float>(target.width) / static_cast<float>(W1 + 1);
  const int32_t y_off = static_cast<int32_t>(sy * static_cast<float>(max32(-T0, 0)) + 0.5f);
  const int32_t x_off = static_cast<int32_t>(sx * static_cast<float>(max32(-L0, 0)) + 0.5f);
  const int32_t y_end =
      min32(static_cast<int32_t>(sy * static_cast<float>(H1 - max32(B0 - (ch - 1), 0)) + 0.5f), target.height - 1);
  const int32_t x_end =
      min32(static_cast<int32_t>(sx * static_cast<float>(W1 - max32(R0 - (cw - 1), 0)) + 0.5f), target.width - 1);
  if (x_off > x_end || y_off > y_end) return kRefused;
  blob_info sub = target;
  sub.virt = target.virt + static_cast<size_t>(y_off) * static_cast<uint32_t>(target.stride) +
             static_cast<uint32_t>(x_off);
  sub.width = x_end - x_off + 1;
  sub.height = y_end - y_off + 1;
  if (region_luma(l, r, t, b) != 0) return 1;
  return resize_into_blob(resizer, gray_crop, l, r, t, b, sub);
}

}  // namespace ZELK_NS
