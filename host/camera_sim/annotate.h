// Annotated frames: the frame in colour with boxes, labels, trajectories,
// rule areas, counting lines, masks and a legend drawn over it, written as
// a PNG (or 24-bit BMP) file or handed to a video encoder.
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
  // The same into this canvas, its buffer reused.
  void load(const hisi_image &frame);
  void from_yvu420sp(const hisi_image &frame);
  void pixel(int x, int y, uint32_t rgb);
  // A box whose first and last pixels are (x, y) and (x + w − 1, y + h − 1).
  void rect(int x, int y, int w, int h, uint32_t rgb, int thickness = 2);
  // The same, with a dark line on each side so that it shows on any background.
  void outlined_rect(int x, int y, int w, int h, uint32_t rgb, int thickness);
  void fill(int x, int y, int w, int h, uint32_t rgb);
  void line(int x0, int y0, int x1, int y1, uint32_t rgb, int thickness = 1);
  void polygon(const std::vector<std::pair<int, int>> &pts, uint32_t rgb, int thickness = 1);
  // Text in a 5 × 7 font (digits, letters shown as capitals, " .:%-#_/()=,?"), scaled by `scale`.
  void text(int x, int y, const std::string &s, uint32_t rgb, int scale = 2);
  static int text_width(const std::string &s, int scale) { return static_cast<int>(s.size()) * 6 * scale; }
  static int text_height(int scale) { return 7 * scale; }
  // Text on a tab of colour `bg`, in black or white, whichever reads better on it;
  // kept inside the picture. Returns the tab's height.
  int label(int x, int y, const std::string &s, uint32_t bg, int scale);
  // Font scale for a picture of this size: 1 up to 360 rows, then one more step per 360 rows.
  static int font_scale(int width, int height);
  // Throw std::runtime_error with the reason; a file that exists is complete.
  void write_bmp(const std::string &path) const;
  void write_png(const std::string &path) const;
};

// Checks before a run that the annotated frames can go into `dir`: a folder
// that may be written, or a path whose nearest existing folder may be (it is
// created when the run starts). Creates nothing. False with a message.
bool annotate_dir_usable(const std::string &dir, std::string &error);

// Black or white, whichever stands out from `rgb`.
uint32_t contrast_colour(uint32_t rgb);

}  // namespace camera_sim
