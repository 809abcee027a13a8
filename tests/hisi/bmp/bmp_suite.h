// The generated BMP suite (make_bmp_suite): its files and their reference
// pictures, shared by the reader's suite test and the comparison with an
// independent decoder.
#ifndef ZELK_TESTS_HISI_BMP_BMP_SUITE_H
#define ZELK_TESTS_HISI_BMP_BMP_SUITE_H

#include <stdint.h>
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace bmp_suite {

struct entry {
  const char *name;
  int bits;
  int width, height;
};

inline void PrintTo(const entry &e, std::ostream *os) { *os << e.name; }

// Every file make_bmp_suite writes.
const entry kFiles[] = {
    {"pal8_2", 8, 9, 7},
    {"pal8_16gs", 8, 16, 5},
    {"pal8_252", 8, 31, 9},
    {"pal8_252gs", 8, 33, 8},
    {"pal8_252_trailing", 8, 31, 9},
    {"pal8_256", 8, 32, 9},
    {"pal8_256_counted", 8, 17, 16},
    {"pal8_w124", 8, 124, 3},
    {"pal8_w125", 8, 125, 3},
    {"pal8_w126", 8, 126, 3},
    {"pal8_nonsquare", 8, 27, 11},
    {"pal8_v4", 8, 31, 9},
    {"pal8_v5", 8, 31, 9},
    {"pal8_v5_16", 8, 10, 4},
    {"pal8_gap", 8, 15, 6},
    {"pal8_bad_index", 8, 12, 6},
    {"pal8_oversize_palette", 8, 12, 6},
    {"rgb24_odd_height", 24, 128, 7},
    {"rgb24_trailing", 24, 10, 6},
    {"rgb24_gap", 24, 7, 5},
    {"rgb24_v4", 24, 13, 7},
    {"rgb24_v5", 24, 14, 9},
};

inline std::string path(const entry &e, const char *ext) { return std::string(ZELK_BMP_SUITE_DIR) + "/" + e.name + ext; }

// The reference picture: R, G, B per pixel, top row first (`rgb`); for the
// palette indices of an 8-bit file one byte per pixel.
struct picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};
inline picture read_pnm(const std::string &file);
inline picture read_reference(const entry &e) { return read_pnm(path(e, ".ppm")); }
inline picture read_indices(const entry &e) { return read_pnm(path(e, ".pgm")); }
inline picture read_pnm(const std::string &file) {
  std::ifstream f(file, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  picture p;
  int maxval = 0, consumed = 0;
  char magic[3] = {0, 0, 0};
  const std::string head(b.begin(), b.begin() + (b.size() < 32 ? b.size() : 32));
  if (sscanf(head.c_str(), "%2s %d %d %d%n", magic, &p.w, &p.h, &maxval, &consumed) == 4)
    p.rgb.assign(b.begin() + consumed + 1, b.end());
  return p;
}

// Gray level OpenCV's decoder gives a palette colour: BT.601 weights in
// 14-bit fixed point, rounded (a gray colour keeps its level).
inline uint8_t gray_of(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((r * 4899u + g * 9617u + b * 1868u + 8192u) >> 14);
}

}  // namespace bmp_suite

#endif
