// Pixel work of the simulated image engine: plain functions over memory the
// engine reached by physical address. Strides are in bytes here.
#ifndef ZELK_SIM_IVE_OPS_H
#define ZELK_SIM_IVE_OPS_H

#include <stdint.h>

namespace ive_sim {

struct Plane {
  uint8_t *p;
  uint32_t stride;  // bytes
};

// DMA
void dma_copy(Plane src, Plane dst, uint32_t width, uint32_t height);
// Of every `rows`-th source row, the first `elem` bytes of every `seg`-byte
// segment, packed into out_w bytes of out_h destination rows.
void dma_interval(Plane src, Plane dst, uint32_t seg, uint32_t elem, uint32_t rows, uint32_t out_w,
                  uint32_t out_h);
// Fills width bytes of height rows with the `period`-byte little-endian pattern of `value`.
void dma_fill(Plane dst, uint32_t width, uint32_t height, uint64_t value, uint32_t period);

// YUV 4:2:0 semi-planar (V, U pairs) to packed 3-byte pixels; mode 3 B,G,R, 5 H,S,V, 7 L,a,b.
void csc(Plane luma, Plane chroma, Plane out, uint32_t width, uint32_t height, uint32_t mode);

// out(y, x) = sum of src over rows 0..y and columns 0..x, as 32-bit words.
void integ(Plane src, Plane out, uint32_t width, uint32_t height);

// 5 x 5 grey-level dilation (max) or erosion (min) over the mask entries that
// are 255; outside the image the nearest edge pixel is used.
void morph(Plane src, Plane dst, uint32_t width, uint32_t height, const uint8_t mask[25], bool dilate);

// 5 x 5 linear filter with rounding shift `norm`, result clamped to 0..255;
// edge pixels replicated.
void filter(Plane src, Plane dst, uint32_t width, uint32_t height, const int8_t mask[25], uint32_t norm);

// Labels the non-zero pixels (8- or 4-connected) and writes the result
// block to `blob`: its header and the entries of the slots in use.
void ccl(Plane src, uint32_t width, uint32_t height, bool eight, uint16_t init_thr, uint16_t step, uint8_t *blob);

// Bilinear resize with aligned pixel centres.
void resize_linear(Plane src, uint32_t sw, uint32_t sh, Plane dst, uint32_t dw, uint32_t dh);

}  // namespace ive_sim

#endif
