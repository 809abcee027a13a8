/*
 * Sets up one made-up face in a picture and runs the face-mask preprocessing on it, so that a
 * benchmark can time that step alone. The picture is copied once, into chip or ordinary memory,
 * and the preprocessing is started; after that each run reads the same picture and face and writes
 * one grey square. The region sampled inside the crop is worked out separately, so that a peer can
 * resize the same pixels.
 */
#include "fm_case.h"

#include <string.h>

#include <vector>

#include "face_mask/detect/preprocess.h"
#include "chip_memory.h"
#include "hi_mpi_sys.h"

namespace bench_fm {

namespace {

// Both terms are narrowed to 16 bits, so picture sizes must stay at or below 32767.
fp_ratio ratio(int32_t n, int32_t d) {
  fp_ratio r;
  r.numerator = static_cast<int16_t>(n);
  r.denominator = static_cast<int16_t>(d);
  return r;
}

}  // namespace

// virt points into block or cpu, whichever holds the picture, and is valid only while the case
// lives.
struct face_case {
  bool chip = true;
  zelk_host::chip_memory block;  // the picture in chip memory
  std::vector<uint8_t> cpu;      // or in ordinary memory
  uint8_t *virt = nullptr;
  uint32_t bytes = 0;
  hisi_image picture;
  mask_face face;
  int32_t side;
  ZELK_NS::mask_preprocess pre;
};

face_case *face_case_new(uint32_t type, const uint8_t *pixels, int32_t width, int32_t height, int32_t stride,
                         int32_t side, bool chip) {
  ZELK_NS::build_luma_tables();
  ZELK_NS::fill_saturation_tables();
  face_case *c = new face_case;
  memset(&c->picture, 0, sizeof(c->picture));
  c->picture.type = type;
  c->picture.width = width;
  c->picture.height = height;
  c->picture.stride[0] = static_cast<uint32_t>(stride);
  // The picture in chip memory, as the camera's pictures are: the crop is
  // the image engine's.
  c->bytes = static_cast<uint32_t>(stride) * static_cast<uint32_t>(height);
  c->chip = chip;
  if (!chip) {
    c->cpu.assign(c->bytes, 0);
    c->virt = c->cpu.data();
  } else {
    c->block = zelk_host::chip_memory(c->bytes, zelk_host::chip_memory::cached);
    if (c->block.empty()) {
      delete c;
      return nullptr;
    }
    c->virt = c->block.data();
  }
  memcpy(c->virt, pixels, c->bytes);
  // The pixels were written through a cached mapping; without the flush the engine, reading by
  // physical address, could see stale memory.
  if (chip) c->block.flush();
  c->picture.virt[0] = c->virt;
  c->picture.phys[0] = c->block.phys32();  // 0 in ordinary memory
  memset(&c->face, 0, sizeof(c->face));
  // A 100 x 120 face near the picture's centre, landmarks as a frontal face.
  const int32_t x = width / 2 - 50, y = height / 2 - 60;
  // Offsets from the face box's corner, not picture positions, though divided by the picture's
  // size below.
  const int32_t lm[5][2] = {{30, 40}, {70, 40}, {50, 65}, {35, 80}, {65, 80}};
  c->face.rect.x = ratio(x, width);
  c->face.rect.y = ratio(y, height);
  c->face.rect.w = ratio(100, width);
  c->face.rect.h = ratio(120, height);
  for (int k = 0; k < 5; ++k) {
    c->face.landmarks[k].x = ratio(lm[k][0], width);
    c->face.landmarks[k].y = ratio(lm[k][1], height);
  }
  c->side = side;
  c->pre.start();
  return c;
}

void face_case_free(face_case *c) {
  if (c == nullptr) return;
  c->pre.stop();
  delete c;
}

// slot must hold side * side bytes, as rows are unpadded: 4096 for a side of 64.
int face_case_run(face_case *c, uint8_t *slot) {
  ZELK_NS::blob_info t;
  t.virt = slot;
  t.width = t.height = c->side;
  t.chn = 1;
  t.stride = c->side;
  t.plane_size = c->side * c->side;
  t.total_size = t.plane_size;
  return c->pre.get_output(c->picture, c->face, t);
}

void face_case_region(face_case *c, int32_t *left, int32_t *top, int32_t region[4]) {
  ZELK_NS::crop_geometry g;
  int32_t box[4];
  float lm[10];
  ZELK_NS::mask_preprocess::crop_of(c->picture, c->face, &g, box, lm);
  *left = g.left;
  *top = g.top;
  // The region as place_region computes it (shift 0 for a face of this size).
  const float size = static_cast<float>(box[2] > box[3] ? box[2] : box[3]);
  const float x0 = lm[0], y0 = lm[1], x1 = lm[2], y1 = lm[3], x2 = lm[4], y2 = lm[5];
  const float x3 = lm[6], y3 = lm[7], x4 = lm[8], y4 = lm[9];
  // With the landmarks above, span is (40 + 30) / 2 = 35, over its minimum of 30, and rise is 80 -
  // 40 = 40, over 36. The minimums keep the region from collapsing when landmarks nearly coincide.
  float span = ((x1 - x0) + (x4 - x3)) * 0.5f;
  if (span < 0.25f * size) span = 0.25f * size;
  float rise = (y3 + y4) * 0.5f - (y0 + y1) * 0.5f;
  if (rise < 0.3f * size) rise = 0.3f * size;
  const float top_f = ((y0 + y1) * 0.5f + y2) * 0.5f - 0.8f * rise;
  const float bottom_f = ((y3 + y4) * 0.5f + y2) * 0.5f + 1.5f * rise;
  const float cx = (x2 + (x0 + x1) * 0.5f + (x3 + x4) * 0.5f) * 0.33333f;
  const float v[4] = {cx - 1.8f * span, top_f, cx + 1.8f * span, bottom_f};
  // The cast truncates toward zero, so the half takes the value's sign: -13.2 becomes -13, where
  // adding 0.5 would give -12.
  for (int i = 0; i < 4; ++i) region[i] = static_cast<int32_t>(v[i] < 0.0f ? v[i] - 0.5f : v[i] + 0.5f);
}

}  // namespace bench_fm
