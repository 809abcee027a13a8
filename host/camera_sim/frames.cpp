/*
 * Turns input arguments into a sequence of frames in chip memory, delivered one per call whether
 * they come from BMP files, pictures, raw dumps, videos, pipes or a list already in memory. The
 * arguments are first expanded and checked into a flat list of names, and an open function then
 * wraps that list in a source whose next() fills an image descriptor and a name until it returns
 * false. The mixed source picks a reader for each file by its kind and delegates to it, and a
 * selecting wrapper can thin out any other source. Several sources reuse one block of memory, so a
 * frame should be used up before the next one is asked for. A count of 0 stands for a length that
 * is not known beforehand.
 */
#include "frames.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <cerrno>
#include <fstream>
#include <glob.h>
#include <stdexcept>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hi_mpi_sys.h"
#include "hisi/bmp_file.h"
#include "image_io.h"
#include "output.h"
#include "video.h"

namespace fs = std::filesystem;

namespace camera_sim {

// Bytes of one tightly packed frame, without row padding. The factors are widened to 64 bits
// before they are multiplied. The default branch is 4:2:0, a full luma plane plus half as much
// chroma: 640 x 480 gives 307200 + 153600 = 460800.
uint64_t raw_format::frame_bytes() const {
  const uint64_t px = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  switch (type) {
    case IMG_GRAY: return px;
    case IMG_RGB888:
    case IMG_BGR888: return px * 3;
    default: return px * 3 / 2;
  }
}

// Parses "WxH:type", for example "640x480:nv12", and throws invalid_argument for anything else.
// The 8192 limit on each side also bounds the frame size: 8192 x 8192 x 3 is 201326592 bytes,
// which fits the 32-bit size that raw_frames allocates with.
raw_format parse_raw_format(const std::string &text) {
  raw_format f;
  // Room for the 15 characters that the scan admits plus the terminating zero; the two numbers
  // must change together.
  char type[16] = {0};
  char tail = 0;
  // Exactly 3 conversions must succeed. The fourth, %c, matches only when something follows the
  // type, so "640x480:nv12 " with its trailing space yields 4 and is refused.
  if (std::sscanf(text.c_str(), "%dx%d:%15[a-z0-9]%c", &f.width, &f.height, type, &tail) != 3 || f.width <= 0 ||
      f.height <= 0 || f.width > 8192 || f.height > 8192)
    throw std::invalid_argument("bad raw format '" + text + "' (want WxH:yvu420sp|nv21|i420|nv12|gray|rgb|bgr)");
  std::string t = type;
  // All 4:2:0 names share one image type, since frames are handed on as V, U pairs. The layout
  // records how the input orders its chroma, and raw_frames rearranges it after reading.
  if (t == "yvu420sp" || t == "nv21") f.type = IMG_YVU420SP;
  else if (t == "i420" || t == "yuv420p") f.type = IMG_YVU420SP, f.layout = raw_format::planes_uv;
  else if (t == "nv12") f.type = IMG_YVU420SP, f.layout = raw_format::uv_pairs;
  else if (t == "gray") f.type = IMG_GRAY;
  else if (t == "rgb") f.type = IMG_RGB888;
  else if (t == "bgr") f.type = IMG_BGR888;
  else throw std::invalid_argument("unknown raw frame type '" + t + "'");
  // Chroma is stored at half the width and half the height, so an odd side would leave the plane
  // sizes and the 3 / 2 in frame_bytes without a whole result.
  if (f.type == IMG_YVU420SP && (f.width % 2 || f.height % 2))
    throw std::invalid_argument("a 4:2:0 frame (" + t + ") needs an even width and height");
  return f;
}

namespace {

// The extension in lower case with its dot, so "A.JPG" gives ".jpg"; empty when the name has none.
std::string lower_ext(const std::string &file) {
  std::string ext = fs::path(file).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
  return ext;
}

// Strips white space at both ends, including the '\r' that a list with CRLF line ends leaves
// behind. A blank line gives an empty string.
std::string trim_line(const std::string &s) {
  const char *ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws), e = s.find_last_not_of(ws);
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// True for inputs that have no size to check and may block while being read: standard input,
// pipes, character devices and sockets. A name that stat cannot resolve is no stream, so it falls
// through to the ordinary checks for a missing file.
bool is_stream(const std::string &f) {
  if (f == "-") return true;
  struct stat st;
  return stat(f.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

bool is_url(const std::string &input) {
  if (input.compare(0, 5, "file:") == 0) return true;
  const size_t colon = input.find("://");
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(input[0]))) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = input[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Decides by name alone, without opening the file. Every extension not known as a picture counts
// as video, which leaves it to the video reader to accept or refuse the content.
input_kind kind_of(const std::string &file) {
  if (is_url(file) || file == "-") return input_kind::video;
  const std::string ext = lower_ext(file);
  if (ext == ".bmp") return input_kind::bmp;
  if (ext == ".png" || ext == ".jpg" || ext == ".jpeg") return input_kind::picture;
  return input_kind::video;
}

// Works in two passes: each argument is first expanded to names by the first rule that fits (list,
// URL, pattern, folder, plain name), then every resulting name is checked. Argument order is kept
// and duplicates stay. An expansion that yields nothing throws, so a mistyped pattern does not
// pass silently.
std::vector<std::string> expand_inputs(const std::vector<std::string> &args, bool raw) {
  std::vector<std::string> out;
  for (const std::string &a : args) {
    // A lone "@" is too short to name a list and is taken as an ordinary file name.
    if (a.size() > 1 && a[0] == '@') {
      const std::string list_name = a.substr(1);
      std::error_code ec;
      if (fs::is_directory(list_name, ec))
        throw std::runtime_error("list file '" + list_name + "' is a folder (a list names one frame file per line; "
                                 "give the folder without '@' to read its pictures)");
      std::ifstream list(list_name);
      if (!list) throw std::runtime_error("cannot open list file '" + list_name + "'");
      const fs::path base = fs::path(list_name).parent_path();
      std::string line;
      size_t named = 0;
      while (std::getline(list, line)) {
        line = trim_line(line);
        if (line.empty() || line[0] == '#') continue;
        fs::path p(line);
        // A relative entry counts from the list's own folder, not from the working directory, so a
        // list can be moved along with its frames. "-" is kept as it is, since joined to a folder
        // it would no longer mean standard input. Entries are not expanded again: a pattern inside
        // a list is taken literally.
        out.push_back(p.is_relative() && line != "-" ? (base / p).string() : line);
        ++named;
      }
      // getline ends the loop both at the end of the file and on a read error; bad() tells them
      // apart, so a list cut short by an error is not used.
      if (list.bad()) throw std::runtime_error("cannot read list file '" + list_name + "'");
      if (named == 0) throw std::runtime_error("list file '" + list_name + "' names no frames");
    } else if (is_url(a)) {
      out.push_back(a);
    } else if (a.find_first_of("*?[") != std::string::npos && !fs::exists(a)) {
      // Reached only when no file has this literal name, so an existing "shot[1].bmp" is taken as
      // itself and not as a pattern. The structure is zeroed so that globfree below is valid even
      // when glob fails.
      glob_t g;
      std::memset(&g, 0, sizeof g);
      const int rc = glob(a.c_str(), 0, nullptr, &g);
      std::vector<std::string> hits;
      for (size_t i = 0; rc == 0 && i < g.gl_pathc; ++i)
        if (fs::is_regular_file(g.gl_pathv[i])) hits.push_back(g.gl_pathv[i]);
      globfree(&g);
      if (hits.empty()) throw std::runtime_error("no file matches '" + a + "'");
      out.insert(out.end(), hits.begin(), hits.end());  // glob(3) sorts its matches
    } else if (a != "-" && fs::is_directory(a)) {
      std::vector<std::string> hits;
      for (auto &e : fs::directory_iterator(a)) {
        if (!e.is_regular_file()) continue;
        // With raw, every regular file in the folder is a frame file. Otherwise only BMP, PNG and
        // JPEG names are taken, and videos in the folder are passed over.
        if (raw || kind_of(e.path().string()) != input_kind::video) hits.push_back(e.path().string());
      }
      // A directory iterator returns entries in no particular order. The sort is by character, so
      // "f10.bmp" comes before "f2.bmp" unless the numbers are zero padded.
      std::sort(hits.begin(), hits.end());
      if (hits.empty()) throw std::runtime_error("no frames in directory '" + a + "'");
      out.insert(out.end(), hits.begin(), hits.end());
    } else {
      out.push_back(a);
    }
  }
  for (auto &f : out) {
    // Raw streams have to be let through before the test for a regular file, which would refuse a
    // pipe.
    if (raw && is_stream(f)) continue;
    if (is_url(f)) {
      if (raw) throw std::runtime_error("'" + f + "' is a stream URL: --raw reads files, pipes and standard input");
      continue;
    }
    if (f == "-") continue;  // a container (y4m, Matroska, MPEG-TS, ...) on standard input, found by a probe
    if (!fs::exists(f)) throw std::runtime_error("missing input file '" + f + "'");
    if (!fs::is_regular_file(f))
      throw std::runtime_error("'" + f + "' is not a regular file (a pipe carries raw frames with --raw, or a video on "
                               "standard input as '-')");
  }
  return out;
}

// Describes memory that is already filled; nothing is copied, so the image is valid only as long
// as the block lives and is not reallocated. Grey uses plane 0 alone.
hisi_image image_over(const zelk_host::chip_memory &b, hisi_image_type type, int width, int height, uint32_t stride) {
  hisi_image im;
  std::memset(&im, 0, sizeof im);
  im.type = type;
  im.width = width;
  im.height = height;
  im.phys[0] = b.phys32();
  im.virt[0] = b.data();
  im.stride[0] = stride;
  if (type == IMG_YVU420SP) {
    // The chroma plane follows the luma rows directly and has the same stride: at 640 x 480 with
    // stride 640 it starts at byte 307200.
    im.phys[1] = b.phys32() + static_cast<uint32_t>(height) * stride;
    im.virt[1] = b.data() + static_cast<size_t>(height) * stride;
    im.stride[1] = stride;
  } else if (type == IMG_RGB888 || type == IMG_BGR888) {
    // The colour channels are interleaved, so the three planes are the same rows seen from byte 0,
    // 1 and 2.
    for (int k = 1; k < 3; ++k) {
      im.phys[k] = b.phys32() + static_cast<uint32_t>(k);
      im.virt[k] = b.data() + k;
      im.stride[k] = stride;
    }
  }
  return im;
}

namespace {

// BMP files through the library's reader; its two chip-memory blocks serve
// every file (the reader is the caller's, or the source's own).
class bmp_frames : public frame_source {
 public:
  // Without a reader from the caller the object creates and owns one; a borrowed reader must
  // outlive it.
  explicit bmp_frames(std::vector<std::string> files, zelk_face_mask::bmp_file *reader = nullptr)
      : files_(std::move(files)), reader_(reader) {
    if (!reader_) {
      own_ = std::make_unique<zelk_face_mask::bmp_file>();
      reader_ = own_.get();
    }
  }
  bool next(hisi_image &frame, std::string &name) override {
    if (i_ >= files_.size()) return false;
    name = files_[i_++];
    std::memset(&frame, 0, sizeof frame);
    if (reader_->read_bmp(name.c_str(), &frame) != 0)
      throw std::runtime_error("cannot read BMP frame '" + name +
                               "' (8-bit grey or 24-bit colour, at most 1920 x 1080; the reader's reason is above)");
    return true;
  }
  size_t count() const override { return files_.size(); }

 private:
  std::vector<std::string> files_;
  size_t i_ = 0;
  // The larger reader: frames up to 1920 x 1080 in colour.
  zelk_face_mask::bmp_file *reader_;
  std::unique_ptr<zelk_face_mask::bmp_file> own_;
};

// Reads headerless frames of one fixed size from files, pipes or standard input, one descriptor
// open at a time, into a single buffer that each call overwrites.
class raw_frames : public frame_source {
 public:
  // Sizes of regular files are checked here, so a wrong format shows up before the first frame is
  // delivered. A single stream among the inputs makes the total unknown, and count() then returns
  // 0.
  raw_frames(std::vector<std::string> files, const raw_format &f)
      : files_(std::move(files)), fmt_(f), buf_(zelk_host::chip_memory::allocate(static_cast<uint32_t>(f.frame_bytes()), zelk_host::chip_memory::cached)) {
    bool known = true;
    for (auto &name : files_) {
      if (is_stream(name)) {
        known = false;
        continue;
      }
      uint64_t size = fs::file_size(name);
      if (size == 0 || size % f.frame_bytes() != 0)
        throw std::runtime_error("'" + name + "' holds " + std::to_string(size) + " bytes, not a whole number of " +
                                 std::to_string(f.frame_bytes()) + "-byte frames");
      total_ += size / f.frame_bytes();
    }
    if (!known) total_ = 0;
  }
  ~raw_frames() override { close(); }
  bool next(hisi_image &frame, std::string &name) override {
    const size_t want = static_cast<size_t>(fmt_.frame_bytes());
    while (true) {
      // Inputs are opened only when their turn comes. file_ already points past the open one,
      // hence the file_ - 1 further down.
      if (fd_ < 0) {
        if (file_ >= files_.size()) return false;
        const std::string &f = files_[file_++];
        own_fd_ = f != "-";
        fd_ = own_fd_ ? ::open(f.c_str(), O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
        if (fd_ < 0) throw std::runtime_error("cannot open '" + f + "': " + std::strerror(errno));
        stream_ = is_stream(f);
        index_in_file_ = 0;
      }
      size_t got = 0;
      int read_errno = 0;
      // A pipe may return fewer bytes than asked for, so reads are repeated until the frame is
      // whole or the input ends.
      while (got < want) {
        // A pipe may hold its frames back for long: wait in short steps and
        // look at the stop flag in between.
        if (stream_) {
          // The wait is at most 100 ms at a time. A stop drops a partly read frame and ends the
          // sequence without an error.
          pollfd p{fd_, POLLIN, 0};
          const int r = poll(&p, 1, 100);
          if (stop_signal()) {
            close();
            return false;
          }
          if (r == 0 || (r < 0 && errno == EINTR)) continue;
        }
        const ssize_t n = ::read(fd_, buf_.data() + got, want - got);
        if (n < 0 && errno == EINTR) {
          if (stop_signal()) {
            close();
            return false;
          }
          continue;
        }
        if (n < 0) read_errno = errno;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      const std::string f = files_[file_ - 1];
      // Ending exactly between two frames is the normal end of an input, and the loop moves on to
      // the next one. An input that ends before its first frame is an error.
      if (got == 0 && read_errno == 0) {  // the end of this input
        close();
        if (index_in_file_ == 0)
          throw std::runtime_error((f == "-" ? std::string("standard input") : "'" + f + "'") + " holds no frames");
        continue;
      }
      if (got != want) {
        close();
        throw std::runtime_error(read_errno ? "cannot read '" + f + "': " + std::strerror(read_errno)
                                            : "'" + f + "' ends inside a frame (" + std::to_string(got) + " of " +
                                                  std::to_string(want) + " bytes)");
      }
      // The chroma must be reordered before the flush: the block is cached, and the flush has to
      // cover the last bytes the processor writes.
      if (fmt_.layout != raw_format::vu_pairs) to_vu_pairs();
      buf_.flush();
      const uint32_t bpp = fmt_.type == IMG_RGB888 || fmt_.type == IMG_BGR888 ? 3 : 1;
      frame = image_over(buf_, fmt_.type, fmt_.width, fmt_.height, static_cast<uint32_t>(fmt_.width) * bpp);
      // The index restarts with each input, so the third frame of "a.yuv" is named "a.yuv#2".
      name = f + "#" + std::to_string(index_in_file_++);
      return true;
    }
  }
  size_t count() const override { return total_; }

 private:
  // I420 or NV12 chroma rewritten in place as YVU420SP's V, U pairs.
  void to_vu_pairs() {
    // Chroma starts right after width x height luma bytes. For an I420 frame of 4 x 2 it starts at
    // byte 8 with n = 2, and U0 U1 V0 V1 becomes V0 U0 V1 U1. The planar case needs the copy
    // because writing pairs in place would overwrite samples not yet read.
    uint8_t *c = buf_.data() + static_cast<size_t>(fmt_.width) * fmt_.height;
    const size_t n = static_cast<size_t>(fmt_.width / 2) * (fmt_.height / 2);  // samples of each chroma plane
    if (fmt_.layout == raw_format::uv_pairs) {
      for (size_t i = 0; i < n; ++i) std::swap(c[2 * i], c[2 * i + 1]);
      return;
    }
    chroma_.assign(c, c + 2 * n);  // U plane, then V plane; sized once, kept from frame to frame
    for (size_t i = 0; i < n; ++i) {
      c[2 * i] = chroma_[n + i];
      c[2 * i + 1] = chroma_[i];
    }
  }
  // May be called repeatedly. Resetting fd_ is what makes next() open the following input.
  void close() {
    if (fd_ >= 0 && own_fd_) ::close(fd_);
    fd_ = -1;
  }
  std::vector<std::string> files_;
  raw_format fmt_;
  zelk_host::chip_memory buf_;
  std::vector<uint8_t> chroma_;
  int fd_ = -1;
  bool own_fd_ = false;  // false for standard input, which stays open
  bool stream_ = false;
  size_t file_ = 0, total_ = 0, index_in_file_ = 0;
};

// A PNG or JPEG picture converted to packed B, G, R in chip memory, rows
// aligned to 16 bytes; one block (the caller's, shared by every picture of
// a run), grown when a larger picture comes.
class picture_frames : public frame_source {
 public:
  picture_frames(std::string file, zelk_host::chip_memory &buf) : file_(std::move(file)), buf_(buf) {}
  bool next(hisi_image &frame, std::string &name) override {
    if (done_) return false;
    // Set before reading, so a picture that fails to load is not tried again.
    done_ = true;
    picture p = read_picture(file_);
    // Rounds the row up to a multiple of 16: a width of 100 needs 300 bytes and gets 304. The
    // decoded picture has no padding, which is why the rows are copied one by one.
    const uint32_t stride = (static_cast<uint32_t>(p.width) * 3 + 15) & ~15u;
    const uint32_t need = stride * static_cast<uint32_t>(p.height);
    // Replacing the block ends the life of the old one, so images made over it earlier must no
    // longer be in use.
    if (buf_.size() < need) buf_ = zelk_host::chip_memory::allocate(need, zelk_host::chip_memory::cached);
    for (int y = 0; y < p.height; ++y)
      std::memcpy(buf_.data() + static_cast<size_t>(y) * stride, p.bgr.data() + static_cast<size_t>(y) * p.width * 3,
                  static_cast<size_t>(p.width) * 3);
    buf_.flush();
    frame = image_over(buf_, IMG_BGR888, p.width, p.height, stride);
    name = file_;
    return true;
  }
  size_t count() const override { return 1; }

 private:
  std::string file_;
  zelk_host::chip_memory &buf_;
  bool done_ = false;
};

// Files of every kind, one after the other.
class file_frames : public frame_source {
 public:
  // Adds up the lengths before anything is delivered, which opens video files an extra time. One
  // input of unknown length makes the whole count unknown.
  explicit file_frames(std::vector<std::string> files) : files_(std::move(files)) {
    for (auto &f : files_) {
      if (kind_of(f) != input_kind::video) {
        ++total_;
        continue;
      }
      if (is_url(f) || f == "-") {  // a stream is opened once, when its turn comes: its length is not known
        unknown_ = true;
        continue;
      }
      const size_t n = video_frame_count(f);  // throws for a file that is no video
      if (n == 0) unknown_ = true;
      total_ += n;
    }
  }
  bool next(hisi_image &frame, std::string &name) override {
    while (true) {
      // Stays with the current source until it runs dry, then releases it before the next is
      // opened, so two inputs are not held open together.
      if (cur_ && cur_->next(frame, name)) return true;
      cur_.reset();
      if (i_ >= files_.size()) return false;
      const std::string &f = files_[i_++];
      switch (kind_of(f)) {
        case input_kind::bmp: cur_ = std::make_unique<bmp_frames>(std::vector<std::string>{f}, &bmp_reader_); break;
        case input_kind::picture: cur_ = std::make_unique<picture_frames>(f, picture_buf_); break;
        case input_kind::video:
          try {
            // A stop request during opening ends the sequence like an ordinary end of input; other
            // errors pass on to the caller.
            cur_ = open_video_frames(f);
          } catch (const stopped_early &) {
            return false;
          }
          // The first nonzero rate found is kept for the run, even if later videos have another.
          if (fps_ == 0) fps_ = cur_->fps();
          break;
      }
    }
  }
  size_t count() const override { return unknown_ ? 0 : total_; }
  double fps() const override { return fps_; }
  double time() const override { return cur_ ? cur_->time() : -1; }

 private:
  std::vector<std::string> files_;
  // Chip memory for the whole run: one block for the pictures, the BMP
  // reader's two blocks for the BMP files (declared before the source that
  // borrows them).
  zelk_host::chip_memory picture_buf_;
  zelk_face_mask::bmp_file bmp_reader_;
  std::unique_ptr<frame_source> cur_;
  size_t i_ = 0, total_ = 0;
  bool unknown_ = false;
  double fps_ = 0;
};

// Passes on every every_-th frame from start_ on, at most limit_ of them (0 for no limit). With
// start 2 and every 3 these are frames 2, 5 and 8. Skipped frames are still read from the source.
class selected_frames : public frame_source {
 public:
  selected_frames(std::unique_ptr<frame_source> src, size_t start, size_t limit, size_t every)
      : src_(std::move(src)), start_(start), limit_(limit), every_(every ? every : 1) {}
  bool next(hisi_image &frame, std::string &name) override {
    // Tested before reading, so a live stream is not waited on for a frame that would be thrown
    // away.
    if (limit_ && given_ >= limit_) return false;
    while (src_->next(frame, name)) {
      const size_t i = index_++;
      if (i >= start_ && (i - start_) % every_ == 0) {
        ++given_;
        return true;
      }
    }
    return false;
  }
  size_t count() const override {
    const size_t n = src_->count();
    if (n == 0) return 0;
    // Rounds up, because the frame at start_ itself counts: 10 frames with start 2 and every 3
    // give (8 + 2) / 3 = 3.
    size_t c = n > start_ ? (n - start_ + every_ - 1) / every_ : 0;
    return limit_ && c > limit_ ? limit_ : c;
  }
  // Thinning lowers the rate: 30 frames per second with every 3 play as 10.
  double fps() const override { return src_->fps() / static_cast<double>(every_); }
  double time() const override { return src_->time(); }

 private:
  std::unique_ptr<frame_source> src_;
  size_t start_, limit_, every_, index_ = 0, given_ = 0;
};

// Hands out image descriptors prepared by the caller. The pixel memory is not owned here and must
// outlive the source, and names must hold at least one entry per frame.
class memory_frames : public frame_source {
 public:
  memory_frames(std::vector<hisi_image> f, std::vector<std::string> n) : frames_(std::move(f)), names_(std::move(n)) {}
  bool next(hisi_image &frame, std::string &name) override {
    if (i_ >= frames_.size()) return false;
    frame = frames_[i_];
    name = names_[i_++];
    return true;
  }
  size_t count() const override { return frames_.size(); }

 private:
  std::vector<hisi_image> frames_;
  std::vector<std::string> names_;
  size_t i_ = 0;
};

}  // namespace

std::unique_ptr<frame_source> open_bmp_frames(const std::vector<std::string> &files) {
  return std::make_unique<bmp_frames>(files);
}

std::unique_ptr<frame_source> open_raw_frames(const std::vector<std::string> &files, const raw_format &fmt) {
  return std::make_unique<raw_frames>(files, fmt);
}

std::unique_ptr<frame_source> open_frames(const std::vector<std::string> &files) {
  return std::make_unique<file_frames>(files);
}

// Time of a frame in seconds. The source's own time wins, then the index divided by the given
// rate, then by the source's rate: index 50 at 25 gives 2.0. The result is -1 when none of these
// is known.
double frame_time(const frame_source &src, size_t index, double fps) {
  const double t = src.time();
  if (t >= 0) return t;
  if (fps <= 0) fps = src.fps();
  return fps > 0 ? static_cast<double>(index) / fps : -1;
}

std::unique_ptr<frame_source> select_frames(std::unique_ptr<frame_source> src, size_t start, size_t limit,
                                            size_t every) {
  // With nothing to select the source is returned unwrapped.
  if (start == 0 && limit == 0 && every <= 1) return src;
  return std::make_unique<selected_frames>(std::move(src), start, limit, every);
}

std::unique_ptr<frame_source> open_memory_frames(std::vector<hisi_image> frames, std::vector<std::string> names) {
  return std::make_unique<memory_frames>(std::move(frames), std::move(names));
}

}  // namespace camera_sim
