// Frame sources: raw files of many frames, BMP files through the library's
// reader, input expansion and its errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "frames.h"
#include "image_io.h"
#include "zelk_sim_mmz.h"

using namespace camera_sim;
namespace fs = std::filesystem;

namespace {

// Clears whatever an earlier run left, so a test that counts files sees just its own. Two callers
// must not share a name, since the second call deletes the first one's files.
fs::path scratch(const char *name) {
  fs::path d = fs::path(testing::TempDir()) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// The stream closes on return, so the bytes are all in the file before the code under test opens
// it.
void write_bytes(const fs::path &p, const std::vector<uint8_t> &b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

TEST(Frames, RawFormatText) {
  raw_format f = parse_raw_format("640x480:yvu420sp");
  // Two chroma channels at quarter resolution add half the luma: 307200 + 153600 = 460800 bytes.
  EXPECT_EQ(f.frame_bytes(), 640u * 480u * 3u / 2u);
  EXPECT_EQ(parse_raw_format("8x2:bgr").frame_bytes(), 48u);
  EXPECT_EQ(parse_raw_format("8x2:gray").type, IMG_GRAY);
  // I420 and NV12 are read as YVU420SP frames, their chroma rearranged.
  EXPECT_EQ(parse_raw_format("640x480:i420").layout, raw_format::planes_uv);
  EXPECT_EQ(parse_raw_format("640x480:nv12").layout, raw_format::uv_pairs);
  EXPECT_EQ(parse_raw_format("640x480:nv12").type, IMG_YVU420SP);
  EXPECT_EQ(parse_raw_format("640x480:nv12").frame_bytes(), 640u * 480u * 3u / 2u);
  EXPECT_EQ(parse_raw_format("640x480:yvu420sp").layout, raw_format::vu_pairs);
  // In order: no format, an unknown format, a zero width, both sides odd, an odd height, an odd
  // width, and a stray character after a valid name. The odd sides fail because the 4:2:0 layouts
  // halve both dimensions.
  for (const char *bad : {"640x480", "640x480:nv16", "0x4:gray", "7x3:yvu420sp", "8x3:i420", "7x4:nv12", "64x48:gray!"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_raw_format(bad), std::invalid_argument);
  }
}

TEST(Frames, RawFileOfSeveralFramesInChipMemory) {
  fs::path d = scratch("camera_sim_raw");
  // Two frames of 48 bytes. Each byte equals its file offset (0 to 95, so nothing wraps), which
  // makes a value read later tell where it came from.
  std::vector<uint8_t> bytes(2 * 8 * 2 * 3);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  write_bytes(d / "two.rgb", bytes);
  auto src = open_raw_frames(expand_inputs({(d / "two.rgb").string()}, true), parse_raw_format("8x2:rgb"));
  EXPECT_EQ(src->count(), 2u);
  hisi_image f;
  std::string name;
  ASSERT_TRUE(src->next(f, name));
  EXPECT_EQ(f.type, static_cast<uint32_t>(IMG_RGB888));
  // The stride is in bytes, 8 pixels of 3. The channels are interleaved, so the second plane's
  // address lies one byte after the first's.
  EXPECT_EQ(f.stride[0], 24u);
  EXPECT_EQ(f.phys[1], f.phys[0] + 1);
  ASSERT_NE(f.phys[0], 0u);
  EXPECT_EQ(zelk_sim_mmz_engine_view(f.phys[0], 48)[5], 5) << "flushed for the engine";
  ASSERT_TRUE(src->next(f, name));
  // The second frame starts at file offset 48, so its first byte is 48.
  EXPECT_EQ(f.virt[0][0], 48);
  EXPECT_NE(name.find("#1"), std::string::npos);
  // Running out of frames is a false return, not an exception.
  EXPECT_FALSE(src->next(f, name));
}

TEST(Frames, RawFileOfTheWrongSizeIsRefusedUpFront) {
  fs::path d = scratch("camera_sim_rawbad");
  // One whole 4x4 frame of 16 bytes and one byte over. The error is expected while opening, before
  // any call to next().
  write_bytes(d / "short.gray", std::vector<uint8_t>(17));
  EXPECT_THROW(open_raw_frames(expand_inputs({(d / "short.gray").string()}, true), parse_raw_format("4x4:gray")),
               std::runtime_error);
}

TEST(Frames, InputsExpandFromDirectoriesListsAndPatterns) {
  fs::path d = scratch("camera_sim_inputs");
  // b.bmp is created before a.bmp, so the order checked below must come from sorting. One byte of
  // content is enough because expansion goes by name.
  for (const char *n : {"b.bmp", "a.bmp", "c.txt"}) write_bytes(d / n, {1});
  auto dir = expand_inputs({d.string()}, false);
  ASSERT_EQ(dir.size(), 2u);
  EXPECT_EQ(fs::path(dir[0]).filename(), "a.bmp");
  auto glob = expand_inputs({(d / "*.txt").string()}, false);
  ASSERT_EQ(glob.size(), 1u);
  {
    // The inner scope closes the list, and so flushes it, before expand_inputs reads it.
    std::ofstream list(d / "list");
    list << (d / "c.txt").string() << "\n# comment\n" << (d / "a.bmp").string() << "\n";
  }
  auto listed = expand_inputs({"@" + (d / "list").string()}, false);
  // Three lines give two inputs, as the # line is skipped. The list's own order is kept, and c.txt
  // is accepted here although the directory scan left it out.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(fs::path(listed[1]).filename(), "a.bmp");
  // A missing file and a pattern without matches are both errors, never an empty result.
  EXPECT_THROW(expand_inputs({(d / "missing.bmp").string()}, false), std::runtime_error);
  EXPECT_THROW(expand_inputs({(d / "*.png").string()}, false), std::runtime_error);
}

TEST(Frames, BmpFramesThroughTheLibrarysReader) {
  const std::string dir = std::string(ZELK_TEST_DATA_DIR) + "/bmp/";
  auto src = open_bmp_frames({dir + "bgr24_13x6.bmp", dir + "gray8_18x15.bmp", dir + "pal4_7x5.bmp"});
  // The count includes the 4-bit file: opening accepts it, and the refusal comes when next()
  // reaches it.
  EXPECT_EQ(src->count(), 3u);
  hisi_image f;
  std::string name;
  ASSERT_TRUE(src->next(f, name));
  EXPECT_EQ(f.type, static_cast<uint32_t>(IMG_YVU420SP));
  // The odd width survives the conversion to YVU420SP, while the raw formats of that type refuse
  // odd sides.
  EXPECT_EQ(f.width, 13);
  EXPECT_NE(f.phys[0], 0u);
  ASSERT_TRUE(src->next(f, name));
  EXPECT_EQ(f.type, static_cast<uint32_t>(IMG_GRAY));
  EXPECT_EQ(f.height, 15);
  EXPECT_THROW(src->next(f, name), std::runtime_error) << "a 4-bit file is refused";
}

// A run's pictures share their chip memory: one block for the PNG and JPEG
// pictures, the BMP reader's two for the BMP files, however many files come.
TEST(Frames, PicturesOfARunShareOneChipMemoryBlock) {
  fs::path d = scratch("camera_sim_reuse");
  const std::vector<uint8_t> bgr(64 * 48 * 3, 0x50);
  write_png((d / "a.png").string(), 64, 48, bgr.data());
  const std::string bmp = std::string(ZELK_TEST_DATA_DIR) + "/bmp/bgr24_13x6.bmp";
  std::vector<std::string> files;
  // Pictures alternate, so even indexes are the PNG and odd ones the BMP. A block tied to the
  // previous picture's kind would show up as extra allocations.
  for (int i = 0; i < 4; ++i) {
    files.push_back((d / "a.png").string());
    files.push_back(bmp);
  }
  // Just differences between snapshots are compared, so allocations made by earlier tests don't
  // matter.
  zelk_sim_mmz_counters before, after;
  zelk_sim_mmz_get_counters(&before);
  {
    auto src = open_frames(files);
    hisi_image f;
    std::string name;
    uint32_t png_phys = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      ASSERT_TRUE(src->next(f, name));
      if (i % 2 == 0) {
        if (i == 0) png_phys = f.phys[0];
        EXPECT_EQ(f.phys[0], png_phys) << "picture " << i << " in the first picture's block";
      }
    }
    EXPECT_FALSE(src->next(f, name));
    // Taken while the source is still alive, to count allocations apart from the frees that its
    // destruction causes.
    zelk_sim_mmz_get_counters(&after);
    EXPECT_EQ(after.allocs - before.allocs, 3u) << "one picture block and the BMP reader's two, for 8 files";
  }
  // The source is gone by now, so its three blocks must have been freed.
  zelk_sim_mmz_get_counters(&after);
  EXPECT_EQ(after.frees - before.frees, 3u);
  EXPECT_EQ(after.bytes_live, before.bytes_live) << "all given back";
}
