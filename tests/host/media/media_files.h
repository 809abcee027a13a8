// Picture and video files written by the tests themselves: PNG through
// libpng, JPEG through libjpeg, BMP and Y4M byte by byte.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

namespace media_files {

// Builds small input files for decoder tests. pattern, bmp24 and y4m return bytes in memory, the
// write functions put them on disk, and read_bytes fetches them back so that a test can cut or
// alter a file first. Pixels travel as packed B, G, R rows, top row first, and the picture writers
// rely on the vector holding w * h * 3 bytes. Their fatal assertions return from the helper only;
// the calling test carries on.
inline std::string temp_path(const std::string &name) { return testing::TempDir() + name; }

// Packed B, G, R rows with a pattern that differs in every channel.
inline std::vector<uint8_t> pattern(int w, int h) {
  std::vector<uint8_t> v(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t *p = &v[(static_cast<size_t>(y) * w + x) * 3];
      // Values wrap at 256. At x = 16, y = 8 the pixel is 152, 111, 228; at x = 40, y = 0 the
      // first byte is 360 - 256 = 104.
      p[0] = static_cast<uint8_t>(x * 9 + y);
      p[1] = static_cast<uint8_t>(y * 13 + 7);
      p[2] = static_cast<uint8_t>(x * y + 100);
    }
  return v;
}

inline void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

inline std::vector<uint8_t> read_bytes(const std::string &path) {
  std::vector<uint8_t> v;
  FILE *f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened gives the same empty vector as an empty file.
  if (!f) return v;
  // An int, so that EOF stays distinct from the byte 0xFF.
  int c;
  while ((c = std::fgetc(f)) != EOF) v.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return v;
}

inline void write_png(const std::string &path, int w, int h, const std::vector<uint8_t> &bgr) {
  png_image im{};
  im.version = PNG_IMAGE_VERSION;
  im.width = static_cast<png_uint_32>(w);
  im.height = static_cast<png_uint_32>(h);
  im.format = PNG_FORMAT_BGR;
  // The row stride of 0 tells libpng that rows are packed without padding.
  ASSERT_TRUE(png_image_write_to_file(&im, path.c_str(), 0, bgr.data(), 0, nullptr)) << im.message;
}

inline void write_jpeg(const std::string &path, int w, int h, const std::vector<uint8_t> &bgr, int quality) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // Has to be in place before jpeg_create_compress, which may already report errors through it.
  // The standard handler ends the process on a fatal error.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  // jpeg_set_defaults picks its settings from the input colour space, so this is set first. The
  // BGR order is a libjpeg-turbo extension.
  c.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(bgr.data() + static_cast<size_t>(c.next_scanline) * w * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // libjpeg leaves the stream open; closing it can still fail on buffered data, so the result is
  // checked.
  ASSERT_EQ(std::fclose(f), 0);
}

// Appends the value low byte first, whatever the machine's byte order: 54 becomes 54, 0, 0, 0.
inline void put32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// A 24-bit BMP: rows bottom first, each padded to four bytes.
inline std::vector<uint8_t> bmp24(int w, int h, const std::vector<uint8_t> &bgr) {
  // Rounds up to a multiple of four: 17 pixels are 51 bytes and take 52, 4 pixels are 12 and stay
  // 12.
  const uint32_t row = (static_cast<uint32_t>(w) * 3 + 3) & ~3u;
  std::vector<uint8_t> v = {'B', 'M'};
  // The total file size: a 14-byte file header and a 40-byte info header make the 54 bytes before
  // the pixels.
  put32(v, 54 + row * static_cast<uint32_t>(h));
  put32(v, 0);
  put32(v, 54);
  put32(v, 40);
  put32(v, static_cast<uint32_t>(w));
  put32(v, static_cast<uint32_t>(h));
  v.push_back(1);
  v.push_back(0);
  v.push_back(24);
  v.push_back(0);
  // Compression, image size, two resolutions and two colour counts; zero is valid for each in an
  // uncompressed 24-bit picture.
  for (int i = 0; i < 6; ++i) put32(v, 0);
  for (int y = h - 1; y >= 0; --y) {
    const uint8_t *p = bgr.data() + static_cast<size_t>(y) * w * 3;
    v.insert(v.end(), p, p + w * 3);
    v.resize(v.size() + (row - static_cast<uint32_t>(w) * 3), 0);
  }
  return v;
}

// A Y4M video of `frames` 4:2:0 frames; frame i has luma i * 10 + row and
// grey chroma.
inline std::vector<uint8_t> y4m(int w, int h, int frames) {
  const std::string head = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F5:1 Ip A1:1 C420jpeg\n";
  std::vector<uint8_t> v(head.begin(), head.end());
  for (int i = 0; i < frames; ++i) {
    const std::string f = "FRAME\n";
    v.insert(v.end(), f.begin(), f.end());
    for (int y = 0; y < h; ++y) v.resize(v.size() + w, static_cast<uint8_t>(i * 10 + y));
    // Two chroma planes of a quarter of the luma size each. Width and height have to be even, as
    // the halves are truncated: 32 x 24 gives 768 luma and 384 chroma bytes.
    v.resize(v.size() + 2 * (w / 2) * (h / 2), 128);
  }
  return v;
}

}  // namespace media_files
