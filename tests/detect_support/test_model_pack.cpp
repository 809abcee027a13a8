// The host packer writes model files that the libraries' reader accepts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fp_detect/detect/model_file.h"
#include "host/model_pack/model_pack.h"
#include "test_util.h"

namespace {

using namespace ZELK_NS;
using test_util::file_exists;
using test_util::read_file;
using test_util::temp_path;
using test_util::write_file;

// Holds the stderr text of the latest pack() call. Each call overwrites it, so it must be read
// before the next one.
std::string &last_error() {
  static std::string text;
  return text;
}

// Takes the arguments by value because argv points into these strings: they have to outlive
// model_pack_run, and nothing may be inserted once the pointers are collected.
int pack(std::vector<std::string> args) {
  args.insert(args.begin(), "model_pack");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  // Ends argv with a null pointer as main() receives it; argc comes from args.size() and does not
  // count it.
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = model_pack_run(static_cast<int>(args.size()), argv.data());
  // The text is dropped, but the call is still needed to end the capture.
  testing::internal::GetCapturedStdout();
  last_error() = testing::internal::GetCapturedStderr();
  return rc;
}

// Files in the temporary directory whose names start with `prefix`.
int count_with_prefix(const std::string &path_prefix) {
  // The path must contain a slash, since it is split there into the directory to scan and the name
  // to match.
  const size_t slash = path_prefix.find_last_of('/');
  const std::string dir = path_prefix.substr(0, slash);
  const std::string prefix = path_prefix.substr(slash + 1);
  int n = 0;
  // A directory that cannot be opened gives 0, which fails the callers, as they expect exactly 1.
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

std::vector<uint8_t> network_image(size_t n) {
  std::vector<uint8_t> v(n);
  // The product alone would repeat every 256 bytes; mixing in i >> 3 changes that, so byte 0 is 0
  // and byte 256 is 32. Blocks written in the wrong order would show.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131u) ^ (i >> 3));
  return v;
}

TEST(ModelPack, WritesAFileTheReaderLoads) {
  const std::string in = temp_path("face_net.img");
  const std::string out = temp_path("face_detect.bin");
  const std::vector<uint8_t> image = network_image(4099);
  write_file(in, image);
  ASSERT_EQ(pack({in, out}), 0);

  model_header h;
  std::vector<uint8_t> payload;
  ASSERT_EQ(model_read_file(out.c_str(), &h, &payload), 0);
  EXPECT_EQ(model_payload_length(h), image.size());
  EXPECT_EQ(payload, image);
  const std::string name(reinterpret_cast<const char *>(h.bytes));
  EXPECT_EQ(in.substr(in.size() - name.size()), name);  // the image's file name, maybe truncated

  // On disk: the 36 header bytes scrambled, the image plain right after them.
  const std::vector<uint8_t> raw = read_file(out);
  ASSERT_EQ(raw.size(), MODEL_HEADER_SIZE + image.size());
  for (int i = 0; i < MODEL_HEADER_SIZE; ++i) EXPECT_EQ(raw[i] ^ model_key()[i], h.bytes[i]) << i;
  EXPECT_TRUE(std::equal(image.begin(), image.end(), raw.begin() + MODEL_HEADER_SIZE));
}

TEST(ModelPack, NameOptionFillsTheFreeHeaderBytes) {
  const std::string in = temp_path("n.img");
  const std::string out = temp_path("n.bin");
  write_file(in, network_image(10));
  ASSERT_EQ(pack({"-n", "person v2", in, out}), 0);
  model_header h;
  std::vector<uint8_t> payload;
  ASSERT_EQ(model_read_file(out.c_str(), &h, &payload), 0);
  EXPECT_STREQ(reinterpret_cast<const char *>(h.bytes), "person v2");
  // 32 characters leave no room for the terminating zero before the length at offset 32. The
  // packer refuses them with status 2, whereas model_make_header shortens a long name silently.
  EXPECT_EQ(pack({"-n", std::string(32, 'a'), in, temp_path("n2.bin")}), 2);
}

// A symbolic link as the output is written through (the link stays, its
// target gets the file); a link to a full device is a failure that leaves
// the link as it was.
TEST(ModelPack, WritesThroughLinksAndReportsAFullDevice) {
  const std::string in = temp_path("l.img");
  const std::string target = temp_path("l_target.bin");
  const std::string link = temp_path("l_link.bin");
  const std::vector<uint8_t> image = network_image(300);
  write_file(in, image);
  // The target has not been written yet, so the packer must create it through a dangling link.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(pack({"-n", "l", in, link}), 0) << last_error();
  struct stat st;
  // lstat describes the link itself. stat would follow it and miss a link that had been replaced
  // by a regular file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  model_header h;
  std::vector<uint8_t> payload;
  ASSERT_EQ(model_read_file(target.c_str(), &h, &payload), 0);
  EXPECT_EQ(payload, image);

  // The skip leaves the test, so it stands after the link checks, which need no special device.
  if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full here";
  const std::string full = temp_path("l_full.bin");
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  // Every write to /dev/full fails with ENOSPC, which gives a full disk without filling one.
  EXPECT_EQ(pack({in, full}), 1);
  EXPECT_NE(last_error().find("No space left"), std::string::npos) << last_error();
  ASSERT_EQ(lstat(full.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(count_with_prefix(full), 1);
}

// The kind selects the setup in the test body. Status 2 goes with a wrong command line (kinds 3
// and 4), status 1 with files that cannot be used.
struct bad_input { const char *name; int kind; int status; const char *message; };

class ModelPackRefuses : public testing::TestWithParam<bad_input> {};

// Bad input fails with a message and leaves an existing model file as it was,
// without temporary files beside it.
TEST_P(ModelPackRefuses, WithoutTouchingTheOutput) {
  const bad_input c = GetParam();
  const std::string in = temp_path("in.img");
  const std::string out = temp_path("out.bin");
  if (c.kind == 1) write_file(in, {});
  if (c.kind == 2) {
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  }
  // Written for every kind, even where the arguments name another output, so the final checks
  // apply to all cases alike.
  write_file(out, {'o', 'l', 'd'});
  std::vector<std::string> args = {in, out};
  if (c.kind == 3) args = {in};
  if (c.kind == 4) args = {"-x", in, out};
  if (c.kind == 5) {
    write_file(in, network_image(8));
    args = {in, temp_path("no_such_dir") + "/out.bin"};
  }
  if (c.kind == 6) {
    write_file(in, network_image(8));
    // The existing file is both image and output here, so writing it would destroy the input.
    args = {out, out};
  }
  EXPECT_EQ(pack(args), c.status);
  EXPECT_NE(last_error().find(c.message), std::string::npos) << last_error();
  EXPECT_EQ(read_file(out), (std::vector<uint8_t>{'o', 'l', 'd'}));
  // The one match is out.bin itself; a leftover temporary file whose name starts with out.bin
  // would make it 2.
  EXPECT_EQ(count_with_prefix(out), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelPackRefuses,
    testing::Values(bad_input{"missing_image", 0, 1, "cannot open"},
                    bad_input{"empty_image", 1, 1, "network image is empty"},
                    bad_input{"directory_image", 2, 1, "not a regular file"},
                    bad_input{"one_argument", 3, 2, "usage: model_pack"},
                    bad_input{"unknown_option", 4, 2, "unknown option -x"},
                    bad_input{"unwritable_output", 5, 1, "cannot write"},
                    bad_input{"output_is_input", 6, 1, "would overwrite"}),
    [](const testing::TestParamInfo<bad_input> &i) { return std::string(i.param.name); });

}  // namespace
