#include "frames.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fnmatch.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

#include "hi_mpi_sys.h"
#include "hisi/bmp_file.h"

namespace fs = std::filesystem;

namespace camera_sim {

uint64_t raw_format::frame_bytes() const {
  const uint64_t px = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  switch (type) {
    case IMG_GRAY: return px;
    case IMG_RGB888:
    case IMG_BGR888: return px * 3;
    default: return px * 3 / 2;
  }
}

raw_format parse_raw_format(const std::string &text) {
  raw_format f;
  char type[16] = {0};
  char tail = 0;
  if (std::sscanf(text.c_str(), "%dx%d:%15[a-z0-9]%c", &f.width, &f.height, type, &tail) != 3 || f.width <= 0 ||
      f.height <= 0 || f.width > 8192 || f.height > 8192)
    throw std::invalid_argument("bad raw format '" + text + "' (want WxH:yvu420sp|gray|rgb|bgr)");
  std::string t = type;
  if (t == "yvu420sp") f.type = IMG_YVU420SP;
  else if (t == "gray") f.type = IMG_GRAY;
  else if (t == "rgb") f.type = IMG_RGB888;
  else if (t == "bgr") f.type = IMG_BGR888;
  else throw std::invalid_argument("unknown raw frame type '" + t + "'");
  if (f.type == IMG_YVU420SP && (f.width % 2 || f.height % 2))
    throw std::invalid_argument("a YVU420SP frame needs an even width and height");
  return f;
}

std::vector<std::string> expand_inputs(const std::vector<std::string> &args, bool raw) {
  std::vector<std::string> out;
  for (const std::string &a : args) {
    if (!a.empty() && a[0] == '@') {
      std::ifstream list(a.substr(1));
      if (!list) throw std::runtime_error("cannot open list file '" + a.substr(1) + "'");
      std::string line;
      while (std::getline(list, line))
        if (!line.empty() && line[0] != '#') out.push_back(line);
    } else if (a.find_first_of("*?[") != std::string::npos) {
      fs::path p(a);
      fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
      std::vector<std::string> hits;
      std::error_code ec;
      for (auto &e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file() && fnmatch(p.filename().c_str(), e.path().filename().c_str(), 0) == 0)
          hits.push_back(e.path().string());
      if (hits.empty()) throw std::runtime_error("no file matches '" + a + "'");
      std::sort(hits.begin(), hits.end());
      out.insert(out.end(), hits.begin(), hits.end());
    } else if (fs::is_directory(a)) {
      std::vector<std::string> hits;
      for (auto &e : fs::directory_iterator(a)) {
        std::string ext = e.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (e.is_regular_file() && (raw || ext == ".bmp")) hits.push_back(e.path().string());
      }
      std::sort(hits.begin(), hits.end());
      if (hits.empty()) throw std::runtime_error("no frames in directory '" + a + "'");
      out.insert(out.end(), hits.begin(), hits.end());
    } else {
      out.push_back(a);
    }
  }
  for (auto &f : out)
    if (!fs::is_regular_file(f)) throw std::runtime_error("missing input file '" + f + "'");
  return out;
}

chip_buffer::chip_buffer(uint32_t size) : size_(size) {
  void *v = nullptr;
  if (HI_MPI_SYS_MmzAlloc_Cached(&phys_, &v, nullptr, nullptr, size) != 0)
    throw std::runtime_error("cannot allocate " + std::to_string(size) + " bytes of chip memory");
  virt_ = static_cast<uint8_t *>(v);
}

chip_buffer::~chip_buffer() { HI_MPI_SYS_MmzFree(phys_, virt_); }

void chip_buffer::flush() const { HI_MPI_SYS_MmzFlushCache(phys_, virt_, size_); }

hisi_image image_over(const chip_buffer &b, hisi_image_type type, int width, int height, uint32_t stride) {
  hisi_image im;
  std::memset(&im, 0, sizeof im);
  im.type = type;
  im.width = width;
  im.height = height;
  im.phys[0] = b.phys();
  im.virt[0] = b.data();
  im.stride[0] = stride;
  if (type == IMG_YVU420SP) {
    im.phys[1] = b.phys() + static_cast<uint32_t>(height) * stride;
    im.virt[1] = b.data() + static_cast<size_t>(height) * stride;
    im.stride[1] = stride;
  } else if (type == IMG_RGB888 || type == IMG_BGR888) {
    for (int k = 1; k < 3; ++k) {
      im.phys[k] = b.phys() + static_cast<uint32_t>(k);
      im.virt[k] = b.data() + k;
      im.stride[k] = stride;
    }
  }
  return im;
}

namespace {

class bmp_frames : public frame_source {
 public:
  explicit bmp_frames(std::vector<std::string> files) : files_(std::move(files)) {}
  bool next(hisi_image &frame, std::string &name) override {
    if (i_ >= files_.size()) return false;
    name = files_[i_++];
    std::memset(&frame, 0, sizeof frame);
    if (reader_.read_bmp(name.c_str(), &frame) != 0)
      throw std::runtime_error("cannot read BMP frame '" + name + "' (8-bit or 24-bit, at most 1920 x 1080)");
    return true;
  }
  size_t count() const override { return files_.size(); }

 private:
  std::vector<std::string> files_;
  size_t i_ = 0;
  zelk_face_mask::bmp_file reader_;  // the larger reader: frames up to 1920 x 1080 in colour
};

class raw_frames : public frame_source {
 public:
  raw_frames(std::vector<std::string> files, const raw_format &f)
      : files_(std::move(files)), fmt_(f), buf_(static_cast<uint32_t>(f.frame_bytes())) {
    for (auto &name : files_) {
      uint64_t size = fs::file_size(name);
      if (size == 0 || size % f.frame_bytes() != 0)
        throw std::runtime_error("'" + name + "' holds " + std::to_string(size) + " bytes, not a whole number of " +
                                 std::to_string(f.frame_bytes()) + "-byte frames");
      total_ += size / f.frame_bytes();
    }
  }
  bool next(hisi_image &frame, std::string &name) override {
    while (true) {
      if (!in_.is_open() || in_.peek() == EOF) {
        if (in_.is_open()) in_.close();
        if (file_ >= files_.size()) return false;
        in_.open(files_[file_], std::ios::binary);
        index_in_file_ = 0;
        ++file_;
        if (!in_) throw std::runtime_error("cannot open '" + files_[file_ - 1] + "'");
      }
      in_.read(reinterpret_cast<char *>(buf_.data()), static_cast<std::streamsize>(fmt_.frame_bytes()));
      if (static_cast<uint64_t>(in_.gcount()) != fmt_.frame_bytes())
        throw std::runtime_error("short read in '" + files_[file_ - 1] + "'");
      buf_.flush();
      const uint32_t bpp = fmt_.type == IMG_RGB888 || fmt_.type == IMG_BGR888 ? 3 : 1;
      frame = image_over(buf_, fmt_.type, fmt_.width, fmt_.height, static_cast<uint32_t>(fmt_.width) * bpp);
      name = files_[file_ - 1] + "#" + std::to_string(index_in_file_++);
      return true;
    }
  }
  size_t count() const override { return total_; }

 private:
  std::vector<std::string> files_;
  raw_format fmt_;
  chip_buffer buf_;
  std::ifstream in_;
  size_t file_ = 0, total_ = 0, index_in_file_ = 0;
};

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

std::unique_ptr<frame_source> open_memory_frames(std::vector<hisi_image> frames, std::vector<std::string> names) {
  return std::make_unique<memory_frames>(std::move(frames), std::move(names));
}

}  // namespace camera_sim
