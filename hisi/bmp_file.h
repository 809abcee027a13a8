// BMP picture files straight into and out of chip memory.
//
// The reader loads an uncompressed 8-bit (gray) or 24-bit (B, G, R) file into
// chip memory and describes it as a hisi_image the engines can take: IMG_GRAY
// for 8-bit files, IMG_YVU420SP (BT.709 studio range) for 24-bit files.
// An 8-bit file's palette holds as many entries as its header counts (0: 256);
// it is read but not applied: each index is taken as its gray level. Rows are
// read from the file header's pixel-data offset; information headers of 40
// bytes and more (108, 124) are read, shorter ones refused, as are top-down
// files (negative height). The writer stores IMG_YVU420SP images as 24-bit
// B, G, R, any packed image as its bytes, or plane 0 as 8-bit gray with a
// gray-ramp palette.
//
// The object keeps two chip-memory blocks of a fixed size, allocated on first
// use and reused by every later call; the image a read returns points into
// them and stays valid until the next read or the object's destruction. A
// write of an IMG_YVU420SP image reuses the raw-row block too. No locking:
// one object serves one thread.
#ifndef HISI_BMP_FILE_H
#define HISI_BMP_FILE_H

#include <stdint.h>

#include "hisi/build_setting.h"
#include "hisi/hisi_mmz_mem.h"
#include "hisi_image.h"

namespace ZELK_NS {

class bmp_file {
 public:
  // Size of each of the two blocks: enough for the largest picture the
  // library handles (the face-mask library's hold a 1920 x 1080 colour file).
  static const uint32_t kBufferSize = k_face_mask_build ? 1920u * 1080u * 3u : 2u * 1024u * 1024u;
  // Largest picture the reader accepts.
  static const uint32_t kMaxWidth = 1920u;
  static const uint32_t kMaxHeight = 1080u;

  bmp_file() : bmp_alloced_(false), yuv_alloced_(false) {}
  ~bmp_file();
  bmp_file(const bmp_file &) = delete;
  bmp_file &operator=(const bmp_file &) = delete;

  // Reads the file at `path` into chip memory and fills `*image`. 0 on
  // success; 1 on any failure (a line says which), `*image` then unchanged.
  int read_bmp(const char *path, hisi_image *image);
  // Writes `*image` to `path` at `bits` per pixel (8 or 24). 0 or 1.
  int write_bmp(const char *path, const hisi_image *image, int bits);

  // Row size of a file: the packed row padded to a multiple of 4 bytes.
  static uint32_t row_size(uint32_t width, uint32_t bits) { return (width * bits / 8u + 3u) & ~3u; }

  // One pixel of the colour conversions (BT.709, studio range).
  static uint8_t luma(uint8_t r, uint8_t g, uint8_t b);
  static uint8_t chroma_v(uint8_t r, uint8_t g, uint8_t b);
  static uint8_t chroma_u(uint8_t r, uint8_t g, uint8_t b);
  // Y, U, V to B, G, R; `bgr` receives three bytes.
  static void yuv_to_bgr(uint8_t y, uint8_t u, uint8_t v, uint8_t *bgr);

 private:
  hisi_mmz_mem bmp_buffer_;  // the reader's raw rows; the writer's converted rows
  hisi_mmz_mem yuv_buffer_;  // the reader's YVU output
  bool bmp_alloced_;
  bool yuv_alloced_;
};

}  // namespace ZELK_NS

#endif
