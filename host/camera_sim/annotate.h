// Annotated frames: the frame in colour with boxes, track ids, trajectories,
// rule areas and masks drawn over it, written as a 24-bit BMP file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hisi_image.h"

namespace camera_sim {

struct canvas {
  int width = 0, height = 0;
  std::vector<uint8_t> bgr;  // rows of 3 × width bytes, top row first

  // The frame converted to B, G, R on the CPU (any of the four frame types).
  static canvas from_frame(const hisi_image &frame);
  void pixel(int x, int y, uint32_t rgb);
  void rect(int x, int y, int w, int h, uint32_t rgb, int thickness = 2);
  void fill(int x, int y, int w, int h, uint32_t rgb);
  void line(int x0, int y0, int x1, int y1, uint32_t rgb);
  void polygon(const std::vector<std::pair<int, int>> &pts, uint32_t rgb);
  // Decimal digits and '-', 3 × 5 glyphs scaled by `scale`.
  void text(int x, int y, const std::string &s, uint32_t rgb, int scale = 2);
  // Written through the library's BMP writer; to a temporary name first, so
  // a file that exists is complete. Throws std::runtime_error.
  void write_bmp(const std::string &path) const;
};

}  // namespace camera_sim
