#include "image_io.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include "host/output_file/output_file.h"

namespace camera_sim {

namespace {

picture read_png(const std::string &path) {
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&im, path.c_str()))
    throw std::runtime_error("cannot read PNG '" + path + "': " + im.message);
  im.format = PNG_FORMAT_BGR;
  picture p;
  p.width = static_cast<int>(im.width);
  p.height = static_cast<int>(im.height);
  if (im.width == 0 || im.height == 0 || im.width > 8192 || im.height > 8192) {
    png_image_free(&im);
    throw std::runtime_error("cannot read PNG '" + path + "': " + std::to_string(im.width) + " x " +
                             std::to_string(im.height) + " is not a frame size (at most 8192 x 8192)");
  }
  p.bgr.resize(PNG_IMAGE_SIZE(im));
  if (!png_image_finish_read(&im, nullptr, p.bgr.data(), 0, nullptr)) {
    std::string why = im.message;
    png_image_free(&im);
    throw std::runtime_error("cannot read PNG '" + path + "': " + why);
  }
  return p;
}

struct jpeg_failure {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr c) {
  jpeg_failure *f = reinterpret_cast<jpeg_failure *>(c->err);
  (*c->err->format_message)(c, f->message);
  std::longjmp(f->jump, 1);
}

// Warnings are quiet, but a file that ends before its last row (libjpeg
// fills the rest with grey and only warns) is an error: half a picture is
// not the picture.
void jpeg_message(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(c);
}

// Plain C data only between setjmp and longjmp: the decoder's state and a
// buffer allocated before the jump point.
picture read_jpeg(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open '" + path + "': " + std::strerror(errno));
  jpeg_decompress_struct d;
  jpeg_failure err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_message;
  err.message[0] = 0;
  picture p;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    std::fclose(f);
    throw std::runtime_error("cannot read JPEG '" + path + "': " + err.message);
  }
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  // The size the header claims, before the decoder reserves memory for it.
  if (d.image_width == 0 || d.image_height == 0 || d.image_width > 8192 || d.image_height > 8192) {
    std::snprintf(err.message, sizeof err.message, "%u x %u is not a frame size (at most 8192 x 8192)",
                  d.image_width, d.image_height);
    std::longjmp(err.jump, 1);
  }
  d.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&d);
  if (d.output_width == 0 || d.output_height == 0 || d.output_width > 8192 || d.output_height > 8192) {
    std::snprintf(err.message, sizeof err.message, "%u x %u is not a frame size (at most 8192 x 8192)",
                  d.output_width, d.output_height);
    std::longjmp(err.jump, 1);
  }
  p.width = static_cast<int>(d.output_width);
  p.height = static_cast<int>(d.output_height);
  p.bgr.resize(static_cast<size_t>(p.width) * p.height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = p.bgr.data() + static_cast<size_t>(d.output_scanline) * p.width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  return p;
}

}  // namespace

picture read_picture(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open '" + path + "': " + std::strerror(errno));
  unsigned char magic[8] = {0};
  const size_t n = std::fread(magic, 1, sizeof magic, f);
  std::fclose(f);
  if (n >= 8 && png_sig_cmp(magic, 0, 8) == 0) return read_png(path);
  if (n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) return read_jpeg(path);
  throw std::runtime_error("cannot read '" + path + "': neither a PNG nor a JPEG file");
}

namespace {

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

// The encoder's state and output live in the caller's frame, so that
// they keep their values across the jump back from an error.
bool jpeg_compress_rows(jpeg_compress_struct &c, jpeg_failure &err, unsigned char **mem, unsigned long *size,
                        int width, int height, const uint8_t *bgr, int quality) {
  if (setjmp(err.jump)) return false;
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, mem, size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t *>(bgr) + static_cast<size_t>(c.next_scanline) * width * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  return true;
}

}  // namespace

std::vector<uint8_t> encode_jpeg(int width, int height, const uint8_t *bgr, int quality) {
  if (width <= 0 || height <= 0) throw std::runtime_error("cannot encode JPEG: empty picture");
  jpeg_compress_struct c{};  // all zero: destroying it before it is made does nothing
  jpeg_failure err;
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
        for (int yy = y * f; yy < (y + 1) * f && yy < height; ++yy)
          for (int xx = x * f; xx < (x + 1) * f && xx < width; ++xx, ++n)
            sum += bgr[(static_cast<size_t>(yy) * width + xx) * 3 + c];
        p.bgr[(static_cast<size_t>(y) * p.width + x) * 3 + c] = static_cast<uint8_t>(n ? (sum + n / 2) / n : 0);
      }
  return p;
}

}  // namespace camera_sim
