// BMP reader and writer, in the library build this binary is made for.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "hisi/bmp_file.h"
#include "zelk_sim_mmz.h"

using ZELK_NS::bmp_file;

namespace {

// Checks bmp_file by feeding it BMP files, some from the data directory and some built byte by
// byte, and comparing image records, written files and printed lines with hand-worked values or
// reference pictures. Tests that touch files share a fixture that resets the simulated chip
// memory, makes a temporary directory and afterwards requires that no block is still live, so a
// bmp_file has to be a local of the test body, destroyed before TearDown. Refused reads go through
// failed_read, which ties the printed line to an untouched record and a closed file. Many expected
// pixels come from the class's own conversion functions, which the two colour tests pin to literal
// numbers.
const std::string kData = std::string(ZELK_TEST_DATA_DIR) + "/bmp/";

// Returns a copy, so a value taken before a read stays put while the simulator's own counters move
// on; tests subtract the two.
zelk_sim_mmz_counters counters() {
  zelk_sim_mmz_counters c;
  zelk_sim_mmz_get_counters(&c);
  return c;
}

// Counts directory entries, not just descriptors: ".", ".." and the descriptor opendir itself
// holds are included. With only 0, 1 and 2 open the result is 6. The extra three are the same at
// each call, so only a comparison of two results means anything.
int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// A path that cannot be opened gives an empty vector, not an error, so the writer tests assert the
// size before they index into the bytes.
std::vector<uint8_t> read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Opening truncates, so a test can reuse one name for case after case. The stream is flushed and
// closed when it goes out of scope here, before the reader opens the file.
void write_all(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The top byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted by
// 24 does not fit a signed int. Nothing checks the range: the caller must know that at + 3 lies
// inside the vector.
uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t le16(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// A plane's CPU address by value: the record is packed to 4 bytes, so on a
// 64-bit host its pointers may sit unaligned.
const uint8_t *plane(const hisi_image &img, int p) { return img.virt[p]; }

// A reference picture (binary PGM or PPM) of the fixtures: width, height and
// the pixel bytes top row first (R, G, B for PPM).
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
};
Picture read_pnm(const std::string &path) {
  std::vector<uint8_t> b = read_all(path);
  Picture p;
  int maxval = 0, consumed = 0;
  char magic[3] = {0, 0, 0};
  // Only the first 32 bytes become text, enough for the short headers of the fixtures. The string
  // also gives sscanf the terminator that the raw bytes lack.
  std::string head(b.begin(), b.begin() + std::min<size_t>(b.size(), 32));
  // %n stores how many characters were used, and one whitespace byte separates the header from the
  // pixels, hence the + 1 below. For "P5", "18 15" and "255" on three lines, consumed is 12 and
  // the pixels start at byte 13. A space in the format instead would also swallow leading pixel
  // bytes that happen to equal 10 or 32.
  sscanf(head.c_str(), "%2s %d %d %d%n", magic, &p.w, &p.h, &maxval, &consumed);
  p.px.assign(b.begin() + consumed + 1, b.end());
  return p;
}

// A BMP file built byte by byte: 54-byte headers, for 8 bits a 1,024-byte
// gray-ramp palette (as the writer makes), then the rows bottom-up, each pixel's bytes from `pixel`.
struct BmpSpec {
  // A negative height goes into the header as it is, while the rows are built from its absolute
  // value. The width must not be negative, since make_bmp computes the row size unsigned.
  int32_t width, height;
  uint16_t bits = 24;
  uint32_t compression = 0;
};
// Calls pixel(x, y, c) with y counted from the top of the picture and c in file order, so for 24
// bits c = 0 is blue. rows_stored is normally the height. A 4 x 3 picture of 8 bits comes to 54 +
// 1,024 + 3 * 4 = 1,090 bytes.
template <typename F>
std::vector<uint8_t> make_bmp(const BmpSpec &s, F pixel, size_t rows_stored) {
  // Rounds the row up to a multiple of 4: 641 pixels of 24 bits are 1,923 bytes, 1,923 + 3 =
  // 1,926, and clearing the low two bits gives 1,924.
  const uint32_t step = (static_cast<uint32_t>(s.width) * s.bits / 8 + 3) & ~3u;
  const uint32_t palette = s.bits <= 8 ? (4u << s.bits) : 0;
  std::vector<uint8_t> b(54 + palette, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, static_cast<uint32_t>(54 + palette + step * rows_stored));
  put32(10, 54 + palette);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(s.width));
  put32(22, static_cast<uint32_t>(s.height));
  // Blue, green and red of entry i all become i; the fourth byte keeps the zero it was created
  // with. Without a palette the loop does not run.
  for (uint32_t i = 0; i < palette / 4; ++i) b[54 + 4 * i] = b[55 + 4 * i] = b[56 + 4 * i] = static_cast<uint8_t>(i);
  b[26] = 1;
  b[28] = static_cast<uint8_t>(s.bits);
  b[29] = static_cast<uint8_t>(s.bits >> 8);
  put32(30, s.compression);
  const int h = s.height < 0 ? -s.height : s.height;
  for (size_t i = 0; i < rows_stored; ++i) {
    // The first stored row is the bottom one: with h = 3, i = 0 gives y = 2.
    const int y = h - 1 - static_cast<int>(i);  // picture row, top = 0
    std::vector<uint8_t> row(step, 0);
    for (int x = 0; x < s.width && s.bits >= 8; ++x)
      for (int c = 0; c < s.bits / 8; ++c) row[x * (s.bits / 8) + c] = pixel(x, y, c);
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

// Tests compare some counters with absolute numbers, such as 2 allocations, which holds only
// because SetUp resets the simulator first.
struct Bmp : ::testing::Test {
  std::string dir;
  void SetUp() override {
    zelk_sim_mmz_reset();
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hisi_bmp_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u) << "every block is freed with its object";
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const char *name) const { return dir + "/" + name; }

  // Runs a read that must fail; returns what it printed and checks that it
  // left the record alone and closed the file.
  std::string failed_read(bmp_file &bmp, const std::string &file) {
    hisi_image img;
    // A nonzero fill, so that a reader which cleared the record before failing would be caught by
    // the comparison too.
    memset(&img, 0x5a, sizeof(img));
    hisi_image before = img;
    // Counted before the capture starts and again after it ends, because the capture holds
    // descriptors of its own.
    const int fds = open_fds();
    testing::internal::CaptureStdout();
    // EXPECT here and below, since gtest's ASSERT macros return without a value and do not compile
    // in a function that returns a string.
    EXPECT_EQ(bmp.read_bmp(file.c_str(), &img), 1);
    // Text still in stdout's buffer has to reach the capture before the capture is taken.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(memcmp(&img, &before, sizeof(img)), 0) << "a failed read leaves the record unchanged";
    EXPECT_EQ(open_fds(), fds) << "the file is closed";
    return out;
  }
};

// What the engines see of an image plane equals what the CPU wrote.
void expect_engine_sees(uint32_t phys, const uint8_t *virt, uint32_t len) {
  // Looks the pixels up by physical address, independently of the CPU pointer, so a wrong phys
  // value shows up as well as a missing flush. The ASSERT below leaves only this helper; the
  // calling test goes on.
  const uint8_t *mem = zelk_sim_mmz_engine_view(phys, len);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(memcmp(mem, virt, len), 0) << "the CPU's pixels were flushed to memory";
}

// ---- colour conversion of single pixels --------------------------------------

TEST(BmpColour, RgbToYvuKnownValues) {
  struct {
    // The expected columns run y, v, u, the order in which the image stores chroma. The table of
    // the next test runs y, u, v, the argument order of yuv_to_bgr.
    uint8_t r, g, b, y, v, u;
  } cases[] = {
      {0, 0, 0, 16, 128, 128},         // offsets only
      {255, 255, 255, 235, 128, 128},  // 0.859 * 255 + 16 = 235.05; chroma coefficients sum to 0
      {255, 0, 0, 63, 240, 102},       // 46.67 + 16; 111.95 + 128; -25.76 + 128 = 102.24 -> 102.74 truncated
      {0, 255, 0, 173, 26, 42},        // 156.57 + 16; -101.75 + 128; -86.45 + 128
      {0, 0, 255, 32, 118, 240},       // 15.81 + 16; -10.2 + 128; 111.95 + 128
      {10, 200, 30, 142, 51, 72},      // 142.49 + 0.5 truncates to 142
  };
  for (const auto &c : cases) {
    // The int casts make a failure print numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(bmp_file::luma(c.r, c.g, c.b), c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(bmp_file::chroma_v(c.r, c.g, c.b), c.v) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(bmp_file::chroma_u(c.r, c.g, c.b), c.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

TEST(BmpColour, YuvToBgrKnownValuesAndClamping) {
  struct {
    uint8_t y, u, v, b, g, r;
  } cases[] = {
      {16, 128, 128, 0, 0, 0},
      {235, 128, 128, 255, 255, 255},  // 254.92 + 0.5
      {100, 90, 200, 17, 67, 227},     // B 97.78 - 80.33; G 97.78 + 8.09 - 38.45; R 97.78 + 129.02
      {200, 240, 40, 255, 237, 56},    // B 450 clamps high; R 214.18 - 157.70
      {0, 0, 0, 0, 77, 0},             // B and R below 0 clamp low; G -18.62 + 27.26 + 68.35
      {255, 255, 255, 255, 183, 255},  // G 278.2 - 27.05 - 67.82
  };
  for (const auto &c : cases) {
    // Start values that occur in no expected result, so a component left unwritten is noticed.
    uint8_t bgr[3] = {1, 2, 3};
    bmp_file::yuv_to_bgr(c.y, c.u, c.v, bgr);
    EXPECT_EQ(bgr[0], c.b) << int(c.y) << "," << int(c.u) << "," << int(c.v);
    EXPECT_EQ(bgr[1], c.g) << int(c.y) << "," << int(c.u) << "," << int(c.v);
    EXPECT_EQ(bgr[2], c.r) << int(c.y) << "," << int(c.u) << "," << int(c.v);
  }
}

// ---- reading files made by another program -------------------------------------

TEST_F(Bmp, ReadsAnEightBitFileAsGrayInChipMemory) {
  Picture ref = read_pnm(kData + "gray_18x15.pgm");
  ASSERT_EQ(ref.w, 18);
  // The same picture with a 40-byte and with a 124-byte information header.
  for (const char *file : {"gray8_v5_18x15.bmp", "gray8_18x15.bmp"}) {
    SCOPED_TRACE(file);
    // A new object for each file, so the block count below speaks of this file alone and not of
    // blocks kept from the one before.
    bmp_file bmp;
    hisi_image img;
    ASSERT_EQ(bmp.read_bmp((kData + file).c_str(), &img), 0);
    EXPECT_EQ(img.type, static_cast<uint32_t>(IMG_GRAY));
    EXPECT_EQ(img.width, 18);
    EXPECT_EQ(img.height, 15);
    EXPECT_EQ(img.stride[0], 20u) << "stride = the file's padded row";
    EXPECT_EQ(img.reserved, -1);
    for (int p = 1; p < 3; ++p) {
      EXPECT_EQ(img.phys[p], 0u);
      EXPECT_EQ(plane(img, p), nullptr);
      EXPECT_EQ(img.stride[p], 0u);
    }
    // Compares 18 of the 20 bytes in each row; the last two are the file's padding and have no
    // counterpart in the reference.
    for (int y = 0; y < ref.h; ++y)
      ASSERT_EQ(memcmp(img.virt[0] + y * img.stride[0], &ref.px[y * ref.w], ref.w), 0) << "row " << y;
    zelk_sim_mmz_block blocks[2];
    ASSERT_EQ(zelk_sim_mmz_live_blocks(blocks, 2), 1u) << "a gray file needs only the raw-row block";
    EXPECT_EQ(blocks[0].cached, 1);
    EXPECT_EQ(blocks[0].size, bmp_file::kBufferSize);
    EXPECT_EQ(img.phys[0], static_cast<uint32_t>(blocks[0].phys));
    // The length of 300 bytes takes in the padding, as the raw rows are the image itself.
    expect_engine_sees(img.phys[0], img.virt[0], 20 * 15);
  }
}

// The odd width of 13 is deliberate ground: chroma rows hold V at even x and U at odd x, so the
// last column, x = 12, has a V and no U.
TEST_F(Bmp, ReadsATwentyFourBitFileAsYvu420sp) {
  Picture ref = read_pnm(kData + "colour_13x6.ppm");
  ASSERT_EQ(ref.w, 13);
  for (const char *file : {"bgr24_v5_13x6.bmp", "bgr24_13x6.bmp"}) {
    SCOPED_TRACE(file);
    bmp_file bmp;
    hisi_image img;
    ASSERT_EQ(bmp.read_bmp((kData + file).c_str(), &img), 0);
    EXPECT_EQ(img.type, static_cast<uint32_t>(IMG_YVU420SP));
    EXPECT_EQ(img.width, 13);
    EXPECT_EQ(img.height, 6);
    EXPECT_EQ(img.stride[0], 13u) << "stride = width, not rounded up";
    EXPECT_EQ(img.stride[1], 13u);
    // The chroma plane follows the luma without a gap, 78 bytes in, for the CPU and the physical
    // address alike.
    EXPECT_EQ(plane(img, 1), plane(img, 0) + 13 * 6);
    EXPECT_EQ(img.phys[1], img.phys[0] + 13 * 6);
    EXPECT_EQ(img.phys[2], 0u);
    EXPECT_EQ(plane(img, 2), nullptr);
    EXPECT_EQ(img.reserved, -1);
    for (int y = 0; y < ref.h; ++y) {
      for (int x = 0; x < ref.w; ++x) {
        const uint8_t *p = &ref.px[(y * ref.w + x) * 3];
        ASSERT_EQ(img.virt[0][y * 13 + x], bmp_file::luma(p[0], p[1], p[2])) << x << "," << y;
        if (y % 2 != 0) continue;
        // One chroma row per pair of rows, from the upper row, nothing averaged.
        const uint8_t c = x % 2 == 0 ? bmp_file::chroma_v(p[0], p[1], p[2]) : bmp_file::chroma_u(p[0], p[1], p[2]);
        ASSERT_EQ(img.virt[1][(y / 2) * 13 + x], c) << x << "," << y;
      }
    }
    zelk_sim_mmz_block blocks[2];
    ASSERT_EQ(zelk_sim_mmz_live_blocks(blocks, 2), 2u);
    // Adds the two flags so that the order in which the simulator lists the blocks does not
    // matter.
    EXPECT_EQ(blocks[0].cached + blocks[1].cached, 2) << "the reader allocates both blocks cached";
    // 13 * 6 * 3 / 2 = 117 bytes: 78 of luma and three chroma rows of 13. One check covers both
    // planes because they adjoin.
    expect_engine_sees(img.phys[0], img.virt[0], 13 * 6 * 3 / 2);
  }
}

TEST_F(Bmp, RowsStartWhereTheFileHeaderSays) {
  auto px = [](int x, int y, int) { return static_cast<uint8_t>(10 * x + y); };
  std::vector<uint8_t> file = make_bmp(BmpSpec{4, 3, 8, 0}, px, 3);
  file.insert(file.begin() + 1078, 7, 0xAB);  // 7 bytes of other data before the rows
  // The new offset is 1,085 = 0x043D, so byte 10 becomes 0x3D and byte 11 becomes 0x04. A reader
  // that assumed headers plus palette would take the 0xAB bytes for pixels.
  file[10] = static_cast<uint8_t>((1078 + 7) & 0xFF);
  file[11] = static_cast<uint8_t>((1078 + 7) >> 8);
  write_all(path("gap.bmp"), file);
  bmp_file bmp;
  hisi_image img;
  ASSERT_EQ(bmp.read_bmp(path("gap.bmp").c_str(), &img), 0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) ASSERT_EQ(img.virt[0][y * 4 + x], px(x, y, 0)) << x << "," << y;
  // The offset becomes 0x7FFFFFFF. Seeking past the end of a file is no error in itself, so the
  // line expected is the one for row data. With the top byte at 0x80 below, the line for the
  // header is expected instead.
  file[10] = file[11] = file[12] = 0xFF;  // far past the end of the file
  file[13] = 0x7F;
  write_all(path("gap.bmp"), file);
  EXPECT_EQ(failed_read(bmp, path("gap.bmp")), "read bmp data failed, width = 4, widthstep = 4\n");
  file[13] = 0x80;  // beyond what a file offset can be
  write_all(path("gap.bmp"), file);
  EXPECT_EQ(failed_read(bmp, path("gap.bmp")), "read bmp header failed: " + path("gap.bmp") + "\n");
}

// Rows are stored bottom-up, so the first 270 in the file are the lower part of the picture. The
// top two rows are dropped, and image row 0 is picture row 2.
TEST_F(Bmp, A272RowFileGivesItsBottom270Rows) {
  Picture ref = read_pnm(kData + "rows_4x272.ppm");
  ASSERT_EQ(ref.h, 272);
  bmp_file bmp;
  hisi_image img;
  ASSERT_EQ(bmp.read_bmp((kData + "bgr24_4x272.bmp").c_str(), &img), 0);
  EXPECT_EQ(img.height, 270);
  for (int y = 0; y < 270; ++y) {
    const uint8_t *p = &ref.px[((y + 2) * 4 + 1) * 3];  // column 1 of picture row y + 2
    ASSERT_EQ(img.virt[0][y * 4 + 1], bmp_file::luma(p[0], p[1], p[2])) << "row " << y;
  }
  // The chroma offset follows the 270 rows kept, 1,080 bytes, and not the 272 of the file.
  EXPECT_EQ(plane(img, 1), plane(img, 0) + 4 * 270);
}

// ---- sizes, strides and orientation --------------------------------------------

TEST_F(Bmp, RowsArePaddedToFourBytesAndStoredBottomUp) {
  struct {
    int32_t w, h;
    uint16_t bits;
    uint32_t row;     // bytes per row in the file
    // Gray keeps the file's padded row, so a width of 3 gives 4. Colour is converted into a plane
    // of its own, packed to the width, so 5 stays 5 although its file row is 16 bytes.
    uint32_t stride;  // of the returned image
  } cases[] = {{640, 480, 8, 640, 640}, {641, 480, 24, 1924, 641}, {3, 5, 8, 4, 4}, {5, 3, 24, 16, 5}};
  // One object reads all sizes, so a small picture is read into blocks that still hold a larger
  // one.
  bmp_file bmp;
  for (const auto &c : cases) {
    // Pixel (x, y) holds x + y (+ 7 per colour byte): every row and column differs.
    auto px = [](int x, int y, int ch) { return static_cast<uint8_t>(x + 3 * y + 7 * ch); };
    std::vector<uint8_t> file = make_bmp(BmpSpec{c.w, c.h, c.bits, 0}, px, c.h);
    EXPECT_EQ(bmp_file::row_size(c.w, c.bits), c.row);
    // Checks the builder before the reader is judged by its output: 641 x 480 in 24 bits must be
    // 54 + 1,924 * 480 = 923,574 bytes.
    ASSERT_EQ(file.size(), (c.bits == 8 ? 1078u : 54u) + c.row * c.h) << "the file this test built";
    write_all(path("in.bmp"), file);
    hisi_image img;
    ASSERT_EQ(bmp.read_bmp(path("in.bmp").c_str(), &img), 0) << c.w;
    EXPECT_EQ(img.stride[0], c.stride);
    EXPECT_EQ(img.height, c.h);
    for (int y : {0, c.h / 2, c.h - 1}) {
      for (int x : {0, c.w - 1}) {
        // Channel 0 is blue in the file while luma takes red first, hence the order 2, 1, 0.
        const uint8_t want = c.bits == 8 ? px(x, y, 0) : bmp_file::luma(px(x, y, 2), px(x, y, 1), px(x, y, 0));
        ASSERT_EQ(img.virt[0][y * img.stride[0] + x], want) << c.w << ": " << x << "," << y;
      }
    }
  }
}

// Top-down files (negative height) are not read, and the line says so
// (before: "img too large", as if the height were some 4 billion rows).
TEST_F(Bmp, TooLargeAndTopDownFilesAreRefused) {
  const std::string name = path("big.bmp");
  // The first two cases are one past 1920 and one past 1080. The field before appears only in the
  // failure message and is not compared.
  struct {
    int32_t w, h;
    uint16_t bits;
    std::string line, before;
  } cases[] = {
      {1921, 4, 24, "img too large: w = 1921, h = 4\n", "img too large: w = 1921, h = 4\n"},
      {4, 1081, 24, "img too large: w = 4, h = 1081\n", "img too large: w = 4, h = 1081\n"},
      {127, -64, 24, "top-down bmp (rows stored top row first, height = -64) is not supported, name = " + name + "\n",
       "img too large: w = 127, h = -64\n"},
      {8, -4, 8, "top-down bmp (rows stored top row first, height = -4) is not supported, name = " + name + "\n",
       "img too large: w = 8, h = -4\n"},
      {-8, 4, 24, "bmp width is negative: w = -8, name = " + name + "\n", "img too large: w = -8, h = 4\n"},
  };
  bmp_file bmp;
  for (const auto &c : cases) {
    auto px = [](int, int, int) { return uint8_t{9}; };
    const int32_t h = c.h < 0 ? -c.h : c.h;
    // Built with positive sizes first: make_bmp takes the width as unsigned, and -8 would ask for
    // rows of about 536 million bytes.
    write_all(name, make_bmp(BmpSpec{c.w < 0 ? 8 : c.w, h, c.bits, 0}, px, static_cast<size_t>(h)));
    // The sizes as the case has them, patched after building the rows.
    std::vector<uint8_t> b = read_all(name);
    for (int i = 0; i < 4; ++i) {
      // The cast to unsigned gives the two's complement bytes: -64 is 0xFFFFFFC0 and is stored as
      // C0 FF FF FF. The width occupies bytes 18 to 21, the height 22 to 25.
      b[18 + i] = static_cast<uint8_t>(static_cast<uint32_t>(c.w) >> (8 * i));
      b[22 + i] = static_cast<uint8_t>(static_cast<uint32_t>(c.h) >> (8 * i));
    }
    write_all(name, b);
    EXPECT_EQ(failed_read(bmp, name), c.line) << c.w << " x " << c.h << " (before: " << c.before << ")";
  }
}

// An 8-bit file's indices are its gray levels whatever its palette holds;
// the palette (of the header's colour count) is read only to find the rows.
TEST_F(Bmp, PaletteIndicesAreTakenAsGrayLevels) {
  struct {
    const char *what;
    uint32_t count;                // the header's colour count (0: 256)
    std::vector<uint32_t> entries; // 0x00RRGGBB of entries 0, 1, ...
    uint8_t index;
    uint8_t gray, before;  // what the reader gives; what it gave mapping through the palette
  } cases[] = {
      {"16 gray steps", 16, {0x000000, 0x111111, 0x222222, 0x333333, 0x444444, 0x555555}, 5, 5, 0x55},
      {"reversed ramp", 0, {}, 10, 10, 245},
      {"a red entry", 4, {0x000000, 0x0000FF, 0x00FF00, 0xC80000}, 3, 3, 60},
      {"an index past the palette", 4, {0x101010, 0x202020, 0x303030, 0x404040}, 9, 9, 0},
      {"the gray ramp", 0, {}, 77, 77, 77},
  };
  bmp_file bmp;
  for (const auto &c : cases) {
    // A count of 0 stands for the full 256 entries. The rows begin after the entries really
    // present: with 16 of them at 54 + 64 = 118.
    const uint32_t entries = c.count == 0 ? 256u : c.count;
    const int w = 6, h = 2;
    // Headers, `entries` palette entries, rows of 8 bytes bottom-up.
    std::vector<uint8_t> b(54 + 4 * entries, 0);
    auto put32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(10, 54 + 4 * entries);
    put32(14, 40);
    put32(18, w);
    put32(22, h);
    b[26] = 1;
    b[28] = 8;
    put32(46, c.count);
    for (uint32_t i = 0; i < entries; ++i) {
      // The palette is picked by the case's text, so this string must match the one in the table.
      const bool reversed = std::string(c.what) == "reversed ramp";
      // Multiplying by 0x010101 copies a level into all three colours. Entries beyond a case's own
      // list are black.
      const uint32_t v = c.entries.empty() ? (reversed ? 255u - i : i) * 0x010101u : (i < c.entries.size() ? c.entries[i] : 0);
      // Written low byte first, 0x00RRGGBB lands as blue, green, red, zero, the order of a palette
      // entry.
      put32(54 + 4 * i, v);
    }
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < 8; ++x) b.push_back(x < w ? c.index : 0);
    // Set last, once the rows are in and the size is final.
    put32(2, static_cast<uint32_t>(b.size()));
    write_all(path("pal.bmp"), b);
    hisi_image img;
    ASSERT_EQ(bmp.read_bmp(path("pal.bmp").c_str(), &img), 0) << c.what;
    ASSERT_EQ(img.type, static_cast<uint32_t>(IMG_GRAY));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(plane(img, 0)[y * img.stride[0] + x], c.gray) << c.what << " (before: " << int{c.before} << ")";
  }
}

TEST_F(Bmp, PicturesAboveTheBufferAreRefusedInTheDetectionBuild) {
  auto px = [](int x, int y, int) { return static_cast<uint8_t>(x ^ y); };
  // Both sides are within 1920 x 1080, so the buffer size is what decides: 1,000 * 3 is already a
  // multiple of 4, and 3,000 * 700 gives the 2,100,000 of the refusal line.
  write_all(path("wide.bmp"), make_bmp(BmpSpec{1000, 700, 24, 0}, px, 700));
  bmp_file bmp;
  if (ZELK_NS::k_face_mask_build) {
    hisi_image img;
    ASSERT_EQ(bmp.read_bmp(path("wide.bmp").c_str(), &img), 0) << "the face-mask buffer holds 1920 x 1080 x 3";
    // The bottom right pixel, the last byte of the luma plane. The pattern ignores the channel, so
    // all three colours are equal: 999 ^ 699 = 348, kept as 92.
    EXPECT_EQ(img.virt[0][699 * 1000 + 999], bmp_file::luma(px(999, 699, 0), px(999, 699, 0), px(999, 699, 0)));
  } else {
    EXPECT_EQ(failed_read(bmp, path("wide.bmp")), "image is too large: 2100000, name = " + path("wide.bmp") + "\n");
  }
}

// ---- files the reader refuses ---------------------------------------------------

TEST_F(Bmp, OtherDepthsAndCompressedFilesAreRefused) {
  // The RLE file has an accepted depth, so its compression value is what must refuse it. The other
  // two are uncompressed and fail on depth.
  struct {
    const char *file;
    const char *what;
  } real[] = {
      {"pal4_7x5.bmp", "bits = 4, compression = 0"},
      {"mono1_7x5.bmp", "bits = 1, compression = 0"},
      {"gray8_rle_18x15.bmp", "bits = 8, compression = 1"},
  };
  bmp_file bmp;
  for (const auto &c : real) {
    const std::string file = kData + c.file;
    EXPECT_EQ(failed_read(bmp, file), std::string("unsupported bmp format: ") + c.what + ", name = " + file + "\n");
  }
  auto px = [](int, int, int) { return uint8_t{200}; };
  write_all(path("argb.bmp"), make_bmp(BmpSpec{4, 4, 32, 0}, px, 4));
  EXPECT_EQ(failed_read(bmp, path("argb.bmp")),
            "unsupported bmp format: bits = 32, compression = 0, name = " + path("argb.bmp") + "\n");
  // An information header shorter than 40 bytes (the 12-byte header of the
  // oldest files keeps 16-bit sizes and 3-byte palette entries) is refused.
  for (uint32_t size : {12u, 0u, 39u}) {
    for (uint16_t bits : {8, 24}) {
      std::vector<uint8_t> file = make_bmp(BmpSpec{4, 4, bits, 0}, px, 4);
      // Changes the size field and nothing else; the rest keeps its valid 40-byte layout. At 39,
      // one byte short, the header must already be refused.
      for (int i = 0; i < 4; ++i) file[14 + i] = static_cast<uint8_t>(size >> (8 * i));
      write_all(path("core.bmp"), file);
      EXPECT_EQ(failed_read(bmp, path("core.bmp")),
                "unsupported bmp header: size = " + std::to_string(size) + ", name = " + path("core.bmp") + "\n");
    }
  }
}

TEST_F(Bmp, AFileThatEndsEarlyFailsAndIsClosed) {
  auto px = [](int, int, int) { return uint8_t{1}; };
  bmp_file bmp;
  struct {
    BmpSpec spec;
    // Where each cut falls: 131 bytes leave three rows and 5 bytes of the fourth; 1,089 leave one
    // row and 11 of 12 bytes, so all 10 pixels are there and a single padding byte is missing,
    // which still fails; 654 ends in the palette and 30 in the headers.
    size_t keep;  // bytes of the file kept
    std::string line;
  } cases[] = {
      {{8, 8, 24, 0}, 54 + 3 * 24 + 5, "read bmp data failed, width = 8, widthstep = 24\n"},
      {{10, 2, 8, 0}, 54 + 1024 + 12 + 11, "read bmp data failed, width = 10, widthstep = 12\n"},
      {{10, 2, 8, 0}, 54 + 600, "read bmp header failed: " + path("short.bmp") + "\n"},  // inside the palette
      {{10, 2, 24, 0}, 30, "read bmp header failed: " + path("short.bmp") + "\n"},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> file = make_bmp(c.spec, px, static_cast<size_t>(c.spec.height));
    file.resize(c.keep);
    write_all(path("short.bmp"), file);
    EXPECT_EQ(failed_read(bmp, path("short.bmp")), c.line);
  }
  EXPECT_EQ(failed_read(bmp, path("missing.bmp")), "open file failed: " + path("missing.bmp") + "\n");
}

// The file is its 54 header bytes alone. Callers can therefore get a return of 0 together with an
// image that has no rows.
TEST_F(Bmp, AHeightOfZeroReadsNothingAndSucceeds) {
  write_all(path("empty.bmp"), make_bmp(
                                   BmpSpec{6, 0, 24, 0}, [](int, int, int) { return uint8_t{0}; }, 0));
  bmp_file bmp;
  hisi_image img;
  ASSERT_EQ(bmp.read_bmp(path("empty.bmp").c_str(), &img), 0);
  EXPECT_EQ(img.type, static_cast<uint32_t>(IMG_YVU420SP));
  EXPECT_EQ(img.width, 6);
  EXPECT_EQ(img.height, 0);
}

// ---- chip-memory blocks ---------------------------------------------------------

TEST_F(Bmp, BlocksAreAllocatedOnceAndAFailedAllocationIsRetried) {
  const std::string gray = kData + "gray8_18x15.bmp", colour = kData + "bgr24_13x6.bmp";
  bmp_file bmp;
  // The number counts allocations from this call on. The first read fails on its first block and
  // keeps nothing, so the next read allocates the raw-row block again before it reaches the YVU
  // block, which is why 2 hits that one.
  zelk_sim_mmz_fail_alloc(1, static_cast<int32_t>(0xA002800C));
  EXPECT_NE(failed_read(bmp, colour).find("new bmp_buffer failed\n"), std::string::npos);
  zelk_sim_mmz_fail_alloc(2, static_cast<int32_t>(0xA002800C));  // the YVU block this time
  EXPECT_NE(failed_read(bmp, colour).find("new bmp_buffer failed\n"), std::string::npos);
  EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 1u) << "the raw-row block stays";
  hisi_image img;
  // Taken after the failed reads, so the difference further down covers the three successful ones.
  const uint32_t flushes = counters().flushes;
  ASSERT_EQ(bmp.read_bmp(colour.c_str(), &img), 0);
  const uint32_t allocs = counters().allocs;
  // One raw-row block from the second read and one YVU block from the third; the refused
  // allocations are not counted.
  EXPECT_EQ(allocs, 2u);
  ASSERT_EQ(bmp.read_bmp(gray.c_str(), &img), 0);
  ASSERT_EQ(bmp.read_bmp(colour.c_str(), &img), 0);
  EXPECT_EQ(counters().allocs, allocs) << "later reads reuse the blocks";
  // Two flushes for each of the two colour reads and one for the gray read: 2 + 2 + 1.
  EXPECT_EQ(counters().flushes - flushes, 5u)
      << "raw rows and YVU output of two colour reads, raw rows of one gray read";
}

// A flush the platform refuses fails the read: the engines would otherwise
// analyse the rows of the picture read before.
TEST_F(Bmp, AFailedFlushFailsTheReadAndLeavesTheRecord) {
  const std::string gray = kData + "gray8_18x15.bmp", colour = kData + "bgr24_13x6.bmp";
  bmp_file bmp;
  struct Case {
    const std::string *file;
    // A gray read flushes once, its raw rows. A colour read flushes the raw rows and then the
    // converted output, so with 2 the conversion has already run, and the record must still be
    // untouched.
    uint32_t nth;  // which flush of the read fails
  } cases[] = {{&gray, 1}, {&colour, 1}, {&colour, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(*c.file + ", flush " + std::to_string(c.nth));
    zelk_sim_mmz_fail_flush(c.nth, static_cast<int32_t>(0xA0028010));
    EXPECT_NE(failed_read(bmp, *c.file).find("HI_MPI_SYS_MmzFlushCache failed"), std::string::npos);
    hisi_image img;
    // The injected failure applies to one flush only, and the object must carry nothing over from
    // the failed read.
    ASSERT_EQ(bmp.read_bmp(c.file->c_str(), &img), 0) << "the next read succeeds";
  }
}

TEST_F(Bmp, TheWriterAllocatesItsBlockUncachedWhenTheReaderHasNot) {
  // Holds the whole 4 x 2 image, 8 luma bytes and 4 of chroma, not luma alone.
  std::vector<uint8_t> luma(4 * 2 * 3 / 2, 128);
  hisi_image img;
  memset(&img, 0, sizeof(img));
  img.type = IMG_YVU420SP;
  img.width = 4;
  img.height = 2;
  img.virt[0] = luma.data();
  img.stride[0] = 4;
  {
    // The inner scope destroys this object and frees its blocks, so the object made after it has
    // to allocate again and meets the injected failure.
    bmp_file bmp;
    ASSERT_EQ(bmp.write_bmp(path("w.bmp").c_str(), &img, 24), 0);
    zelk_sim_mmz_block b;
    ASSERT_EQ(zelk_sim_mmz_live_blocks(&b, 1), 1u);
    EXPECT_EQ(b.cached, 0);
    EXPECT_EQ(b.size, bmp_file::kBufferSize);
    hisi_image back;
    ASSERT_EQ(bmp.read_bmp(path("w.bmp").c_str(), &back), 0);
    EXPECT_EQ(counters().allocs, 2u) << "the reader reuses the writer's block and adds its YVU block";
  }
  zelk_sim_mmz_fail_alloc(1, static_cast<int32_t>(0xA002800C));
  bmp_file bmp;
  testing::internal::CaptureStdout();
  EXPECT_EQ(bmp.write_bmp(path("w.bmp").c_str(), &img, 24), 1);
  fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("new bmp_buffer failed\n"), std::string::npos);
}

// ---- writing --------------------------------------------------------------------

TEST_F(Bmp, WritesAnEightBitGrayFileWithARampPalette) {
  std::vector<uint8_t> px(640 * 480);
  // Each byte is x + y modulo 256, so neighbouring rows differ and a flipped or shifted row shows.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i % 640 + i / 640);
  hisi_image img;
  memset(&img, 0, sizeof(img));
  img.type = IMG_GRAY;
  img.width = 640;
  img.height = 480;
  img.virt[0] = px.data();
  img.stride[0] = 640;
  bmp_file bmp;
  ASSERT_EQ(bmp.write_bmp(path("g.bmp").c_str(), &img, 8), 0);
  EXPECT_EQ(counters().allocs, 0u) << "a gray image is written from its own plane";
  std::vector<uint8_t> f = read_all(path("g.bmp"));
  ASSERT_EQ(f.size(), 308278u) << "54 + 1,024 + 640 x 480";
  // "B" is 0x42 and "M" is 0x4D; read low byte first they give 0x4D42.
  EXPECT_EQ(le16(f, 0), 0x4D42);
  EXPECT_EQ(le32(f, 2), 308278u);
  EXPECT_EQ(le32(f, 10), 1078u);
  EXPECT_EQ(le32(f, 14), 40u);
  EXPECT_EQ(le32(f, 18), 640u);
  EXPECT_EQ(le32(f, 22), 480u);
  EXPECT_EQ(le16(f, 26), 1);
  EXPECT_EQ(le16(f, 28), 8);
  EXPECT_EQ(le32(f, 30), 0u);
  EXPECT_EQ(le32(f, 34), 640u * 480u);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(le32(f, 54 + 4 * i), static_cast<uint32_t>(i | i << 8 | i << 16)) << "palette entry " << i;
  }
  EXPECT_EQ(memcmp(&f[1078], &px[479 * 640], 640), 0) << "the bottom row comes first";
  EXPECT_EQ(memcmp(&f[1078 + 479 * 640], &px[0], 640), 0);
  hisi_image back;
  ASSERT_EQ(bmp.read_bmp(path("g.bmp").c_str(), &back), 0);
  // One comparison covers the picture because 640 is a multiple of 4, so the returned stride
  // equals the width and the rows have no gaps.
  EXPECT_EQ(memcmp(back.virt[0], px.data(), px.size()), 0) << "gray round trip is exact";
}

TEST_F(Bmp, WritesYvu420spAsTwentyFourBitBgr) {
  // 4 x 2: luma 100, 16, 235, 0 in the top row; chroma pairs (V, U).
  std::vector<uint8_t> yvu = {100, 16, 235, 0, 100, 100, 100, 100, /* chroma: */ 200, 90, 40, 240};
  hisi_image img;
  memset(&img, 0, sizeof(img));
  img.type = IMG_YVU420SP;
  img.width = 4;
  img.height = 2;
  // Only the first plane pointer is set. The chroma has to be found behind the luma, at stride *
  // height = 8 bytes into the buffer.
  img.virt[0] = yvu.data();
  img.stride[0] = 4;
  bmp_file bmp;
  ASSERT_EQ(bmp.write_bmp(path("c.bmp").c_str(), &img, 24), 0);
  std::vector<uint8_t> f = read_all(path("c.bmp"));
  ASSERT_EQ(f.size(), 78u) << "54 + 2 rows of 12 bytes";
  EXPECT_EQ(le32(f, 2), 78u);
  EXPECT_EQ(le32(f, 10), 54u);
  EXPECT_EQ(le16(f, 28), 24);
  EXPECT_EQ(le32(f, 34), 24u);
  const uint8_t *top = &f[54 + 12];  // stored second
  const uint8_t *bottom = &f[54];
  const uint8_t want_first[3] = {17, 67, 227};  // Y 100 with V 200, U 90
  EXPECT_EQ(memcmp(top, want_first, 3), 0);
  uint8_t bgr[3];
  // The arguments are y, u, v although the buffer holds the pair as V 200, U 90.
  bmp_file::yuv_to_bgr(16, 90, 200, bgr);
  EXPECT_EQ(memcmp(top + 3, bgr, 3), 0);
  bmp_file::yuv_to_bgr(235, 240, 40, bgr);
  EXPECT_EQ(memcmp(top + 6, bgr, 3), 0);
  bmp_file::yuv_to_bgr(0, 240, 40, bgr);
  EXPECT_EQ(memcmp(top + 9, bgr, 3), 0);
  // Both pixels have luma 100 and lie in the same 2 x 2 block, so their bytes must be equal.
  EXPECT_EQ(memcmp(bottom, top, 3), 0) << "the 2 x 2 block shares its chroma pair";
  bmp_file::yuv_to_bgr(100, 240, 40, bgr);
  EXPECT_EQ(memcmp(bottom + 9, bgr, 3), 0);
}

TEST_F(Bmp, PackedImagesAreWrittenAsTheyAreAndReadBack) {
  // 6 x 4 B, G, R in rows of an aligned stride (32 > 18 bytes of pixels).
  const int w = 6, h = 4, stride = 32;
  // 0xEE fills the 14 bytes between the pixels and the stride, so any that leaked into the file
  // would show up in the padding checks.
  std::vector<uint8_t> px(stride * h, 0xEE);
  const uint8_t colours[4][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};  // B, G, R
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) memcpy(&px[y * stride + 3 * x], colours[(x + y) % 4], 3);
  hisi_image img;
  memset(&img, 0, sizeof(img));
  img.type = IMG_BGR888;
  img.width = w;
  img.height = h;
  img.virt[0] = px.data();
  img.stride[0] = stride;
  bmp_file bmp;
  ASSERT_EQ(bmp.write_bmp(path("p.bmp").c_str(), &img, 24), 0);
  std::vector<uint8_t> f = read_all(path("p.bmp"));
  // 18 bytes of pixels are padded to 20 a row, whatever the stride in memory.
  ASSERT_EQ(f.size(), 54u + 20 * 4);
  for (int i = 0; i < h; ++i) {
    EXPECT_EQ(memcmp(&f[54 + 20 * i], &px[(h - 1 - i) * stride], 18), 0) << "row " << i;
    EXPECT_EQ(f[54 + 20 * i + 18], 0) << "padding is zero, not the stride's bytes";
    EXPECT_EQ(f[54 + 20 * i + 19], 0);
  }
  hisi_image back;
  ASSERT_EQ(bmp.read_bmp(path("p.bmp").c_str(), &back), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t *c = colours[(x + y) % 4];
      // The table is in B, G, R order while luma takes red first.
      ASSERT_EQ(back.virt[0][y * w + x], bmp_file::luma(c[2], c[1], c[0])) << x << "," << y;
    }
}

TEST_F(Bmp, ColourRoundTripStaysCloseOnFlatBlocks) {
  // 2 x 2 blocks of one colour each survive YVU -> BGR -> YVU within 2 levels.
  const uint8_t yvu_blocks[3][3] = {{120, 110, 150}, {60, 140, 120}, {200, 128, 128}};  // Y, V, U
  const int w = 6, h = 2;
  std::vector<uint8_t> yvu(w * h * 3 / 2);
  for (int b = 0; b < 3; ++b) {
    // Fills both columns of the block. Flat blocks matter because the reader takes V from the left
    // and U from the right pixel of the upper row without averaging; only where the pixels agree
    // can both be recovered.
    for (int y = 0; y < 2; ++y) yvu[y * w + 2 * b] = yvu[y * w + 2 * b + 1] = yvu_blocks[b][0];
    yvu[w * h + 2 * b] = yvu_blocks[b][1];
    yvu[w * h + 2 * b + 1] = yvu_blocks[b][2];
  }
  hisi_image img;
  memset(&img, 0, sizeof(img));
  img.type = IMG_YVU420SP;
  img.width = w;
  img.height = h;
  img.virt[0] = yvu.data();
  img.stride[0] = w;
  bmp_file bmp;
  ASSERT_EQ(bmp.write_bmp(path("r.bmp").c_str(), &img, 24), 0);
  hisi_image back;
  ASSERT_EQ(bmp.read_bmp(path("r.bmp").c_str(), &back), 0);
  // Runs over luma and chroma together, which works because the colour reader returns a stride
  // equal to the width and puts the chroma straight after the luma.
  for (size_t i = 0; i < yvu.size(); ++i) EXPECT_NEAR(back.virt[0][i], yvu[i], 2) << "byte " << i;
}

TEST_F(Bmp, OddSizesAndShortStridesAreNotReadPastTheirRows) {
  bmp_file bmp;
  // A 3 x 3 YVU image in a buffer of exactly its size: 9 luma bytes and two
  // chroma rows of 3 bytes. The last column has no U of its own.
  std::vector<uint8_t> yvu = {50, 60, 70, 80, 90, 100, 110, 120, 130, 200, 90, 180, 40, 240, 60};
  hisi_image img;
  memset(&img, 0, sizeof(img));
  img.type = IMG_YVU420SP;
  img.width = 3;
  img.height = 3;
  img.virt[0] = yvu.data();
  img.stride[0] = 3;
  ASSERT_EQ(bmp.write_bmp(path("odd.bmp").c_str(), &img, 24), 0);
  std::vector<uint8_t> f = read_all(path("odd.bmp"));
  ASSERT_EQ(f.size(), 54u + 3 * 12);
  uint8_t bgr[3];
  // The byte after V 180 is 40, the V of the next chroma row, and must not be taken as U. In the
  // lower row the V of 60 is the last byte of the buffer, so a U would lie outside it. Both use
  // 128 instead.
  bmp_file::yuv_to_bgr(70, 128, 180, bgr);  // top row, last column: V 180, neutral U
  EXPECT_EQ(memcmp(&f[54 + 2 * 12 + 6], bgr, 3), 0);
  bmp_file::yuv_to_bgr(130, 128, 60, bgr);  // bottom row uses chroma row 1
  EXPECT_EQ(memcmp(&f[54 + 6], bgr, 3), 0);

  // A 641-wide gray plane whose stride is its width: the padded 644-byte row
  // is not read from the plane.
  std::vector<uint8_t> gray(641 * 2, 77);
  img.type = IMG_GRAY;
  img.width = 641;
  img.height = 2;
  img.virt[0] = gray.data();
  img.stride[0] = 641;
  ASSERT_EQ(bmp.write_bmp(path("g.bmp").c_str(), &img, 8), 0);
  f = read_all(path("g.bmp"));
  ASSERT_EQ(f.size(), 1078u + 2 * 644);
  // The second stored row is the top of the picture: its last pixel is at 640, followed by three
  // zero bytes. Copying 644 bytes from the plane's last row would run 3 past the end of the
  // 1,282-byte buffer.
  EXPECT_EQ(f[1078 + 644 + 640], 77);
  EXPECT_EQ(f[1078 + 644 + 641], 0);
  EXPECT_EQ(f[1078 + 644 + 643], 0);
}

TEST_F(Bmp, WriterFailures) {
  std::vector<uint8_t> px(64 * 64, 1);
  hisi_image img;
  memset(&img, 0, sizeof(img));
  img.type = IMG_GRAY;
  img.width = 64;
  img.height = 64;
  img.virt[0] = px.data();
  img.stride[0] = 64;
  bmp_file bmp;
  // Expects a return of 1 and hands back what was printed, so each case below is one line.
  auto run = [&](const std::string &file, const hisi_image &im, int bits) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(bmp.write_bmp(file.c_str(), &im, bits), 1);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(run(dir + "/no/such/dir.bmp", img, 8), "") << "an open failure prints nothing";
  // /dev/full can be opened, but writes to it fail for lack of space, which reaches the failure
  // after a successful open.
  EXPECT_EQ(run("/dev/full", img, 8), "write bmp data failed, width = 64, widthstep = 64\n");
  EXPECT_EQ(run(path("x.bmp"), img, 16), "unsupported bmp depth: 16\n");
  // 24 bits need 64 * 3 = 192 bytes a row, and the plane has 64.
  EXPECT_EQ(run(path("x.bmp"), img, 24), "image stride too small: stride = 64, need = 192\n")
      << "a gray plane cannot give 3 bytes a pixel";
  hisi_image neg = img;
  neg.height = -2;
  EXPECT_EQ(run(path("x.bmp"), neg, 8), "img too large: w = 64, h = -2\n");
  if (!ZELK_NS::k_face_mask_build) {  // the face-mask library's buffers hold 1000 x 700 x 3
    // The source is only 1,050,000 bytes; it is the 24-bit output, 1,000 * 3 * 700, that exceeds
    // the buffer.
    std::vector<uint8_t> big(1000 * 700 * 3 / 2, 16);
    hisi_image yvu = img;
    yvu.type = IMG_YVU420SP;
    yvu.width = 1000;
    yvu.height = 700;
    yvu.virt[0] = big.data();
    yvu.stride[0] = 1000;
    EXPECT_EQ(run(path("x.bmp"), yvu, 24), "image is too large: 2100000, name = " + path("x.bmp") + "\n");
  }
  // Covers the refusals above that name x.bmp: had one of them created the file first, it would
  // still be there.
  EXPECT_EQ(access(path("x.bmp").c_str(), F_OK), -1) << "refused before the file is created";
}

}  // namespace
