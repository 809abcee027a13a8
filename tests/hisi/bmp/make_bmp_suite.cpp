// Writes a small suite of BMP files of the layouts other programs produce:
// 8-bit files with palettes of 2, 16, 252 and 256 entries (counted in the
// header or left at 0), 108- and 124-byte information headers, bytes between
// the palette and the rows, trailing bytes after the rows, rows of every
// padding, indices past the palette, a palette of more than 256 entries
// (only 256 can be indexed), and 24-bit files of the same kinds.
//
// For every <name>.bmp it writes <name>.ppm, the picture the file encodes:
// the colour of each pixel (R, G, B), top row first, as any decoder should
// see it; an index past the palette is black. For 8-bit files it also writes
// <name>.pgm, the palette index of each pixel, top row first: the gray
// levels the library's reader gives, since it takes indices as gray levels.
//
//   make_bmp_suite <output directory>
//
// The BMP bytes are put together here field by field, independently of the
// library's reader and writer.
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

struct colour {
  uint8_t r, g, b;
};

enum palette_kind { GRAY_STEPS, GRAY_REVERSED, COLOURS };

struct suite_file {
  const char *name;
  uint16_t bits;           // 8 or 24
  int32_t width, height;   // height > 0: rows stored bottom-up
  uint32_t info_size;      // 40, 108 or 124
  uint32_t entries;        // palette entries stored (8 bits)
  uint32_t count_field;    // the header's colour count (0: all 2^bits)
  palette_kind kind;
  uint32_t max_index;      // pixels use indices 0 .. max_index (8 bits)
  uint32_t gap;            // bytes between the palette (or headers) and the rows
  uint32_t trailing;       // bytes after the rows
  int32_t x_ppm, y_ppm;    // pixels per metre
};

// Gray steps spread over 0..255 (so not the index itself unless there are
// 256 of them), the reverse ramp, or colours that differ in every channel.
colour palette_entry(palette_kind kind, uint32_t i, uint32_t entries) {
  if (kind == GRAY_STEPS) {
    const uint8_t v = static_cast<uint8_t>(entries > 1 ? i * 255u / (entries - 1) : 0);
    return {v, v, v};
  }
  if (kind == GRAY_REVERSED) {
    const uint8_t v = static_cast<uint8_t>(255u - i);
    return {v, v, v};
  }
  return {static_cast<uint8_t>(i * 37u + 11u), static_cast<uint8_t>(255u - i), static_cast<uint8_t>((i * 91u) ^ 0x5Au)};
}

colour true_colour(int x, int y) {
  return {static_cast<uint8_t>(x * 19 + y * 7), static_cast<uint8_t>(255 - x * 5 - y * 11), static_cast<uint8_t>(x * y + 3)};
}

// Palette index of pixel (x, y): every index up to max_index appears.
uint32_t index_of(const suite_file &f, int x, int y) {
  return static_cast<uint32_t>(x + y * f.width + (y * 3)) % (f.max_index + 1);
}

void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

bool make(const std::string &dir, const suite_file &f) {
  const uint32_t w = static_cast<uint32_t>(f.width), h = static_cast<uint32_t>(f.height);
  const uint32_t row = (w * f.bits / 8u + 3u) & ~3u;
  const uint32_t palette_bytes = f.bits == 8 ? 4u * f.entries : 0u;
  const uint32_t offset = 14u + f.info_size + palette_bytes + f.gap;
  std::vector<uint8_t> b(offset, 0);
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 2, offset + row * h + f.trailing);
  put32(b, 10, offset);
  put32(b, 14, f.info_size);
  put32(b, 18, w);
  put32(b, 22, h);
  put16(b, 26, 1);
  put16(b, 28, f.bits);
  put32(b, 30, 0);  // uncompressed
  put32(b, 34, row * h);
  put32(b, 38, static_cast<uint32_t>(f.x_ppm));
  put32(b, 42, static_cast<uint32_t>(f.y_ppm));
  put32(b, 46, f.count_field);
  put32(b, 50, 0);
  if (f.info_size >= 108) {
    // V4 and V5: channel masks (unused without bit fields), the colour
    // space "sRGB", zero end points and gammas; V5 adds intent and profile.
    put32(b, 14 + 40, 0x00FF0000u);
    put32(b, 14 + 44, 0x0000FF00u);
    put32(b, 14 + 48, 0x000000FFu);
    put32(b, 14 + 52, 0xFF000000u);
    put32(b, 14 + 56, 0x73524742u);  // 'sRGB'
    if (f.info_size >= 124) put32(b, 14 + 108, 4);  // LCS_GM_IMAGES
  }
  std::vector<colour> pal;
  for (uint32_t i = 0; f.bits == 8 && i < f.entries; ++i) {
    const colour c = palette_entry(f.kind, i, f.entries);
    pal.push_back(c);
    const size_t at = 14u + f.info_size + 4u * i;
    b[at] = c.b;
    b[at + 1] = c.g;
    b[at + 2] = c.r;
  }
  for (uint32_t i = 0; i < f.gap; ++i) b[offset - f.gap + i] = static_cast<uint8_t>(0xA5 ^ i);

  // Rows bottom-up; the reference picture top row first. An index past the
  // header's count (or past the entries stored) is black.
  const uint32_t counted = f.count_field == 0 || f.count_field > 256 ? 256u : f.count_field;
  std::vector<uint8_t> ref(3u * w * h), indices(w * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      colour c = true_colour(static_cast<int>(x), static_cast<int>(y));
      if (f.bits == 8) {
        const uint32_t i = index_of(f, static_cast<int>(x), static_cast<int>(y));
        c = i < counted && i < pal.size() ? pal[i] : colour{0, 0, 0};
        indices[y * w + x] = static_cast<uint8_t>(i);
      }
      uint8_t *r = &ref[3u * (y * w + x)];
      r[0] = c.r;
      r[1] = c.g;
      r[2] = c.b;
    }
  }
  for (uint32_t i = 0; i < h; ++i) {
    const uint32_t y = h - 1 - i;
    std::vector<uint8_t> line(row, 0);
    for (uint32_t x = 0; x < w; ++x) {
      if (f.bits == 8) {
        line[x] = static_cast<uint8_t>(index_of(f, static_cast<int>(x), static_cast<int>(y)));
      } else {
        const colour c = true_colour(static_cast<int>(x), static_cast<int>(y));
        line[3 * x] = c.b;
        line[3 * x + 1] = c.g;
        line[3 * x + 2] = c.r;
      }
    }
    b.insert(b.end(), line.begin(), line.end());
  }
  for (uint32_t i = 0; i < f.trailing; ++i) b.push_back(static_cast<uint8_t>(0x3C + i));

  std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<uint8_t> pnm(ppm.begin(), ppm.end());
  pnm.insert(pnm.end(), ref.begin(), ref.end());
  if (f.bits == 8) {
    const std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<uint8_t> gray(pgm.begin(), pgm.end());
    gray.insert(gray.end(), indices.begin(), indices.end());
    if (!write_file(dir + "/" + f.name + ".pgm", gray)) return false;
  }
  return write_file(dir + "/" + f.name + ".bmp", b) && write_file(dir + "/" + f.name + ".ppm", pnm);
}

// name, bits, width, height, info header, entries, count, kind, max index, gap, trailing, ppm x, y
const suite_file kSuite[] = {
    {"pal8_2", 8, 9, 7, 40, 2, 2, COLOURS, 1, 0, 0, 2835, 2835},
    {"pal8_16gs", 8, 16, 5, 40, 16, 16, GRAY_STEPS, 15, 0, 0, 2835, 2835},
    {"pal8_252", 8, 31, 9, 40, 252, 252, COLOURS, 251, 0, 0, 2835, 2835},
    {"pal8_252gs", 8, 33, 8, 40, 252, 252, GRAY_STEPS, 251, 0, 0, 2835, 2835},
    {"pal8_252_trailing", 8, 31, 9, 40, 252, 252, COLOURS, 251, 0, 16, 2835, 2835},
    {"pal8_256", 8, 32, 9, 40, 256, 0, COLOURS, 255, 0, 0, 2835, 2835},
    {"pal8_256_counted", 8, 17, 16, 40, 256, 256, GRAY_REVERSED, 255, 0, 0, 2835, 2835},
    {"pal8_w124", 8, 124, 3, 40, 252, 252, COLOURS, 251, 0, 0, 2835, 2835},
    {"pal8_w125", 8, 125, 3, 40, 252, 252, COLOURS, 251, 0, 0, 2835, 2835},
    {"pal8_w126", 8, 126, 3, 40, 252, 252, COLOURS, 251, 0, 0, 2835, 2835},
    {"pal8_nonsquare", 8, 27, 11, 40, 252, 252, COLOURS, 251, 0, 0, 1417, 2835},
    {"pal8_v4", 8, 31, 9, 108, 252, 252, COLOURS, 251, 0, 0, 2835, 2835},
    {"pal8_v5", 8, 31, 9, 124, 252, 252, COLOURS, 251, 0, 0, 2835, 2835},
    {"pal8_v5_16", 8, 10, 4, 124, 16, 16, GRAY_STEPS, 15, 0, 8, 2835, 2835},
    {"pal8_gap", 8, 15, 6, 40, 100, 100, COLOURS, 99, 40, 0, 2835, 2835},
    {"pal8_bad_index", 8, 12, 6, 40, 16, 16, COLOURS, 40, 0, 0, 2835, 2835},
    {"pal8_oversize_palette", 8, 12, 6, 40, 300, 300, COLOURS, 255, 0, 0, 2835, 2835},
    {"rgb24_odd_height", 24, 128, 7, 40, 0, 0, COLOURS, 0, 0, 0, 2835, 2835},
    {"rgb24_trailing", 24, 10, 6, 40, 0, 0, COLOURS, 0, 0, 16, 2835, 2835},
    {"rgb24_gap", 24, 7, 5, 40, 0, 0, COLOURS, 0, 12, 0, 2835, 2835},
    {"rgb24_v4", 24, 13, 7, 108, 0, 0, COLOURS, 0, 0, 0, 2835, 2835},
    {"rgb24_v5", 24, 14, 9, 124, 0, 0, COLOURS, 0, 0, 4, 2835, 2835},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_bmp_suite <output directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  mkdir(dir.c_str(), 0755);
  for (const suite_file &f : kSuite) {
    if (!make(dir, f)) {
      fprintf(stderr, "make_bmp_suite: cannot write %s/%s\n", dir.c_str(), f.name);
      return 1;
    }
  }
  return 0;
}
