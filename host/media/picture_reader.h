// The host programs' picture reader: PNG through libpng, JPEG through
// libjpeg, BMP through FFmpeg's decoder, each recognised by its content and
// read as packed 8-bit B, G, R rows. A failure is returned as what went
// wrong and the decoder's reason; each program words its own message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host_media {

struct picture {
  int width = 0, height = 0;
  std::vector<uint8_t> bgr;  // packed B, G, R rows, top first
};

enum picture_kind : unsigned { no_kind = 0, png_kind = 1, jpeg_kind = 2, bmp_kind = 4 };

struct picture_failure {
  enum what_t {
    cannot_open,    // the file cannot be opened (reason: the system's)
    not_a_picture,  // its content is none of the kinds asked for
    cannot_decode   // the decoder of `kind` refused it, or its size is out of range
  } what = cannot_open;
  picture_kind kind = no_kind;
  std::string reason;
};

// Reads `path` when its content is one of `kinds` (a set of picture_kind)
// and neither side exceeds `max_side` pixels. True and the picture, or false
// and `failure`.
bool read_picture(const std::string &path, unsigned kinds, int max_side, picture *out, picture_failure *failure);

}  // namespace host_media
