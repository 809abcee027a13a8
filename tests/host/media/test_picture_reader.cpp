// The host programs' picture reader: each kind read to the exact pixels (a
// JPEG within its compression's error), the kinds a caller asks for, size
// limits, and the failures with their reasons.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "media_files.h"
#include "picture_reader.h"

using host_media::picture;
using host_media::picture_failure;

namespace {

// Writes pictures with the media_files helpers, reads them back through read_picture and compares
// size, pixels and failure details. The reader gets a mask of accepted kinds and the largest side
// allowed, and reports through a picture or a picture_failure, whose fields hold the sort of
// failure, the kind recognised and a text. kAll accepts the three kinds, for tests where the
// choice is not the point. PNG and BMP keep pixels exactly, so they are compared byte for byte,
// and JPEG by tolerance.
const unsigned kAll = host_media::png_kind | host_media::jpeg_kind | host_media::bmp_kind;

TEST(PictureReader, PngAndBmpGiveTheirExactPixels) {
  struct row {
    const char *name;
    int w, h;
  };
  // The BMP widths cover different paddings: 17 and 1 pixels need one byte per row, 4 pixels none.
  // A reader that skipped no padding would shift the rows after the first, and one that ignored
  // the bottom-first order would turn the picture over.
  const row rows[] = {{"a.png", 17, 9}, {"b.png", 1, 1}, {"c.bmp", 17, 9}, {"d.bmp", 4, 3}, {"e.bmp", 1, 5}};
  for (const row &r : rows) {
    const std::string path = media_files::temp_path(r.name);
    const std::vector<uint8_t> want = media_files::pattern(r.w, r.h);
    if (std::string(r.name).find(".png") != std::string::npos)
      media_files::write_png(path, r.w, r.h, want);
    else
      media_files::write_bytes(path, media_files::bmp24(r.w, r.h, want));
    picture p;
    picture_failure f;
    ASSERT_TRUE(host_media::read_picture(path, kAll, 8192, &p, &f)) << r.name << ": " << f.reason;
    EXPECT_EQ(p.width, r.w) << r.name;
    EXPECT_EQ(p.height, r.h) << r.name;
    // Compared as a bool, so a mismatch prints the name and not every byte of both vectors.
    EXPECT_TRUE(p.bgr == want) << r.name;
  }
}

TEST(PictureReader, JpegIsReadWithinItsCompressionError) {
  const int w = 48, h = 32;
  std::vector<uint8_t> flat(static_cast<size_t>(w) * h * 3);
  // One colour throughout leaves no edges for the compression to blur, so what remains is rounding
  // in the colour conversion and quantisation, and a limit as tight as 3 can hold.
  for (size_t i = 0; i < flat.size(); i += 3) {
    flat[i] = 40;
    flat[i + 1] = 120;
    flat[i + 2] = 200;
  }
  const std::string path = media_files::temp_path("flat.jpg");
  media_files::write_jpeg(path, w, h, flat, 95);
  picture p;
  picture_failure f;
  ASSERT_TRUE(host_media::read_picture(path, kAll, 8192, &p, &f)) << f.reason;
  ASSERT_EQ(p.width, w);
  ASSERT_EQ(p.height, h);
  // The loop below indexes p.bgr by the size of flat, so a differing size has to stop the test
  // here.
  ASSERT_EQ(p.bgr.size(), flat.size());
  int worst = 0;
  for (size_t i = 0; i < flat.size(); ++i) worst = std::max(worst, std::abs(p.bgr[i] - flat[i]));
  EXPECT_LE(worst, 3) << "a flat colour survives JPEG almost unchanged";
  EXPECT_NEAR(p.bgr[0], 40, 3);
  // With red and blue exchanged, index 2 would read about 40 and index 0 about 200.
  EXPECT_NEAR(p.bgr[2], 200, 3) << "B, G, R order";
}

TEST(PictureReader, OnlyTheKindsAskedForAreRead) {
  const std::vector<uint8_t> px = media_files::pattern(6, 4);
  const std::string png = media_files::temp_path("k.png"), bmp = media_files::temp_path("k.bmp"),
                    txt = media_files::temp_path("k.txt"), jpg = media_files::temp_path("k.jpg");
  media_files::write_png(png, 6, 4, px);
  media_files::write_bytes(bmp, media_files::bmp24(6, 4, px));
  media_files::write_bytes(txt, std::vector<uint8_t>{'n', 'o', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'});
  media_files::write_jpeg(jpg, 6, 4, px, 90);
  struct row {
    std::string path;
    unsigned kinds;
    bool ok;
  };
  const unsigned png_jpeg = host_media::png_kind | host_media::jpeg_kind;
  // The same BMP is refused or read depending on the mask alone, and the text file is refused even
  // with every kind allowed.
  const row rows[] = {{png, png_jpeg, true},           {jpg, png_jpeg, true},
                      {bmp, png_jpeg, false},          {bmp, host_media::bmp_kind, true},
                      {png, host_media::jpeg_kind, false}, {txt, kAll, false}};
  for (const row &r : rows) {
    picture p;
    picture_failure f;
    EXPECT_EQ(host_media::read_picture(r.path, r.kinds, 8192, &p, &f), r.ok) << r.path << " kinds " << r.kinds;
    if (!r.ok) {
      // A real picture of a kind not asked for is reported just like a file that is no picture at
      // all.
      EXPECT_EQ(f.what, picture_failure::not_a_picture) << r.path;
      EXPECT_EQ(p.width, 0) << "nothing read";
    }
  }
}

TEST(PictureReader, SidesBeyondTheLimitAreRefusedForEveryKind) {
  const std::vector<uint8_t> px = media_files::pattern(20, 10);
  const std::string png = media_files::temp_path("big.png"), bmp = media_files::temp_path("big.bmp"),
                    jpg = media_files::temp_path("big.jpg");
  media_files::write_png(png, 20, 10, px);
  media_files::write_bytes(bmp, media_files::bmp24(20, 10, px));
  media_files::write_jpeg(jpg, 20, 10, px, 90);
  for (const std::string &path : {png, bmp, jpg}) {
    picture p;
    picture_failure f;
    // Only the width of 20 is over the limit of 16; the height of 10 is within it. One side too
    // long is enough to refuse.
    EXPECT_FALSE(host_media::read_picture(path, kAll, 16, &p, &f)) << path;
    // The file was recognised as a picture, so this is a decoding failure and not not_a_picture.
    EXPECT_EQ(f.what, picture_failure::cannot_decode) << path;
    EXPECT_EQ(f.reason, "20 x 10 is not a frame size (at most 16 x 16)") << path;
    // The limit is inclusive: a side of exactly 20 passes at 20. The same p and f are used again
    // after the refusal.
    EXPECT_TRUE(host_media::read_picture(path, kAll, 20, &p, &f)) << path << ": " << f.reason;
  }
}

TEST(PictureReader, FailuresNameTheirCauseAndKind) {
  const std::vector<uint8_t> px = media_files::pattern(32, 24);
  const std::string png = media_files::temp_path("cut_src.png"), jpg = media_files::temp_path("cut_src.jpg");
  media_files::write_png(png, 32, 24, px);
  media_files::write_jpeg(jpg, 32, 24, px, 90);
  std::vector<uint8_t> png_bytes = media_files::read_bytes(png), jpg_bytes = media_files::read_bytes(jpg);
  // The first half keeps the signature, so the kind is still recognised and the damage is met only
  // while decoding.
  png_bytes.resize(png_bytes.size() / 2);
  jpg_bytes.resize(jpg_bytes.size() / 2);
  const std::string cut_png = media_files::temp_path("cut.png"), cut_jpg = media_files::temp_path("cut.jpg");
  media_files::write_bytes(cut_png, png_bytes);
  media_files::write_bytes(cut_jpg, jpg_bytes);
  // The two letters are enough to be taken for a BMP, but six bytes fall far short of its 54 bytes
  // of headers.
  std::vector<uint8_t> bad_bmp = {'B', 'M', 0, 0, 0, 0};
  const std::string cut_bmp = media_files::temp_path("cut.bmp");
  media_files::write_bytes(cut_bmp, bad_bmp);

  struct row {
    std::string path;
    picture_failure::what_t what;
    host_media::picture_kind kind;
    const char *reason;  // a part of the reason; "" for none
  };
  // A file that cannot be opened has no content to tell its kind by, hence no_kind despite the
  // .png in its name.
  const row rows[] = {
      {media_files::temp_path("missing.png"), picture_failure::cannot_open, host_media::no_kind,
       "No such file or directory"},
      {cut_png, picture_failure::cannot_decode, host_media::png_kind, ""},
      {cut_jpg, picture_failure::cannot_decode, host_media::jpeg_kind, "Premature end of JPEG file"},
      {cut_bmp, picture_failure::cannot_decode, host_media::bmp_kind, ""},
  };
  for (const row &r : rows) {
    picture p;
    picture_failure f;
    ASSERT_FALSE(host_media::read_picture(r.path, kAll, 8192, &p, &f)) << r.path;
    EXPECT_EQ(f.what, r.what) << r.path;
    EXPECT_EQ(f.kind, r.kind) << r.path;
    EXPECT_FALSE(f.reason.empty()) << r.path;
    // Searching for "" succeeds in any text, so for those rows the check above, that there is a
    // reason, is the one that counts.
    EXPECT_NE(f.reason.find(r.reason), std::string::npos) << r.path << ": " << f.reason;
  }
}

}  // namespace
