// Output files: regular files are replaced whole or not at all; devices,
// named pipes and links are written in place with every write checked.
#include "host/output_file/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Tries write_file, check_writable and output_file on real paths, mostly in a folder made afresh
// for the test, and reads the outcome back from the file system. An output_file goes through open,
// write and commit; destroyed without commit, it drops what was written to a regular file.
// Failures come back as false with a text in err. Listing the folder afterwards shows whether a
// temporary file was left beside the target.
std::string read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  // A folder that cannot be opened gives the same empty set as an empty one.
  if (!d) return names;
  while (dirent *e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
  closedir(d);
  return names;
}

class OutputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zelk_output_file_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(OutputFile, NewAndReplacedRegularFiles) {
  std::string err;
  const std::string p = dir_ + "/out.txt";
  ASSERT_TRUE(host_output::write_file(p, "first", 5, err)) << err;
  EXPECT_EQ(read_all(p), "first");
  // A replacement made as a new file would start with default permissions, so a mode set by hand
  // shows whether the old one is carried over.
  ASSERT_EQ(chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(host_output::write_file(p, "second!", 7, err, true)) << err;
  EXPECT_EQ(read_all(p), "second!");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file's permissions are kept";
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"out.txt"}) << "no temporary file is left";
}

TEST_F(OutputFile, ADiscardedOutputLeavesTheOldFile) {
  std::string err;
  const std::string p = dir_ + "/keep.txt";
  ASSERT_TRUE(host_output::write_file(p, "old", 3, err)) << err;
  {
    host_output::output_file f;
    ASSERT_TRUE(f.open(p, err)) << err;
    EXPECT_FALSE(f.in_place());
    ASSERT_TRUE(f.write("half", 4, err)) << err;
    EXPECT_EQ(read_all(p), "old") << "nothing reaches the path before commit";
  }  // destroyed uncommitted
  EXPECT_EQ(read_all(p), "old");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"keep.txt"});
}

TEST_F(OutputFile, ASymbolicLinkStaysALinkAndItsTargetIsWritten) {
  std::string err;
  const std::string target = dir_ + "/target.html", link = dir_ + "/link.html";
  ASSERT_TRUE(host_output::write_file(target, "old", 3, err)) << err;
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(host_output::check_writable(link, err)) << err;
  ASSERT_TRUE(host_output::write_file(link, "new report", 10, err)) << err;
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a plain file";
  EXPECT_EQ(read_all(target), "new report");
}

TEST_F(OutputFile, AFullDeviceIsAnErrorAndStaysADevice) {
  struct stat st;
  // Writes to /dev/full fail with "no space left", which stands in for a full disk. Where the
  // device is absent the test is skipped.
  if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full here";
  std::string err;
  host_output::output_file f;
  ASSERT_TRUE(f.open("/dev/full", err)) << err;
  EXPECT_TRUE(f.in_place());
  std::string big(1 << 16, 'x');
  // The error may show up in write or, if the data is buffered, only in commit. Either is
  // accepted, and commit is not called once write has failed.
  EXPECT_FALSE(f.write(big.data(), big.size(), err) && f.commit(err));
  EXPECT_NE(err.find("/dev/full"), std::string::npos) << err;
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(OutputFile, ANamedPipeIsWrittenNotReplaced) {
  std::string err;
  const std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  // Opening a pipe for writing normally blocks until someone opens it for reading, so the reader
  // runs in its own thread and starts first. It gets its end of file when the writer closes the
  // pipe.
  std::thread reader([&] { got = read_all(fifo); });
  ASSERT_TRUE(host_output::write_file(fifo, "through the pipe", 16, err)) << err;
  // got belongs to the reader thread until this join; reading it earlier would be a data race.
  reader.join();
  EXPECT_EQ(got, "through the pipe");
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(OutputFile, CheckWritableRefusesWhatCannotBeWritten) {
  std::string err;
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {dir_ + "/new.json", true},
      {dir_, false},                          // a folder
      {dir_ + "/missing/out.json", false},    // a folder that does not exist
      {dir_ + "/new.json/x", false},          // under a path that is not a folder
      {"", false},
  };
  for (const Case &c : cases) {
    // Emptied for each case, so that the text checked below cannot be left over from the one
    // before.
    err.clear();
    EXPECT_EQ(host_output::check_writable(c.path, err), c.ok) << c.path << ": " << err;
    if (!c.ok) {
      EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
    }
  }
  EXPECT_EQ(names_in(dir_), std::set<std::string>{}) << "checking creates nothing";
  // A folder where the output would go cannot be opened either.
  host_output::output_file f;
  EXPECT_FALSE(f.open(dir_, err));
  EXPECT_FALSE(f.open(dir_ + "/missing/out.json", err));
  // Looks for the path of the second open, which the message for dir_ alone would not contain.
  EXPECT_NE(err.find("missing/out.json"), std::string::npos) << err;
}

}  // namespace
