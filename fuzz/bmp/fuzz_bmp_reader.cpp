// Feeds arbitrary bytes to the BMP reader as a file. Whatever the reader
// accepts must describe memory it owns: every pixel of every plane is read
// back through the record, so a record that overstates its planes trips the
// address sanitizer.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "hisi/bmp_file.h"

namespace {

std::string g_path;

void remove_file() { unlink(g_path.c_str()); }

const std::string &input_path() {
  if (g_path.empty()) {
    char tmpl[] = "/tmp/fuzz_bmp_reader_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    close(fd);
    g_path = tmpl;
    atexit(remove_file);
  }
  return g_path;
}

volatile uint32_t g_sink;

void touch_plane(const uint8_t *p, uint32_t stride, uint32_t width, uint32_t rows) {
  uint32_t sum = 0;
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < width; ++x) sum += p[y * stride + x];
  g_sink = sum;
}

}  // namespace

// The reader's failure lines would only slow the run down.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static zelk_fp_detect::bmp_file bmp;  // keeps its blocks, as a caller would
  const std::string &path = input_path();
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size != 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);

  hisi_image img;
  if (bmp.read_bmp(path.c_str(), &img) != 0) return 0;
  if (img.width < 0 || img.height < 0) abort();
  const uint32_t w = static_cast<uint32_t>(img.width), h = static_cast<uint32_t>(img.height);
  if (img.type == IMG_GRAY) {
    if (img.stride[0] < w) abort();
    touch_plane(img.virt[0], img.stride[0], w, h);
  } else if (img.type == IMG_YVU420SP) {
    if (img.stride[0] != w || img.stride[1] != w) abort();
    touch_plane(img.virt[0], w, w, h);
    touch_plane(img.virt[1], w, w, (h + 1) / 2);
  } else {
    abort();
  }
  return 0;
}
