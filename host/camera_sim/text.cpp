/*
 * Measures and paints text along one path: the string is split into code points, each is looked up
 * in the cache for its pixel size, and a missing glyph is rendered there. Measuring fills the same
 * caches as painting, so both see the same advances. A font must have been opened before any
 * measuring or painting, since the lookups use the face unchecked. One mutex, taken by the public
 * methods, covers the FreeType face and the caches.
 */
#include "text.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace camera_sim {

const char *const kAnnotationFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

namespace {

struct glyph {
  int left = 0, top = 0;  // bitmap's offset from the pen: right, and up from the baseline
  int w = 0, h = 0;
  int advance = 0;
  std::vector<uint8_t> coverage;  // h rows of w bytes
};

struct size_cache {
  int ascender = 0, descender = 0;  // pixels, descender below the baseline as a positive number
  glyph ascii[95];                  // ' ' … '~', rendered when the size is first used
  std::unordered_map<uint32_t, glyph> other;
};

// The next code point of UTF-8 text; a byte that starts no valid sequence
// is taken as U+FFFD on its own.
uint32_t next_code_point(const std::string &s, size_t &i) {
  const unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  int more = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
  if (more < 0) return 0xFFFD;
  // The shift leaves the lead byte's payload bits: C3 A9 has one more byte, so C3 & 1F = 3, then
  // (3 << 6) | 29 hex gives E9, "é".
  uint32_t cp = c & (0x3F >> more);
  const size_t start = i;
  for (int k = 0; k < more; ++k) {
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Back to just after the lead byte, so what follows is decoded afresh: E2 41 gives U+FFFD,
      // then "A".
      i = start;
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return cp;
}

}  // namespace

struct text_font::impl {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  // Not recursive: render, sized and get expect the caller to hold it and must not lock it
  // themselves.
  std::mutex m;
  std::map<int, std::unique_ptr<size_cache>> sizes;

  ~impl() {
    // The face goes first, because FT_Done_FreeType also destroys the library's remaining faces.
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }

  void render(uint32_t cp, glyph &g) {
    g = glyph();
    if (FT_Load_Char(face, cp, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0) return;  // drawn as nothing
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap &b = slot->bitmap;
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    // FreeType counts in 1/64 pixel; adding 32 rounds to the nearest pixel: 420 becomes 452 >> 6 =
    // 7.
    g.advance = static_cast<int>((slot->advance.x + 32) >> 6);
    // A space ends here with its advance already set, so it moves the pen but paints nothing.
    if (b.pixel_mode != FT_PIXEL_MODE_GRAY || b.rows == 0 || b.width == 0) return;
    g.w = static_cast<int>(b.width);
    g.h = static_cast<int>(b.rows);
    g.coverage.resize(static_cast<size_t>(g.w) * g.h);
    for (int r = 0; r < g.h; ++r) {
      // The slot's bitmap is overwritten by the next load, hence the copy; it goes row by row
      // because pitch can differ from the width.
      const unsigned char *row = b.buffer + static_cast<ptrdiff_t>(r) * b.pitch;
      std::copy(row, row + g.w, g.coverage.begin() + static_cast<ptrdiff_t>(r) * g.w);
    }
  }

  size_cache &sized(int px) {
    px = std::max(1, px);
    auto it = sizes.find(px);
    if (it != sizes.end()) return *it->second;
    auto c = std::make_unique<size_cache>();
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(px)) == 0) {
      // Rounded up so that no part of a pixel is lost: 736/64 = 11.5 gives 12. FreeType's
      // descender is normally negative, hence the sign change below.
      c->ascender = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
      c->descender = static_cast<int>((-face->size->metrics.descender + 63) >> 6);
      for (uint32_t ch = 32; ch < 127; ++ch) render(ch, c->ascii[ch - 32]);
    }  // else a size the font cannot take: its text is empty and has no height
    return *sizes.emplace(px, std::move(c)).first->second;
  }

  const glyph &get(size_cache &c, int px, uint32_t cp) {
    if (cp >= 32 && cp < 127) return c.ascii[cp - 32];
    auto it = c.other.find(cp);
    if (it != c.other.end()) return it->second;
    // Stored before rendering, so a code point that fails stays as an empty glyph and is not tried
    // again.
    glyph &g = c.other[cp];
    // The face holds one size at a time, and another size may have been used since this cache was
    // made.
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(std::max(1, px))) == 0) render(cp, g);
    return g;
  }
};

text_font::text_font() : p_(new impl) {}
text_font::~text_font() = default;

bool text_font::open(const std::string &path, std::string &error) {
  std::lock_guard<std::mutex> lock(p_->m);
  if (!p_->lib && FT_Init_FreeType(&p_->lib) != 0) {
    p_->lib = nullptr;
    error = "cannot start the FreeType library";
    return false;
  }
  FT_Face face = nullptr;
  // Opened into a local, so a failure leaves the previous font and its glyphs in use.
  if (FT_New_Face(p_->lib, path.c_str(), 0, &face) != 0) {
    error = "cannot open the font '" + path + "'";
    if (path == kAnnotationFontPath) error += " (Debian package fonts-dejavu-core)";
    return false;
  }
  if (p_->face) FT_Done_Face(p_->face);
  p_->face = face;
  // The cached glyphs belong to the face just replaced.
  p_->sizes.clear();
  return true;
}

bool text_font::is_open() const { return p_->face != nullptr; }

int text_font::width(const std::string &s, int px) {
  std::lock_guard<std::mutex> lock(p_->m);
  size_cache &c = p_->sized(px);
  int w = 0;
  for (size_t i = 0; i < s.size();) w += p_->get(c, px, next_code_point(s, i)).advance;
  return w;
}

int text_font::line_height(int px) {
  std::lock_guard<std::mutex> lock(p_->m);
  const size_cache &c = p_->sized(px);
  return c.ascender + c.descender;
}

int text_font::draw(uint8_t *bgr, size_t stride, int clip_w, int clip_h, int x, int y, const std::string &s,
                    uint32_t rgb, int px) {
  std::lock_guard<std::mutex> lock(p_->m);
  size_cache &c = p_->sized(px);
  // Lowest byte first, matching the B, G, R order of the pixels.
  const unsigned col[3] = {rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF};
  const int baseline = y + c.ascender;
  int pen = x;
  for (size_t i = 0; i < s.size();) {
    const glyph &g = p_->get(c, px, next_code_point(s, i));
    const int gx = pen + g.left, gy = baseline - g.top;
    // The glyph's visible rows: with gy = -3, height 10 and clip_h = 5, rows 3 to 7 land on
    // picture rows 0 to 4.
    const int r0 = std::max(0, -gy), r1 = std::min(g.h, clip_h - gy);
    const int c0 = std::max(0, -gx), c1 = std::min(g.w, clip_w - gx);
    for (int r = r0; r < r1; ++r) {
      const uint8_t *cov = g.coverage.data() + static_cast<size_t>(r) * g.w;
      uint8_t *out = bgr + static_cast<size_t>(gy + r) * stride + static_cast<size_t>(gx) * 3;
      for (int k = c0; k < c1; ++k) {
        const unsigned a = cov[k];
        if (a == 0) continue;
        uint8_t *q = out + 3 * k;
        // Adding 127 rounds the division: 100 under colour 200 at coverage 128 gives 38427 / 255 =
        // 150.
        for (int ch = 0; ch < 3; ++ch) q[ch] = static_cast<uint8_t>((q[ch] * (255 - a) + col[ch] * a + 127) / 255);
      }
    }
    pen += g.advance;
  }
  return pen - x;
}

text_font *annotation_font(std::string &error) {
  static text_font font;
  static std::string why;
  static std::once_flag once;
  // Tried once per process: a failure is kept in `why` and reported again on later calls.
  std::call_once(once, [] { font.open(kAnnotationFontPath, why); });
  if (!font.is_open()) {
    error = why;
    return nullptr;
  }
  return &font;
}

}  // namespace camera_sim
