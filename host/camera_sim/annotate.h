// Annotated frames: the frame in colour with boxes, labels, trajectories,
// rule areas, counting lines and privacy masks drawn over it and a legend in
// a band below it, written as a PNG (or 24-bit BMP) file or handed to a
// video encoder.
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
  // Anti-aliased text (DejaVu Sans, any UTF-8) whose line box has its
  // top-left corner at (x, y), `px` pixels per em. Returns its advance.
  // These throw std::runtime_error when the font cannot be opened.
  int text(int x, int y, const std::string &s, uint32_t rgb, int px);
  static int text_width(const std::string &s, int px);
  static int text_height(int px);
  // The tab `label` draws for `s`: text_width + 2 × label_pad wide, text_height + 2 × label_pad high.
  static int label_pad(int px) { return 1 + px / 6; }
  static int label_width(const std::string &s, int px) { return text_width(s, px) + 2 * label_pad(px); }
  static int label_height(int px) { return text_height(px) + 2 * label_pad(px); }
  // Text on a tab of colour `bg`, in black or white, whichever reads better on it;
  // kept inside the drawing area. Returns the tab's height.
  int label(int x, int y, const std::string &s, uint32_t bg, int px);
  // Stroke scale for a picture of this size: 1 up to 360 rows, then one more step per 360 rows.
  static int font_scale(int width, int height);
  // Text size for a picture of this size, pixels per em: 12 up to 384 rows, then a 32nd of the rows.
  static int font_size(int width, int height);
  // Drawing stops at column clip_w and row clip_h when they are set (> 0):
  // the annotations of the scene stay off the legend band.
  int clip_w = 0, clip_h = 0;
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
