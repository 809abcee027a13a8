/*
 * Turns a frame into packed B, G, R bytes and draws on it in plain CPU code, then writes the
 * result as PNG or BMP. load() comes first: it sets the size, sizes the buffer and clears the clip
 * limits that the drawing calls read. Lines, boxes, polygons and fills end in pixel(), which drops
 * whatever falls outside the picture or the clip area; text goes through the shared annotation
 * font, which gets the same limits as a reduced width and height.
 */
#include "annotate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "host/output_file/output_file.h"

#include "hisi/bmp_file.h"
#include "image_io.h"
#include "text.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace camera_sim {

canvas canvas::from_frame(const hisi_image &f) {
  canvas c;
  c.load(f);
  return c;
}

// Grey and packed frames are converted row by row, because a source row may be padded (stride)
// while a canvas row is exactly 3 × width bytes. The clip limits go back to 0, so none set for the
// previous frame cuts into this one.
void canvas::load(const hisi_image &f) {
  width = f.width;
  height = f.height;
  clip_w = clip_h = 0;
  bgr.resize(static_cast<size_t>(f.width) * f.height * 3);  // capacity kept from frame to frame
  for (int y = 0; y < f.height; ++y) {
    uint8_t *out = bgr.data() + static_cast<size_t>(y) * f.width * 3;
    const uint8_t *row = f.virt[0] + static_cast<size_t>(y) * f.stride[0];
    switch (f.type) {
      case IMG_GRAY:
        for (int x = 0; x < f.width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = row[x];
        break;
      case IMG_RGB888:
        for (int x = 0; x < f.width; ++x) {
          out[3 * x] = row[3 * x + 2];
          out[3 * x + 1] = row[3 * x + 1];
          out[3 * x + 2] = row[3 * x];
        }
        break;
      case IMG_BGR888: std::memcpy(out, row, static_cast<size_t>(f.width) * 3); break;
      default: break;  // YVU420SP: below, whole frame at once
    }
  }
  // Needs `width` and the buffer size set above, as the converter writes straight into `bgr`.
  if (f.type != IMG_GRAY && f.type != IMG_RGB888 && f.type != IMG_BGR888) from_yvu420sp(f);
}

namespace {

struct sws_free {
  void operator()(SwsContext *c) const { sws_freeContext(c); }
};

}  // namespace

// YVU420SP (NV21) to B, G, R by libswscale (BT.601, limited range), the
// conversion context kept per thread for the next frame of the same size.
void canvas::from_yvu420sp(const hisi_image &f) {
  thread_local std::unique_ptr<SwsContext, sws_free> ctx;
  // release() gives the old context up before the call, since sws_getCachedContext either returns
  // it or frees it and makes another. If `ctx` still owned it, reset() would free a context that
  // is already gone or about to be used.
  ctx.reset(sws_getCachedContext(ctx.release(), f.width, f.height, AV_PIX_FMT_NV21, f.width, f.height,
                                 AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!ctx) throw std::runtime_error("cannot convert a " + std::to_string(f.width) + " x " + std::to_string(f.height) +
                                     " frame for drawing");
  const uint8_t *src[4] = {f.virt[0], f.virt[1], nullptr, nullptr};
  const int src_stride[4] = {static_cast<int>(f.stride[0]), static_cast<int>(f.stride[1]), 0, 0};
  uint8_t *dst[4] = {bgr.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {width * 3, 0, 0, 0};
  sws_scale(ctx.get(), src, src_stride, 0, f.height, dst, dst_stride);
}

// `rgb` is 0xRRGGBB and the bytes are stored blue first, so 0xFF8000 becomes 00 80 FF. Coordinates
// outside the picture are ignored, which lets callers draw shapes that hang over an edge.
void canvas::pixel(int x, int y, uint32_t rgb) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  if ((clip_w > 0 && x >= clip_w) || (clip_h > 0 && y >= clip_h)) return;
  uint8_t *p = bgr.data() + (static_cast<size_t>(y) * width + x) * 3;
  p[0] = rgb & 0xFF;
  p[1] = (rgb >> 8) & 0xFF;
  p[2] = (rgb >> 16) & 0xFF;
}

// Bresenham's algorithm in integers, both end points drawn. From (0, 0) to (3, 1), err starts at 3
// − 1 = 2 and the pixels are (0, 0), (1, 0), (2, 1), (3, 1).
void canvas::line(int x0, int y0, int x1, int y1, uint32_t rgb, int thickness) {
  const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0), sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  // The square brush around each point: thickness 1 covers offset 0, thickness 2 covers 0 to 1,
  // thickness 3 covers −1 to 1. An even thickness has its extra pixel to the right and below.
  const int lo = -(thickness - 1) / 2, hi = thickness / 2;
  int err = dx + dy;
  // Bounds the work for end points far outside the picture: a line stops after 40000 points even
  // if its end is not reached.
  for (int guard = 0; guard < 40000; ++guard) {
    for (int oy = lo; oy <= hi; ++oy)
      for (int ox = lo; ox <= hi; ++ox) pixel(x0 + ox, y0 + oy, rgb);
    if (x0 == x1 && y0 == y1) break;
    // Both tests use the error from before either step, so one pass can move in x and y together,
    // a diagonal step.
    const int e2 = 2 * err;
    if (e2 >= dy) err += dy, x0 += sx;
    if (e2 <= dx) err += dx, y0 += sy;
  }
}

void canvas::rect(int x, int y, int w, int h, uint32_t rgb, int thickness) {
  // Each further ring lies one pixel inside the last, so a thicker border grows inwards and the
  // box keeps its outer size. The loop ends when the rings meet in the middle, and an empty or
  // negative size draws nothing.
  for (int t = 0; t < thickness && 2 * t < w && 2 * t < h; ++t) {
    line(x + t, y + t, x + w - 1 - t, y + t, rgb);
    line(x + t, y + h - 1 - t, x + w - 1 - t, y + h - 1 - t, rgb);
    line(x + t, y + t, x + t, y + h - 1 - t, rgb);
    line(x + w - 1 - t, y + t, x + w - 1 - t, y + h - 1 - t, rgb);
  }
}

void canvas::outlined_rect(int x, int y, int w, int h, uint32_t rgb, int thickness) {
  const uint32_t dark = contrast_colour(rgb);
  rect(x - 1, y - 1, w + 2, h + 2, dark, 1);
  rect(x, y, w, h, rgb, thickness);
  // The inner line needs room left inside the border: a 10 × 10 box with thickness 3 gets a 4 × 4
  // one, a 6 × 6 box none.
  if (w > 2 * thickness && h > 2 * thickness) rect(x + thickness, y + thickness, w - 2 * thickness, h - 2 * thickness, dark, 1);
}

void canvas::fill(int x, int y, int w, int h, uint32_t rgb) {
  for (int yy = std::max(y, 0); yy < y + h && yy < height; ++yy)
    for (int xx = std::max(x, 0); xx < x + w && xx < width; ++xx) pixel(xx, yy, rgb);
}

void canvas::polygon(const std::vector<std::pair<int, int>> &pts, uint32_t rgb, int thickness) {
  for (size_t i = 0; i < pts.size(); ++i) {
    // The modulo joins the last point to the first, so callers need not repeat the first point.
    auto a = pts[i], b = pts[(i + 1) % pts.size()];
    line(a.first, a.second, b.first, b.second, rgb, thickness);
  }
}

int canvas::text(int x, int y, const std::string &s, uint32_t rgb, int px) {
  std::string error;
  text_font *f = annotation_font(error);
  if (!f) throw std::runtime_error(error);
  // Only the limits shrink to the clip area; the row stride stays that of the whole picture, or
  // the text would be sheared.
  const int cw = clip_w > 0 ? std::min(clip_w, width) : width, ch = clip_h > 0 ? std::min(clip_h, height) : height;
  return f->draw(bgr.data(), static_cast<size_t>(width) * 3, cw, ch, x, y, s, rgb, px);
}

int canvas::text_width(const std::string &s, int px) {
  std::string error;
  text_font *f = annotation_font(error);
  if (!f) throw std::runtime_error(error);
  return f->width(s, px);
}

int canvas::text_height(int px) {
  std::string error;
  text_font *f = annotation_font(error);
  if (!f) throw std::runtime_error(error);
  return f->line_height(px);
}

uint32_t contrast_colour(uint32_t rgb) {
  const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  // Luma weights in thousandths, compared with 128: magenta 0xFF00FF gives 413 × 255 = 105315 and
  // gets white, cyan 0x00FFFF gives 701 × 255 = 178755 and gets black.
  return 299 * r + 587 * g + 114 * b >= 128000 ? 0x000000 : 0xFFFFFF;
}

int canvas::label(int x, int y, const std::string &s, uint32_t bg, int px) {
  const int pad = label_pad(px), w = label_width(s, px), h = label_height(px);
  const int cw = clip_w > 0 ? std::min(clip_w, width) : width, ch = clip_h > 0 ? std::min(clip_h, height) : height;
  // The outer max wins when the tab is wider than the area: with cw 100 and w 120 the inner min
  // gives −20 and x becomes 0, so the start of the text stays visible.
  x = std::max(0, std::min(x, cw - w));
  y = std::max(0, std::min(y, ch - h));
  fill(x, y, w, h, bg);
  text(x + pad, y + pad, s, contrast_colour(bg), px);
  return h;
}

int canvas::font_scale(int, int height) { return 1 + height / 360; }

// Adding 16 rounds to the nearest 32nd: 540 rows give 556 / 32 = 17, 1080 rows give 34.
int canvas::font_size(int, int height) { return std::max(12, (height + 16) / 32); }

bool annotate_dir_usable(const std::string &dir, std::string &error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An absolute path gives the climb below parents to try: a relative "out/frames" can end at the
  // working directory.
  fs::path p = fs::absolute(dir, ec);
  if (ec) p = dir;
  // The folder itself, or the nearest part of its path that exists.
  while (!fs::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  struct stat st;
  if (stat(p.c_str(), &st) != 0) {
    error = "cannot write into '" + dir + "': " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = "cannot write into '" + dir + "': '" + p.string() + "' is not a folder";
    return false;
  }
  // Creating an entry in a folder takes both write and search permission on it.
  if (access(p.c_str(), W_OK | X_OK) != 0) {
    error = "cannot write into '" + dir + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

void canvas::write_png(const std::string &path) const { camera_sim::write_png(path, width, height, bgr.data()); }

void canvas::write_bmp(const std::string &path) const {
  hisi_image im;
  std::memset(&im, 0, sizeof im);
  im.type = IMG_BGR888;
  im.width = width;
  im.height = height;
  // The image borrows the canvas's pixels without a copy, so it must not outlive this call.
  im.virt[0] = const_cast<uint8_t *>(bgr.data());
  im.stride[0] = static_cast<uint32_t>(width) * 3;
  // The library's writer writes to a name: it writes a private file beside
  // the target, whose bytes then go out as every output does.
  std::string tmp = path + ".bmp-XXXXXX";
  // mkstemp creates the file and replaces the X's in `tmp` itself, so `tmp` then holds the real
  // name.
  const int fd = mkstemp(&tmp[0]);
  if (fd < 0) throw std::runtime_error("cannot write '" + path + "': " + std::strerror(errno));
  ::close(fd);
  zelk_face_mask::bmp_file writer;
  std::string bytes, error;
  const bool written = writer.write_bmp(tmp.c_str(), &im, 24) == 0;
  if (written) {
    std::ifstream in(tmp, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) error = "cannot write '" + path + "': cannot read back '" + tmp + "'";
  } else {
    error = "cannot write '" + path + "' (the writer's reason is above)";
  }
  // Removed before any error is thrown, so a failed write or read-back leaves no temporary file
  // behind.
  std::remove(tmp.c_str());
  if (error.empty()) host_output::write_file(path, bytes.data(), bytes.size(), error);
  if (!error.empty()) throw std::runtime_error(error);
}

}  // namespace camera_sim
