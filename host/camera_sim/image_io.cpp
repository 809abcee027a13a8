/*
 * Turns picture files into packed B, G, R rows and such rows into PNG or JPEG bytes. Reading is
 * left to the host programs' reader, whose failure record becomes an exception here. Both encoders
 * write into memory, so no file is touched until a whole PNG exists. libpng and libjpeg report
 * errors through a handler that must not return; each handler here stores the message and jumps
 * back to a setjmp point, and the encoder is destroyed before the exception is thrown.
 */
#include "image_io.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>

#include "host/output_file/output_file.h"

namespace camera_sim {

picture read_picture(const std::string &path) {
  picture p;
  host_media::picture_failure f;
  if (host_media::read_picture(path, host_media::png_kind | host_media::jpeg_kind, 8192, &p, &f)) return p;
  switch (f.what) {
    case host_media::picture_failure::cannot_open:
      throw std::runtime_error("cannot open '" + path + "': " + f.reason);
    case host_media::picture_failure::not_a_picture:
      throw std::runtime_error("cannot read '" + path + "': neither a PNG nor a JPEG file");
    default:
      throw std::runtime_error(std::string("cannot read ") + (f.kind == host_media::png_kind ? "PNG" : "JPEG") + " '" +
                               path + "': " + f.reason);
  }
}

namespace {

// The same object is both libpng's I/O pointer and its error pointer. The message is a plain
// array, so storing it allocates nothing and the jump skips no destructor.
struct png_sink {
  std::vector<uint8_t> *out;
  char message[200];
};

void png_append(png_structp p, png_bytep data, png_size_t n) {
  auto *s = static_cast<png_sink *>(png_get_io_ptr(p));
  s->out->insert(s->out->end(), data, data + n);
}

void png_fail(png_structp p, png_const_charp msg) {
  auto *s = static_cast<png_sink *>(png_get_error_ptr(p));
  std::snprintf(s->message, sizeof s->message, "%s", msg);
  png_longjmp(p, 1);
}

// Without a warning handler libpng would print its warnings to stderr.
void png_quiet(png_structp, png_const_charp) {}

}  // namespace

std::vector<uint8_t> encode_png(int width, int height, const uint8_t *bgr, int level) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(width) * height + 1024);
  png_sink sink{&out, {0}};
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_quiet);
  png_infop info = p ? png_create_info_struct(p) : nullptr;
  if (!p || !info) {
    png_destroy_write_struct(&p, nullptr);
    throw std::runtime_error("PNG encoder: out of memory");
  }
  // Plain C data only between setjmp and longjmp.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    throw std::runtime_error(std::string("PNG encoder: ") + sink.message);
  }
  png_set_write_fn(p, &sink, png_append, nullptr);
  // The header says RGB although the rows hold B, G, R; png_set_bgr below makes libpng swap each
  // row as it is written. libpng works on its own copy of the row, so the caller's pixels stay as
  // they are.
  png_set_IHDR(p, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (level == png_fast) {
    // Fast: the left-neighbour filter and run-length coding at zlib's
    // lowest level; several times faster than the default for files about
    // a third larger on camera pictures.
    png_set_filter(p, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(p, 1);
    png_set_compression_strategy(p, 3 /* Z_RLE */);
  }
  png_write_info(p, info);
  png_set_bgr(p);
  for (int y = 0; y < height; ++y)
    png_write_row(p, const_cast<png_bytep>(bgr + static_cast<size_t>(y) * width * 3));
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

void write_png(const std::string &path, int width, int height, const uint8_t *bgr, int level) {
  const std::vector<uint8_t> data = encode_png(width, height, bgr, level);
  std::string error;
  if (!host_output::write_file(path, data.data(), data.size(), error)) throw std::runtime_error(error);
}

namespace {

// mgr must stay the first member: libjpeg only knows a pointer to it, and jpeg_fail casts that
// pointer back to the whole struct.
struct jpeg_failure {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default error_exit, which would end the process.
void jpeg_fail(j_common_ptr c) {
  jpeg_failure *f = reinterpret_cast<jpeg_failure *>(c->err);
  (*c->err->format_message)(c, f->message);
  std::longjmp(f->jump, 1);
}

// The encoder's state and output live in the caller's frame, so that
// they keep their values across the jump back from an error.
bool jpeg_compress_rows(jpeg_compress_struct &c, jpeg_failure &err, unsigned char **mem, unsigned long *size,
                        int width, int height, const uint8_t *bgr, int quality) {
  // Set before jpeg_create_compress, since that call can already report an error.
  if (setjmp(err.jump)) return false;
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, mem, size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  // A libjpeg-turbo extension that takes B, G, R rows without a swap. It must be set before
  // jpeg_set_defaults, which picks the file's colour space from it.
  c.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own.
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t *>(bgr) + static_cast<size_t>(c.next_scanline) * width * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  return true;
}

}  // namespace

std::vector<uint8_t> encode_jpeg(int width, int height, const uint8_t *bgr, int quality) {
  // A negative size would become a huge one in the casts to JDIMENSION.
  if (width <= 0 || height <= 0) throw std::runtime_error("cannot encode JPEG: empty picture");
  jpeg_compress_struct c{};  // all zero: destroying it before it is made does nothing
  jpeg_failure err;
  // jpeg_std_error fills in every default handler, so error_exit has to be replaced after it.
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.message[0] = 0;
  unsigned char *mem = nullptr;
  unsigned long size = 0;
  const bool ok = jpeg_compress_rows(c, err, &mem, &size, width, height, bgr, quality);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out;
  if (ok) out.assign(mem, mem + size);
  std::free(mem);
  if (!ok) throw std::runtime_error(std::string("cannot encode JPEG: ") + err.message);
  return out;
}

// Picks the smallest whole divisor that fits, so the result can be well below max_width: 1000 wide
// with a limit of 300 gives f = 4 and a width of 250.
picture shrink(int width, int height, const uint8_t *bgr, int max_width) {
  int f = 1;
  while (width / f > max_width) ++f;
  picture p;
  p.width = width / f > 0 ? width / f : 1;
  p.height = height / f > 0 ? height / f : 1;
  p.bgr.resize(static_cast<size_t>(p.width) * p.height * 3);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      for (int c = 0; c < 3; ++c) {
        unsigned sum = 0, n = 0;
        // The picture bounds matter only where a side was raised to 1: with height 2 and f = 4,
        // rows 0 and 1 are averaged. Otherwise, leftover columns and rows at the right and bottom
        // are dropped.
        for (int yy = y * f; yy < (y + 1) * f && yy < height; ++yy)
          for (int xx = x * f; xx < (x + 1) * f && xx < width; ++xx, ++n)
            sum += bgr[(static_cast<size_t>(yy) * width + xx) * 3 + c];
        // Adding n / 2 rounds to nearest: a sum of 10 over 4 pixels gives 3, not 2.
        p.bgr[(static_cast<size_t>(y) * p.width + x) * 3 + c] = static_cast<uint8_t>(n ? (sum + n / 2) / n : 0);
      }
  return p;
}

}  // namespace camera_sim
