// Anti-aliased text for the annotated pictures: DejaVu Sans rendered by
// FreeType, each glyph rendered once per pixel size and kept, then blended
// into B, G, R rows by its coverage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace camera_sim {

// Where Debian's fonts-dejavu-core puts the font the pictures use.
extern const char *const kAnnotationFontPath;

class text_font {
 public:
  text_font();
  ~text_font();
  text_font(const text_font &) = delete;
  text_font &operator=(const text_font &) = delete;

  // Opens the font file; false with a message naming the file (and the
  // Debian package for the fixed path).
  bool open(const std::string &path, std::string &error);
  bool is_open() const;

  // Metrics of UTF-8 text at `px` pixels per em: the advance of the whole
  // string, and the height of a line (ascender to descender).
  int width(const std::string &utf8, int px);
  int line_height(int px);
  // Draws `utf8` with its line's top-left corner at (x, y) into `bgr` (rows
  // of `stride` bytes), blending `rgb` by each pixel's coverage; nothing is
  // drawn outside the clip box [0, clip_w) × [0, clip_h). Returns the advance.
  int draw(uint8_t *bgr, size_t stride, int clip_w, int clip_h, int x, int y, const std::string &utf8, uint32_t rgb,
           int px);

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// The process's annotation font (kAnnotationFontPath), opened on first use;
// null when it cannot be, `error` then says why.
text_font *annotation_font(std::string &error);

}  // namespace camera_sim
