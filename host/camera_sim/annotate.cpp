#include "annotate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "hisi/bmp_file.h"

namespace camera_sim {

namespace {

uint8_t clamp8(float v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<uint8_t>(v); }

}  // namespace

canvas canvas::from_frame(const hisi_image &f) {
  canvas c;
  c.width = f.width;
  c.height = f.height;
  c.bgr.assign(static_cast<size_t>(f.width) * f.height * 3, 0);
  for (int y = 0; y < f.height; ++y) {
    uint8_t *out = c.bgr.data() + static_cast<size_t>(y) * f.width * 3;
    const uint8_t *row = f.virt[0] + static_cast<size_t>(y) * f.stride[0];
    for (int x = 0; x < f.width; ++x) {
      uint8_t b, g, r;
      switch (f.type) {
        case IMG_GRAY: b = g = r = row[x]; break;
        case IMG_RGB888: r = row[3 * x]; g = row[3 * x + 1]; b = row[3 * x + 2]; break;
        case IMG_BGR888: b = row[3 * x]; g = row[3 * x + 1]; r = row[3 * x + 2]; break;
        default: {
          const uint8_t *vu = f.virt[1] + static_cast<size_t>(y / 2) * f.stride[1] + (x & ~1);
          const float yy = 1.164f * (row[x] - 16), v = vu[0] - 128.0f, u = vu[1] - 128.0f;
          r = clamp8(yy + 1.792f * v + 0.5f);
          g = clamp8(yy - 0.213f * u - 0.534f * v + 0.5f);
          b = clamp8(yy + 2.114f * u + 0.5f);
        }
      }
      out[3 * x] = b;
      out[3 * x + 1] = g;
      out[3 * x + 2] = r;
    }
  }
  return c;
}

void canvas::pixel(int x, int y, uint32_t rgb) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  uint8_t *p = bgr.data() + (static_cast<size_t>(y) * width + x) * 3;
  p[0] = rgb & 0xFF;
  p[1] = (rgb >> 8) & 0xFF;
  p[2] = (rgb >> 16) & 0xFF;
}

void canvas::line(int x0, int y0, int x1, int y1, uint32_t rgb) {
  const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0), sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  for (int guard = 0; guard < 20000; ++guard) {
    pixel(x0, y0, rgb);
    if (x0 == x1 && y0 == y1) break;
    const int e2 = 2 * err;
    if (e2 >= dy) err += dy, x0 += sx;
    if (e2 <= dx) err += dx, y0 += sy;
  }
}

void canvas::rect(int x, int y, int w, int h, uint32_t rgb, int thickness) {
  for (int t = 0; t < thickness; ++t) {
    line(x + t, y + t, x + w - 1 - t, y + t, rgb);
    line(x + t, y + h - 1 - t, x + w - 1 - t, y + h - 1 - t, rgb);
    line(x + t, y + t, x + t, y + h - 1 - t, rgb);
    line(x + w - 1 - t, y + t, x + w - 1 - t, y + h - 1 - t, rgb);
  }
}

void canvas::fill(int x, int y, int w, int h, uint32_t rgb) {
  for (int yy = y; yy < y + h; ++yy)
    for (int xx = x; xx < x + w; ++xx) pixel(xx, yy, rgb);
}

void canvas::polygon(const std::vector<std::pair<int, int>> &pts, uint32_t rgb) {
  for (size_t i = 0; i < pts.size(); ++i) {
    auto a = pts[i], b = pts[(i + 1) % pts.size()];
    line(a.first, a.second, b.first, b.second, rgb);
  }
}

void canvas::text(int x, int y, const std::string &s, uint32_t rgb, int scale) {
  // 3 × 5 glyphs, one row of three bits per line, top first.
  static const uint8_t digits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
                                        {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
                                        {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};
  static const uint8_t dash[5] = {0, 0, 7, 0, 0};
  for (char ch : s) {
    const uint8_t *g = ch == '-' ? dash : (ch >= '0' && ch <= '9') ? digits[ch - '0'] : nullptr;
    if (g)
      for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 3; ++c)
          if (g[r] & (4 >> c))
            for (int yy = 0; yy < scale; ++yy)
              for (int xx = 0; xx < scale; ++xx) pixel(x + c * scale + xx, y + r * scale + yy, rgb);
    x += 4 * scale;
  }
}

void canvas::write_bmp(const std::string &path) const {
  hisi_image im;
  std::memset(&im, 0, sizeof im);
  im.type = IMG_BGR888;
  im.width = width;
  im.height = height;
  im.virt[0] = const_cast<uint8_t *>(bgr.data());
  im.stride[0] = static_cast<uint32_t>(width) * 3;
  const std::string tmp = path + ".part";
  zelk_face_mask::bmp_file writer;
  if (writer.write_bmp(tmp.c_str(), &im, 24) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error("cannot write '" + path + "'");
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error("cannot write '" + path + "'");
  }
}

}  // namespace camera_sim
