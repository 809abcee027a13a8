// Model files: key, descrambling, header layout and the reader's failures.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "fp_detect/detect/model_file.h"
#include "hisi/build_setting.h"
#include "test_util.h"

namespace {

using namespace ZELK_NS;
using test_util::temp_path;
using test_util::write_file;

// A model file as the packer lays it out: scrambled header, then payload.
std::vector<uint8_t> model_bytes(uint32_t length_field, const std::vector<uint8_t> &payload) {
  // The header's length field comes from the caller, not from payload.size(), so a test can build
  // a file whose header disagrees with its contents: model_bytes(64, pattern(63)) announces one
  // byte more than it holds.
  std::vector<uint8_t> out(MODEL_HEADER_SIZE + payload.size());
  model_make_header(length_field, "net", out.data());
  std::copy(payload.begin(), payload.end(), out.begin() + MODEL_HEADER_SIZE);
  return out;
}

// The multiplier 37 is odd, so the bytes take all 256 values before repeating (11, 48, 85, ...). A
// payload that is shifted or has a piece missing therefore normally compares unequal.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37u + 11u);
  return v;
}

TEST(ModelKey, Has285PrintableCharacters) {
  const uint8_t *key = model_key();
  for (int i = 0; i < MODEL_KEY_LENGTH; ++i) {
    EXPECT_GE(key[i], 0x20) << i;
    EXPECT_LE(key[i], 0x7E) << i;
  }
}

TEST(ModelKey, IsTheKeyOfTheBuildSetting) {
  FILE *f = fopen(ZELK_MODEL_KEY_FILE_PATH, "rb");
  ASSERT_NE(f, nullptr) << ZELK_MODEL_KEY_FILE_PATH;
  // Two bytes of room beyond the key let the read succeed when the file ends in a line break. That
  // is why the count is checked with GE and only the first MODEL_KEY_LENGTH bytes are compared.
  char text[MODEL_KEY_LENGTH + 2] = {0};
  const size_t n = fread(text, 1, sizeof text, f);
  fclose(f);
  ASSERT_GE(n, static_cast<size_t>(MODEL_KEY_LENGTH));
  EXPECT_EQ(memcmp(text, model_key(), MODEL_KEY_LENGTH), 0);
}

TEST(ModelDescramble, XorsWithKeyAndWrapsAfter285Bytes) {
  // Zero XOR key is the key itself, so an all-zero buffer shows which key byte was applied at each
  // position. The one extra byte must meet key[0] again.
  std::vector<uint8_t> buf(MODEL_KEY_LENGTH + 1, 0);
  model_descramble(buf.data(), static_cast<int>(buf.size()));
  const uint8_t *key = model_key();
  for (int i = 0; i < MODEL_KEY_LENGTH; ++i) ASSERT_EQ(buf[i], key[i]) << i;
  EXPECT_EQ(buf[MODEL_KEY_LENGTH], key[0]);
}

TEST(ModelDescramble, TwiceRestoresAndNonPositiveLengthDoesNothing) {
  const std::vector<uint8_t> orig = pattern(700);
  std::vector<uint8_t> buf = orig;
  model_descramble(buf.data(), static_cast<int>(buf.size()));
  // Without this check a model_descramble that did nothing would pass, because two empty passes
  // also restore the input.
  EXPECT_NE(buf, orig);
  model_descramble(buf.data(), static_cast<int>(buf.size()));
  EXPECT_EQ(buf, orig);
  model_descramble(buf.data(), 0);
  model_descramble(buf.data(), -5);
  EXPECT_EQ(buf, orig);
}

TEST(ModelHeader, LengthIsLittleEndianAtOffset32AfterDescrambling) {
  uint8_t raw[MODEL_HEADER_SIZE];
  // The four length bytes all differ, so any swapped order shows: the lowest byte 0x01 must land
  // at offset 32 and the highest, 0x04, at 35.
  model_make_header(0x04030201u, "face", raw);
  model_header h;
  // model_descramble works in place, so it gets a copy; raw keeps the scrambled bytes for the
  // comparison at the end.
  memcpy(h.bytes, raw, sizeof raw);
  model_descramble(h.bytes, MODEL_HEADER_SIZE);
  EXPECT_EQ(h.bytes[32], 0x01);
  EXPECT_EQ(h.bytes[33], 0x02);
  EXPECT_EQ(h.bytes[34], 0x03);
  EXPECT_EQ(h.bytes[35], 0x04);
  EXPECT_EQ(model_payload_length(h), 0x04030201u);
  EXPECT_STREQ(reinterpret_cast<const char *>(h.bytes), "face");
  // The stored header is scrambled: byte i of the file is byte i XOR key byte i.
  for (int i = 0; i < MODEL_HEADER_SIZE; ++i) EXPECT_EQ(raw[i], h.bytes[i] ^ model_key()[i]) << i;
}

TEST(ModelHeader, LongNameIsTruncatedAndLeavesLengthIntact) {
  uint8_t raw[MODEL_HEADER_SIZE];
  const std::string long_name(50, 'x');
  model_make_header(77u, long_name.c_str(), raw);
  model_header h;
  memcpy(h.bytes, raw, sizeof raw);
  model_descramble(h.bytes, MODEL_HEADER_SIZE);
  // The name has bytes 0 to 31, the last of them for its terminating zero, so 50 characters are
  // cut to 31. Without that zero, strlen would run on into the length at offset 32, whose first
  // byte is 77.
  EXPECT_EQ(strlen(reinterpret_cast<const char *>(h.bytes)), 31u);
  EXPECT_EQ(model_payload_length(h), 77u);
}

TEST(ModelReadHeader, ShortHeaderIs8AndFullHeaderDescrambles) {
  const std::vector<uint8_t> file = model_bytes(5, pattern(5));
  // An empty file and one that is a single byte short of the 36-byte header: both sides of "too
  // short" give the same status.
  for (size_t n : {size_t(0), size_t(35)}) {
    const std::string path = temp_path("short.bin");
    write_file(path, std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(n)));
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    model_header h;
    EXPECT_EQ(model_read_header(f, &h), 8) << n;
    fclose(f);
  }
  const std::string path = temp_path("full.bin");
  write_file(path, file);
  FILE *f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  model_header h;
  ASSERT_EQ(model_read_header(f, &h), 0);
  EXPECT_EQ(model_payload_length(h), 5u);
  EXPECT_EQ(ftell(f), MODEL_HEADER_SIZE);  // left at the payload
  fclose(f);
}

TEST(ModelReadFile, ReadsExactlyTheAnnouncedPayload) {
  const std::vector<uint8_t> payload = pattern(100000);  // spans several read pieces
  std::vector<uint8_t> file = model_bytes(static_cast<uint32_t>(payload.size()), payload);
  file.push_back(0xAB);  // bytes past the payload are not read
  const std::string path = temp_path("model.bin");
  write_file(path, file);
  model_header h;
  std::vector<uint8_t> got;
  ASSERT_EQ(model_read_file(path.c_str(), &h, &got), 0);
  EXPECT_EQ(model_payload_length(h), payload.size());
  // Vector equality compares sizes too, so reading the extra 0xAB would fail here with 100001
  // bytes against 100000.
  EXPECT_EQ(got, payload);
}

// The start of a network image: magic, version, header size, its own size.
std::vector<uint8_t> image_start(uint32_t own_size, size_t total) {
  // The pattern fills the whole image first, then its first 12 bytes are overwritten with three
  // little-endian words, so total must be at least 12.
  std::vector<uint8_t> v = pattern(total);
  const uint32_t words[3] = {MODEL_IMAGE_MAGIC, 2u | (32u << 16), own_size};
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < 4; ++i) v[4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
  return v;
}

// The checks before a model is loaded: what a file declares against what it
// holds, and a raw network image told apart from a packed one.
TEST(ModelCheckHeader, DeclaredLengthsAgainstTheFile) {
  // The image's own size equals its real size, so in the cases below only the length in the packed
  // header is varied.
  const std::vector<uint8_t> image = image_start(200, 200);
  // A packed file whose scrambled header happens to begin with the magic:
  // its name is the magic XOR the key (with a key that makes a zero byte of
  // it, a shorter name and an ordinary packed file).
  char name[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) name[i] = static_cast<char>(image[i] ^ model_key()[i]);
  std::vector<uint8_t> lookalike = model_bytes(200, image);
  // Replaces just the header that model_bytes made; the image behind it stays. Scrambling XORs the
  // name with the key a second time, which puts the magic's bytes at the start of the file.
  model_make_header(200, name, lookalike.data());
  struct Case {
    const char *what;
    std::vector<uint8_t> file;
    int status;
    const char *line;
  };
  const Case cases[] = {
      {"a packed image", model_bytes(200, image), 0, ""},
      {"a packed payload of another format", model_bytes(64, pattern(64)), 0, ""},
      {"bytes past the payload", model_bytes(10, pattern(30)), 0, ""},
      {"a raw image", image, 1, " is a network image, not a model file: pack it into one with model_pack"},
      {"a length beyond the file", model_bytes(65, pattern(64)), 1,
       " is short: its header declares a network image of 65 bytes, 64 follow it!"},
      {"an image beyond its length", model_bytes(199, image), 1,
       " is corrupt: its network image declares 200 bytes, the header 199!"},
      {"a header of 35 bytes", std::vector<uint8_t>(35, 7), 8, ""},
      {"a packed file looking like an image", lookalike, 0, ""},
  };
  for (const Case &c : cases) {
    const std::string path = temp_path("check.bin");
    write_file(path, c.file);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    model_header h;
    // A known fill makes any write to the header visible when a refused file is compared with the
    // copy taken next.
    memset(&h, 0x5A, sizeof(h));
    const model_header before = h;
    testing::internal::CaptureStdout();
    const int rc = model_check_header(f, path.c_str(), &h);
    // The capture ends before the first expectation, so that failure messages reach the real
    // stdout. It must also end before the next round, as googletest allows one stdout capture at a
    // time.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.status) << c.what << "\n" << out;
    if (c.status == 0) {
      EXPECT_EQ(out, "") << c.what;
      EXPECT_EQ(ftell(f), MODEL_HEADER_SIZE) << c.what << ": left at the payload";
      EXPECT_EQ(model_payload_length(h) + MODEL_HEADER_SIZE <= c.file.size(), true) << c.what;
    } else {
      EXPECT_EQ(memcmp(&h, &before, sizeof(h)), 0) << c.what << ": the header is only stored on success";
      // An empty line on a failing case means that its output is not checked, only its status and
      // the untouched header.
      if (c.line[0] != '\0') {
        EXPECT_NE(out.find(path + c.line), std::string::npos) << c.what << "\n" << out;
      }
    }
    fclose(f);
  }
}

struct read_failure {
  // Serves as both the temporary file's name and the suffix of the test's name, so it must be
  // unique and made of letters, digits and underscores.
  const char *name;
  int file_kind;  // 0 missing, 1 short header, 2 short payload, 3 huge length field
  int status;
  // A fragment searched for anywhere in stdout, not the complete output.
  std::string line;
};

class ModelReadFileFailure : public testing::TestWithParam<read_failure> {};

TEST_P(ModelReadFileFailure, ReturnsCodeAndPrintsItsLine) {
  const read_failure c = GetParam();
  // Kind 0 matches none of the branches below, so this test writes nothing at the path and opening
  // it is expected to fail.
  const std::string path = temp_path(c.name);
  if (c.file_kind == 1) write_file(path, std::vector<uint8_t>(20, 1));
  if (c.file_kind == 2) write_file(path, model_bytes(64, pattern(63)));
  // The header announces 4294967295 bytes and 10 follow. The expected status and message are those
  // of a payload one byte short, so a huge length has to end as an ordinary read failure.
  if (c.file_kind == 3) write_file(path, model_bytes(0xFFFFFFFFu, pattern(10)));
  model_header h;
  // Starting with two elements exposes a reader that clears, resizes or appends to the vector
  // before it fails.
  std::vector<uint8_t> got = {9, 9};
  testing::internal::CaptureStdout();
  const int rc = model_read_file(path.c_str(), &h, &got);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, c.status);
  EXPECT_NE(out.find(c.line), std::string::npos) << out;
  EXPECT_EQ(got, (std::vector<uint8_t>{9, 9}));  // untouched on failure
}

// A missing file and a short header share status 8, so only the printed text tells them apart. The
// short header's text is built from k_log_tag and so follows the tag of the build.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelReadFileFailure,
    testing::Values(read_failure{"missing", 0, 8, "open model file failed: "},
                    read_failure{"short_header", 1, 8,
                                 std::string("[") + ZELK_NS::k_log_tag + ": detect/model_file: model_read_file]"},
                    read_failure{"short_payload", 2, 1, "Error,read model file failed!\n"},
                    read_failure{"huge_length", 3, 1, "Error,read model file failed!\n"}),
    [](const testing::TestParamInfo<read_failure> &i) { return std::string(i.param.name); });

}  // namespace
