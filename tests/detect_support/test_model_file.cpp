// Model files: key, descrambling, header layout and the reader's failures.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "fp_detect/detect/model_file.h"
#include "test_util.h"

namespace {

using namespace ZELK_NS;
using test_util::temp_path;
using test_util::write_file;

// A model file as the packer lays it out: scrambled header, then payload.
std::vector<uint8_t> model_bytes(uint32_t length_field, const std::vector<uint8_t> &payload) {
  // The length field is written as given and may disagree with the payload size, which is how the
  // failure cases below are made.
  std::vector<uint8_t> out(MODEL_HEADER_SIZE + payload.size());
  model_make_header(length_field, "net", out.data());
  std::copy(payload.begin(), payload.end(), out.begin() + MODEL_HEADER_SIZE);
  return out;
}

// Since 37 is odd, 256 neighbouring bytes are all different (11, 48, 85 and on), so lost or
// shifted data shows up in a comparison.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37u + 11u);
  return v;
}

TEST(ModelKey, Has285PrintableCharacters) {
  const uint8_t *key = model_key();
  for (int i = 0; i < MODEL_KEY_LENGTH; ++i) {
    // 0x20 to 0x7E is the printable ASCII range, from space to tilde.
    EXPECT_GE(key[i], 0x20) << i;
    EXPECT_LE(key[i], 0x7E) << i;
  }
}

TEST(ModelKey, IsTheKeyOfTheBuildSetting) {
  FILE *f = fopen(ZELK_MODEL_KEY_FILE_PATH, "rb");
  ASSERT_NE(f, nullptr) << ZELK_MODEL_KEY_FILE_PATH;
  // Two bytes longer than the key, so a line ending after it in the file does no harm; the
  // comparison covers the key's length alone.
  char text[MODEL_KEY_LENGTH + 2] = {0};
  const size_t n = fread(text, 1, sizeof text, f);
  fclose(f);
  // After a short read the rest of text would be zeros, so the length is checked before the bytes
  // are compared.
  ASSERT_GE(n, static_cast<size_t>(MODEL_KEY_LENGTH));
  EXPECT_EQ(memcmp(text, model_key(), MODEL_KEY_LENGTH), 0);
}

TEST(ModelDescramble, XorsWithKeyAndWrapsAfter285Bytes) {
  // Zero XOR key is the key itself, so a zeroed buffer shows which key byte was used at each
  // position. The one extra byte shows the index starting again at 0.
  std::vector<uint8_t> buf(MODEL_KEY_LENGTH + 1, 0);
  model_descramble(buf.data(), static_cast<int>(buf.size()));
  const uint8_t *key = model_key();
  for (int i = 0; i < MODEL_KEY_LENGTH; ++i) ASSERT_EQ(buf[i], key[i]) << i;
  EXPECT_EQ(buf[MODEL_KEY_LENGTH], key[0]);
}

TEST(ModelDescramble, TwiceRestoresAndNonPositiveLengthDoesNothing) {
  // 700 bytes is more than twice the 285-byte key, so the key wraps two times within the buffer.
  const std::vector<uint8_t> orig = pattern(700);
  std::vector<uint8_t> buf = orig;
  model_descramble(buf.data(), static_cast<int>(buf.size()));
  EXPECT_NE(buf, orig);
  // XOR with the same key is its own inverse, so one function both scrambles and restores.
  model_descramble(buf.data(), static_cast<int>(buf.size()));
  EXPECT_EQ(buf, orig);
  model_descramble(buf.data(), 0);
  model_descramble(buf.data(), -5);
  EXPECT_EQ(buf, orig);
}

TEST(ModelHeader, LengthIsLittleEndianAtOffset32AfterDescrambling) {
  uint8_t raw[MODEL_HEADER_SIZE];
  // Four different bytes make a wrong byte order visible in the checks below.
  model_make_header(0x04030201u, "face", raw);
  model_header h;
  memcpy(h.bytes, raw, sizeof raw);
  // model_payload_length() reads the plain header, so descrambling has to come first.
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
  // The name has the 32 bytes before the length field: 31 characters and a closing zero. Without
  // the cut, the 50 characters would run over the length at offset 32.
  EXPECT_EQ(strlen(reinterpret_cast<const char *>(h.bytes)), 31u);
  EXPECT_EQ(model_payload_length(h), 77u);
}

TEST(ModelReadHeader, ShortHeaderIs8AndFullHeaderDescrambles) {
  const std::vector<uint8_t> file = model_bytes(5, pattern(5));
  // An empty file, and one that is a single byte short of the 36-byte header.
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
  EXPECT_EQ(got, payload);
}

// One way for reading to fail. name serves both as file name and as test name, so it must be
// unique and made of letters, digits and underscores; line is a fragment of what is printed to
// stdout.
struct read_failure {
  const char *name;
  int file_kind;  // 0 missing, 1 short header, 2 short payload, 3 huge length field
  int status;
  const char *line;
};

class ModelReadFileFailure : public testing::TestWithParam<read_failure> {};

// Kind 0 writes no file at all, so the path must not exist beforehand.
TEST_P(ModelReadFileFailure, ReturnsCodeAndPrintsItsLine) {
  const read_failure c = GetParam();
  const std::string path = temp_path(c.name);
  if (c.file_kind == 1) write_file(path, std::vector<uint8_t>(20, 1));
  // The header announces 64 bytes and 63 follow, the smallest possible shortfall.
  if (c.file_kind == 2) write_file(path, model_bytes(64, pattern(63)));
  // An announced length near 4 GB with ten bytes present has to end as an ordinary failed read
  // with status 1.
  if (c.file_kind == 3) write_file(path, model_bytes(0xFFFFFFFFu, pattern(10)));
  model_header h;
  // Recognisable contents, so that a reader which clears or resizes the vector before failing is
  // noticed.
  std::vector<uint8_t> got = {9, 9};
  testing::internal::CaptureStdout();
  const int rc = model_read_file(path.c_str(), &h, &got);
  // This also ends the capture; it comes before the checks so that their own messages reach the
  // real stdout.
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, c.status);
  EXPECT_NE(out.find(c.line), std::string::npos) << out;
  EXPECT_EQ(got, (std::vector<uint8_t>{9, 9}));  // untouched on failure
}

// Status 8 covers a file that cannot be opened or has no full header, status 1 a payload that ends
// too early.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelReadFileFailure,
    testing::Values(read_failure{"missing", 0, 8, "open model file failed: "},
                    read_failure{"short_header", 1, 8, "[" ZELK_LOG_TAG ": detect/model_file: model_read_file]"},
                    read_failure{"short_payload", 2, 1, "Error,read model file failed!\n"},
                    read_failure{"huge_length", 3, 1, "Error,read model file failed!\n"}),
    [](const testing::TestParamInfo<read_failure> &i) { return std::string(i.param.name); });

}  // namespace
