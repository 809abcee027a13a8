// Frames for tests and benchmarks of the whole detection library: a packed
// B, G, R picture of a scene (colour-keyed shapes on grey) turned into a
// frame of any type, in chip memory or in ordinary CPU memory.
#ifndef FP_SCENE_H
#define FP_SCENE_H

#include <stdint.h>

#include <vector>

#include "chip_memory.h"
#include "hisi_image.h"
#include "zelk_test_networks.h"

namespace fp_scene {

using zelk_test_networks::picture;

// Y, U, V of a B, G, R pixel (BT.709, studio range), rounded to nearest.
void bgr_to_yuv(const uint8_t *bgr, int32_t *y, int32_t *u, int32_t *v);

class frame {
 public:
  // The picture as a frame of `type` (IMG_YVU420SP, IMG_GRAY, IMG_RGB888 or
  // IMG_BGR888), rows aligned to 16 bytes, in uncached chip memory or, with
  // `in_chip` false, in CPU memory (physical addresses 0). YVU chroma is the
  // mean of each 2 x 2 block; gray is the luma.
  frame(const picture &pic, uint32_t type, bool in_chip = true);
  frame(const frame &) = delete;
  frame &operator=(const frame &) = delete;

  const hisi_image &image() const { return image_; }
  bool ok() const { return image_.virt[0] != nullptr; }

 private:
  zelk_host::chip_memory block_;  // empty for a frame in CPU memory
  std::vector<uint8_t> cpu_;
  hisi_image image_;
};

}  // namespace fp_scene

#endif
