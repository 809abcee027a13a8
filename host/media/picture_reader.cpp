/*
 * Decodes a PNG, JPEG or BMP file into packed B, G, R rows without padding. read_picture chooses
 * the reader by the file's first bytes, not by its name, and the reader opens the path again. Each
 * reader checks the size against max_side before allocating its output and reports trouble through
 * fail. The caller's picture is written only after the last step that can report a failure.
 */
#include "picture_reader.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

#include "av_input.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace host_media {

namespace {

std::string size_reason(unsigned w, unsigned h, int max_side) {
  char buf[120];
  std::snprintf(buf, sizeof buf, "%u x %u is not a frame size (at most %d x %d)", w, h, max_side, max_side);
  return buf;
}

// Returns false in every case, so a reader can report and leave in one statement. `f` must not be
// null.
bool fail(picture_failure *f, picture_failure::what_t what, picture_kind kind, std::string reason) {
  f->what = what;
  f->kind = kind;
  f->reason = std::move(reason);
  return false;
}

bool read_png(const std::string &path, int max_side, picture *out, picture_failure *f) {
  png_image im;
  // libpng wants the structure zeroed and its version set before the first call.
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&im, path.c_str()))
    return fail(f, picture_failure::cannot_decode, png_kind, im.message);
  // Reading the header stored the file's own format here; replacing it makes libpng convert to
  // three bytes per pixel. PNG_IMAGE_SIZE depends on it, so this must come before the resize.
  im.format = PNG_FORMAT_BGR;
  const unsigned limit = static_cast<unsigned>(max_side);
  if (im.width == 0 || im.height == 0 || im.width > limit || im.height > limit) {
    png_image_free(&im);
    return fail(f, picture_failure::cannot_decode, png_kind, size_reason(im.width, im.height, max_side));
  }
  picture p;
  p.width = static_cast<int>(im.width);
  p.height = static_cast<int>(im.height);
  // The new bytes are zero. As no background colour is passed below, libpng blends transparent
  // pixels onto them, which turns those black.
  p.bgr.resize(PNG_IMAGE_SIZE(im));
  if (!png_image_finish_read(&im, nullptr, p.bgr.data(), 0, nullptr)) {
    std::string why = im.message;
    png_image_free(&im);
    return fail(f, picture_failure::cannot_decode, png_kind, why);
  }
  *out = std::move(p);
  return true;
}

// mgr must stay the first member: jpeg_fail gets a pointer to it and casts that back to the whole
// structure.
struct jpeg_failure {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr c) {
  jpeg_failure *f = reinterpret_cast<jpeg_failure *>(c->err);
  (*c->err->format_message)(c, f->message);
  // libjpeg does not expect error_exit to return, and its default handler ends the process. The
  // jump lands in read_jpeg, which cleans up.
  std::longjmp(f->jump, 1);
}

// Warnings are quiet, but a file that ends before its last row (libjpeg
// fills the rest with grey and only warns) is an error: half a picture is
// not the picture.
void jpeg_message(j_common_ptr c, int level) {
  // Level -1 marks a warning; trace messages have levels from 0 up.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(c);
}

// Plain C data only between setjmp and longjmp: the decoder's state and a
// buffer allocated before the jump point.
bool read_jpeg(const std::string &path, int max_side, picture *out, picture_failure *fl) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(fl, picture_failure::cannot_open, jpeg_kind, std::strerror(errno));
  const unsigned limit = static_cast<unsigned>(max_side);
  jpeg_decompress_struct d;
  jpeg_failure err;
  // Fills in the default handlers, so the two replacements must follow it.
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_message;
  err.message[0] = 0;
  // Declared before setjmp so that a jump back does not skip its destructor and the pixels are
  // freed on return.
  picture p;
  // Errors from the libjpeg calls below arrive here, as do the two size checks, so decoder and
  // file are released in one place.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    std::fclose(f);
    return fail(fl, picture_failure::cannot_decode, jpeg_kind, err.message);
  }
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  // The size the header claims, before the decoder reserves memory for it.
  if (d.image_width == 0 || d.image_height == 0 || d.image_width > limit || d.image_height > limit) {
    // The text is copied into the plain buffer because the temporary string must be gone before
    // longjmp, which runs no destructors.
    std::snprintf(err.message, sizeof err.message, "%s", size_reason(d.image_width, d.image_height, max_side).c_str());
    std::longjmp(err.jump, 1);
  }
  // An extension of libjpeg-turbo that gives B, G, R directly. jpeg_read_header sets a default
  // colour space, so this goes between it and jpeg_start_decompress.
  d.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&d);
  // The buffer is sized by the output dimensions, so they are checked as well as the header's.
  if (d.output_width == 0 || d.output_height == 0 || d.output_width > limit || d.output_height > limit) {
    std::snprintf(err.message, sizeof err.message, "%s",
                  size_reason(d.output_width, d.output_height, max_side).c_str());
    std::longjmp(err.jump, 1);
  }
  p.width = static_cast<int>(d.output_width);
  p.height = static_cast<int>(d.output_height);
  p.bgr.resize(static_cast<size_t>(p.width) * p.height * 3);
  while (d.output_scanline < d.output_height) {
    // jpeg_read_scanlines advances output_scanline, which moves this pointer on: at width 100, row
    // 2 starts at byte 600.
    JSAMPROW row = p.bgr.data() + static_cast<size_t>(d.output_scanline) * p.width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  // This call can still fail and jump, so the picture is handed over after it.
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  *out = std::move(p);
  return true;
}

// BMP through FFmpeg's BMP demuxer and decoder, converted to B, G, R by
// libswscale (nearest pixel: the sizes are equal).
bool read_bmp(const std::string &path, int max_side, picture *out, picture_failure *f) {
  const picture_failure::what_t bad = picture_failure::cannot_decode;
  // The input and decoder free themselves on every return below; only the scaler needs freeing by
  // hand.
  av_input in;
  int rc = in.open(path);
  if (rc < 0) return fail(f, picture_failure::cannot_open, bmp_kind, av_reason(rc));
  const char *name = in.format()->iformat ? in.format()->iformat->name : "";
  // Keeps other containers out. The general image2 demuxer passes, and the codec check further
  // down settles whether it holds a BMP.
  if (!std::strstr(name, "bmp") && std::strcmp(name, "image2") != 0)
    return fail(f, picture_failure::not_a_picture, bmp_kind, "");
  if ((rc = in.find_streams()) < 0) return fail(f, bad, bmp_kind, av_reason(rc));
  if (in.find_video() < 0) return fail(f, bad, bmp_kind, "no picture in it");
  if (in.video()->codecpar->codec_id != AV_CODEC_ID_BMP) return fail(f, picture_failure::not_a_picture, bmp_kind, "");
  av_decoder dec;
  switch (dec.open(in, &rc)) {
    case av_decoder::opened: break;
    case av_decoder::open_failed: return fail(f, bad, bmp_kind, av_reason(rc));
    // A missing decoder and a failed allocation share this message, as neither sets a code in rc.
    default: return fail(f, bad, bmp_kind, "no decoder");
  }
  if (dec.next(in, &rc) != av_decoder::picture || dec.frame()->width <= 0 || dec.frame()->height <= 0)
    return fail(f, bad, bmp_kind, "the decoder gave no picture");
  const AVFrame *pic = dec.frame();
  const int w = pic->width, h = pic->height;
  if (w > max_side || h > max_side)
    return fail(f, bad, bmp_kind, size_reason(static_cast<unsigned>(w), static_cast<unsigned>(h), max_side));
  SwsContext *sws = sws_getContext(w, h, static_cast<AVPixelFormat>(pic->format), w, h, AV_PIX_FMT_BGR24, SWS_POINT,
                                   nullptr, nullptr, nullptr);
  if (!sws) return fail(f, bad, bmp_kind, "its pixel format cannot be converted");
  out->width = w;
  out->height = h;
  out->bgr.assign(static_cast<size_t>(w) * h * 3, 0);
  // swscale takes up to four planes; packed B, G, R uses the first, with rows of exactly 3 x w
  // bytes.
  uint8_t *dst[4] = {out->bgr.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {w * 3, 0, 0, 0};
  sws_scale(sws, pic->data, pic->linesize, 0, h, dst, dst_stride);
  sws_freeContext(sws);
  return true;
}

}  // namespace

// `kinds` is a set of kind bits; a picture whose bit is absent is reported as not_a_picture.
bool read_picture(const std::string &path, unsigned kinds, int max_side, picture *out, picture_failure *failure) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(failure, picture_failure::cannot_open, no_kind, std::strerror(errno));
  unsigned char magic[8] = {0};
  const size_t n = std::fread(magic, 1, sizeof magic, f);
  std::fclose(f);
  // The count guards each comparison, so a file shorter than a signature cannot match it.
  if ((kinds & png_kind) && n >= 8 && png_sig_cmp(magic, 0, 8) == 0) return read_png(path, max_side, out, failure);
  if ((kinds & jpeg_kind) && n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF)
    return read_jpeg(path, max_side, out, failure);
  if ((kinds & bmp_kind) && n >= 2 && magic[0] == 'B' && magic[1] == 'M') return read_bmp(path, max_side, out, failure);
  return fail(failure, picture_failure::not_a_picture, no_kind, "");
}

}  // namespace host_media
