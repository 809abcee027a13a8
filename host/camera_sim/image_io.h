// PNG and JPEG pictures for the camera simulator: read through the host
// programs' reader (libpng, libjpeg), written as PNG through libpng (and as
// JPEG through libjpeg for the report).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "picture_reader.h"

namespace camera_sim {

// Packed B, G, R rows, top first.
using picture = host_media::picture;

// Reads a PNG or JPEG file (by its content, through the host programs'
// reader) as 8-bit colour. Throws std::runtime_error naming the file and the
// decoder's reason.
picture read_picture(const std::string &path);

// PNG compression: libpng's fast setting (no filters, a low zlib level) or
// its default (smallest files, several times slower).
enum png_level { png_fast = 0, png_small = 1 };

// PNG of packed B, G, R rows, compressed once; throws std::runtime_error.
std::vector<uint8_t> encode_png(int width, int height, const uint8_t *bgr, int level = png_fast);
// Baseline JPEG of packed B, G, R rows at `quality` (1 to 100); for the
// report's small pictures, where PNG of camera frames is many times larger.
// Throws std::runtime_error.
std::vector<uint8_t> encode_jpeg(int width, int height, const uint8_t *bgr, int quality = 80);
// Writes to a temporary name first, so a file that exists is complete.
// Throws std::runtime_error with the reason.
void write_png(const std::string &path, int width, int height, const uint8_t *bgr, int level = png_fast);

// A copy shrunk by whole-pixel box averaging to at most max_width wide.
picture shrink(int width, int height, const uint8_t *bgr, int max_width);

}  // namespace camera_sim
