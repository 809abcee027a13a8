// CPU bilinear resizer: fits a frame (packed colour or one 8-bit plane) into
// the planar B, G, R network input blob, with 11-bit integer weights and one
// rounding at the end. The work buffers belong to the detector (or, in the
// face-mask library, the preprocessing object) that embeds the resizer.
#ifndef ZELK_DETECT_BILINEAR_RESIZER_H
#define ZELK_DETECT_BILINEAR_RESIZER_H

#include <stdint.h>

#include "fp_detect/detect/blob_info.h"
#include "hisi/build_setting.h"
#include "hisi_image.h"

namespace ZELK_NS {

// Buffer sizes and table count of each library's resizer (the face-mask
// library's inputs are smaller).
constexpr int RESIZER_COEFF_BYTES = k_face_mask_build ? 4096 : 7680;
constexpr int RESIZER_ROW_BYTES = k_face_mask_build ? 6144 : 11520;
constexpr int SATURATION_TABLE_COUNT = k_face_mask_build ? 3 : 4;

enum {
  // The coefficient buffer holds one offset and one weight pair per
  // destination column and per destination row: dw + dh is bounded by this.
  RESIZER_MAX_DIM_SUM = RESIZER_COEFF_BYTES / 8,
  // Each of the two row slots holds dw * c sums.
  RESIZER_ROW_INTS = RESIZER_ROW_BYTES / 8,
  SATURATION_TABLE_SIZE = 512
};

struct bilinear_resizer {
  void *coeff = nullptr;     // RESIZER_COEFF_BYTES
  int32_t *rows = nullptr;   // RESIZER_ROW_BYTES: two slots of RESIZER_ROW_INTS sums
  int32_t upper_slot = 0;    // slot holding the upper source row of the current output row
  int32_t lower_slot = 1;    // slot holding the lower one
  uint32_t src_type = 0;     // hisi_image_type of the current source
};

// Saturation tables of the pixel code: entry i = clamp(i - 128, 0, 255),
// indexed at value + 128. Filled once at library initialisation.
extern uint8_t saturation_tables[SATURATION_TABLE_COUNT][SATURATION_TABLE_SIZE];
void fill_saturation_tables();

// Allocates each work buffer that is absent. Returns 0, or 10 when memory
// runs out (buffers already obtained stay for resizer_free).
int resizer_alloc(bilinear_resizer &resizer);
// Frees both buffers and leaves them null.
void resizer_free(bilinear_resizer &resizer);

// Resizes the inclusive source rectangle x0..x1 × y0..y1 of plane 0 of
// `frame` into the top-left target.width × target.height pixels of each
// plane of the target (plane p at virt + p * plane_size, rows `stride`
// apart). RGB888 and BGR888 sources give planes B, G, R; one-channel sources
// are copied into all three planes (face-mask build: plane 0 only).
// Returns 0, or 8 without writing anything when the buffers are absent, the
// destination exceeds them (dw + dh, dw * c) or the source is narrower or
// lower than 2 pixels.
// The fast path (planar row passes on the CPU's vector unit); its bytes are
// those of resize_into_blob_reference for every input, which it runs instead
// when the references are forced (zelk_fastpath::force_reference).
int resize_into_blob(bilinear_resizer &resizer, const hisi_image &frame, int32_t x0, int32_t x1,
                     int32_t y0, int32_t y1, const blob_info &target);
// The plain scalar implementation that defines the result.
int resize_into_blob_reference(bilinear_resizer &resizer, const hisi_image &frame, int32_t x0, int32_t x1,
                               int32_t y0, int32_t y1, const blob_info &target);

// Zeroes bytes 0 .. width - 1 of rows 0 .. height - 1 of the planes of the
// target: all three (face-mask build: three when chn is 3, else plane 0).
void clear_blob(const blob_info &target);

// The size a frame of fw x fh takes in a w x h network input when fitted with
// its aspect ratio kept: one side fills the input, the other is rounded.
// fw and fh are at least 1.
void fit_size(uint32_t fw, uint32_t fh, uint32_t w, uint32_t h, int32_t &rw, int32_t &rh);

}  // namespace ZELK_NS

#endif
