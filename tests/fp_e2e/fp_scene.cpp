/*
 * Turns a packed B, G, R picture into an image of the requested type, held in a buffer the frame
 * owns. The constructor does all the work: it obtains the buffer, fills in the image header,
 * writes the first plane and, for YVU420SP, appends the chroma plane. The header points into that
 * buffer, so the image must not outlive its frame.
 */
#include "fp_scene.h"

#include <math.h>
#include <string.h>

#include "hi_mpi_sys.h"

namespace fp_scene {

namespace {

uint8_t clamp_byte(double v) {
  const double r = floor(v + 0.5);
  return static_cast<uint8_t>(r < 0.0 ? 0.0 : (r > 255.0 ? 255.0 : r));
}

}  // namespace

void bgr_to_yuv(const uint8_t *bgr, int32_t *y, int32_t *u, int32_t *v) {
  // Scenes hold few colours: the last one converted is remembered.
  static thread_local uint8_t last[3] = {0, 0, 0};
  // The start values are what the formulas below give for black, so a first black pixel matches
  // correctly without a conversion.
  static thread_local int32_t last_yuv[3] = {16, 128, 128};
  if (memcmp(bgr, last, 3) == 0) {
    *y = last_yuv[0];
    *u = last_yuv[1];
    *v = last_yuv[2];
    return;
  }
  const double b = bgr[0], g = bgr[1], r = bgr[2];
  *y = clamp_byte(16.0 + 0.1826 * r + 0.6142 * g + 0.0620 * b);
  *u = clamp_byte(128.0 - 0.1006 * r - 0.3386 * g + 0.4392 * b);
  *v = clamp_byte(128.0 + 0.4392 * r - 0.3989 * g - 0.0403 * b);
  memcpy(last, bgr, 3);
  last_yuv[0] = *y;
  last_yuv[1] = *u;
  last_yuv[2] = *v;
}

frame::frame(const picture &pic, uint32_t type, bool in_chip) {
  const uint32_t w = pic.width, h = pic.height;
  // Rounds up to a multiple of 16: a width of 1922 gives 1936, while 640 stays 640.
  const uint32_t row = (w + 15u) & ~15u;
  const bool packed = type == IMG_RGB888 || type == IMG_BGR888;
  const uint32_t stride = packed ? 3u * row : row;
  const uint32_t bytes = type == IMG_YVU420SP ? row * h * 3u / 2u : stride * h;
  uint8_t *p = nullptr;
  // Cleared before the allocation, so that the early return leaves virt[0] null and ok() reports
  // false.
  memset(&image_, 0, sizeof(image_));
  if (in_chip) {
    block_ = zelk_host::chip_memory(bytes);
    if (block_.empty()) return;
    p = block_.data();
  } else {
    cpu_.assign(bytes, 0);
    p = cpu_.data();
  }
  const uint32_t phys = block_.phys32();
  image_.type = type;
  image_.width = static_cast<int32_t>(w);
  image_.height = static_cast<int32_t>(h);
  image_.phys[0] = phys;
  image_.virt[0] = p;
  image_.stride[0] = stride;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t *src = pic.bytes.data() + static_cast<size_t>(y) * pic.stride;
    uint8_t *dst = p + static_cast<size_t>(y) * stride;
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t *px = src + 3u * x;
      if (type == IMG_BGR888) {
        memcpy(dst + 3u * x, px, 3);
      } else if (type == IMG_RGB888) {
        dst[3u * x] = px[2];
        dst[3u * x + 1] = px[1];
        dst[3u * x + 2] = px[0];
      } else {
        int32_t yy, uu, vv;
        bgr_to_yuv(px, &yy, &uu, &vv);
        dst[x] = static_cast<uint8_t>(yy);
      }
    }
  }
  if (type == IMG_YVU420SP) {
    uint8_t *chroma = p + static_cast<size_t>(row) * h;
    image_.phys[1] = in_chip ? phys + row * h : 0;
    image_.virt[1] = chroma;
    image_.stride[1] = row;
    // The bounds admit only whole 2 x 2 blocks, so k never reads past the picture; an odd last row
    // or column adds no chroma.
    for (uint32_t y = 0; y + 1 < h; y += 2) {
      for (uint32_t x = 0; x + 1 < w; x += 2) {
        int32_t su = 0, sv = 0;
        for (uint32_t k = 0; k < 4; ++k) {
          const uint8_t *px = pic.bytes.data() + static_cast<size_t>(y + k / 2) * pic.stride + 3u * (x + k % 2);
          int32_t yy, uu, vv;
          bgr_to_yuv(px, &yy, &uu, &vv);
          su += uu;
          sv += vv;
        }
        uint8_t *pair = chroma + static_cast<size_t>(y / 2) * row + x;
        // V comes first in each pair. Adding 2 rounds the mean to nearest: a sum of 514 gives 516
        // / 4 = 129.
        pair[0] = static_cast<uint8_t>((sv + 2) / 4);
        pair[1] = static_cast<uint8_t>((su + 2) / 4);
      }
    }
  }
}

}  // namespace fp_scene
