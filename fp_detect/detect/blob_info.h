// Views of the network blobs handed to the pixel and decoding code.
//
// blob_info describes the network input (one blob of `chn` planes of
// `height` rows of `stride` bytes); blob_view one network output, whose
// values are signed 32-bit fixed point with 12 fractional bits.
#ifndef ZELK_DETECT_BLOB_INFO_H
#define ZELK_DETECT_BLOB_INFO_H

#include <stdint.h>

namespace ZELK_NS {

struct blob_info {
  uint8_t *virt;       // CPU address of the blob data (plane 0, row 0)
  int32_t width;       // pixels per row to write (the fit size when resizing)
  int32_t height;      // rows to write
  int32_t chn;         // planes
  int32_t stride;      // bytes per row
  int32_t plane_size;  // stride * height of the whole blob
  int32_t total_size;  // plane_size * chn
};

struct blob_view {
  uint8_t *virt;       // CPU address of the output data
  int32_t width;
  int32_t height;
  int32_t stride;      // bytes per row
  int32_t chn;
  int32_t plane_size;  // stride * height
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(blob_info) == 28, "blob_info is seven words");
static_assert(sizeof(blob_view) == 24, "blob_view is six words");
#endif

}  // namespace ZELK_NS

#endif
