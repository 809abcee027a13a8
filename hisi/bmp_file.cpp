#include "hisi/bmp_file.h"

#include <stdio.h>
#include <string.h>

namespace ZELK_NS {

namespace {

const uint32_t kFileHeaderSize = 14;
const uint32_t kInfoHeaderSize = 40;
const uint32_t kHeadersSize = kFileHeaderSize + kInfoHeaderSize;  // 54
const uint32_t kPaletteEntries = 256;
const uint32_t kPaletteSize = kPaletteEntries * 4;
// A 272-row picture is read as its bottom 270 rows.
const uint32_t kCroppedHeightFrom = 272;
const uint32_t kCroppedHeightTo = 270;

uint32_t get_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t get_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put_u32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void put_u16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Adds 0.5, truncates towards zero and clamps to a byte.
uint8_t to_byte(float v) {
  const int i = static_cast<int>(v + 0.5f);
  if (i < 0) return 0;
  if (i > 255) return 255;
  return static_cast<uint8_t>(i);
}

// Packed B, G, R rows (`src_stride` apart, top row first) to a luma plane of
// width x height bytes followed by the chroma plane, both with stride width.
// Chroma rows come from the even rows: V from even columns, U from odd ones.
void bgr_to_yvu420sp(const uint8_t *src, uint32_t src_stride, uint32_t width, uint32_t height, uint8_t *dst) {
  uint8_t *chroma = dst + width * height;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t *row = src + y * src_stride;
    uint8_t *luma_row = dst + y * width;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t *p = row + 3 * x;
      luma_row[x] = bmp_file::luma(p[2], p[1], p[0]);
    }
    if ((y & 1u) != 0) continue;
    uint8_t *chroma_row = chroma + (y / 2) * width;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t *p = row + 3 * x;
      chroma_row[x] = (x & 1u) == 0 ? bmp_file::chroma_v(p[2], p[1], p[0]) : bmp_file::chroma_u(p[2], p[1], p[0]);
    }
  }
}

// Luma plane (`stride` apart) with the chroma plane right after its height
// rows, to B, G, R rows `dst_stride` apart. Each 2 x 2 block shares the V, U
// pair of its chroma row; the last column of an odd width has no U of its own
// and takes the neutral 128 instead of the byte past the row.
void yvu420sp_to_bgr(const uint8_t *luma_plane, uint32_t stride, uint32_t width, uint32_t height, uint8_t *dst,
                     uint32_t dst_stride) {
  const uint8_t *chroma = luma_plane + height * stride;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t *luma_row = luma_plane + y * stride;
    const uint8_t *chroma_row = chroma + (y / 2) * stride;
    uint8_t *out = dst + y * dst_stride;
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t pair = x & ~1u;
      const uint8_t v = chroma_row[pair];
      const uint8_t u = pair + 1 < width ? chroma_row[pair + 1] : 128;
      bmp_file::yuv_to_bgr(luma_row[x], u, v, out + 3 * x);
    }
  }
}

}  // namespace

const uint32_t bmp_file::kBufferSize;
const uint32_t bmp_file::kMaxWidth;
const uint32_t bmp_file::kMaxHeight;

uint8_t bmp_file::luma(uint8_t r, uint8_t g, uint8_t b) {
  return to_byte(0.183f * r + 0.614f * g + 0.062f * b + 16.0f);
}

uint8_t bmp_file::chroma_v(uint8_t r, uint8_t g, uint8_t b) {
  return to_byte(0.439f * r - 0.399f * g - 0.040f * b + 128.0f);
}

uint8_t bmp_file::chroma_u(uint8_t r, uint8_t g, uint8_t b) {
  return to_byte(-0.101f * r - 0.339f * g + 0.439f * b + 128.0f);
}

void bmp_file::yuv_to_bgr(uint8_t y, uint8_t u, uint8_t v, uint8_t *bgr) {
  const float yy = static_cast<float>(y) - 16.0f;
  const float uu = static_cast<float>(u) - 128.0f;
  const float vv = static_cast<float>(v) - 128.0f;
  const float r = 1.164f * yy + 1.792f * vv;
  const float g = 1.164f * yy - 0.213f * uu - 0.534f * vv;
  const float b = 1.164f * yy + 2.114f * uu;
  bgr[0] = to_byte(b);
  bgr[1] = to_byte(g);
  bgr[2] = to_byte(r);
}

bmp_file::~bmp_file() {
  yuv_buffer_.release();
  bmp_buffer_.release();
}

int bmp_file::read_bmp(const char *path, hisi_image *image) {
  if (!bmp_alloced_) {
    if (bmp_buffer_.alloc_mmz(kBufferSize, true) != 0) {
      printf("new bmp_buffer failed\n");
      return 1;
    }
    bmp_alloced_ = true;
  }
  FILE *fp = fopen(path, "rb");
  if (fp == nullptr) {
    printf("open file failed: %s\n", path);
    return 1;
  }

  uint8_t header[kHeadersSize];
  if (fread(header, 1, sizeof(header), fp) != sizeof(header)) {
    fclose(fp);
    printf("read bmp header failed: %s\n", path);
    return 1;
  }
  const uint8_t *info = header + kFileHeaderSize;
  const uint32_t info_size = get_u32(info + 0);
  const int32_t width = static_cast<int32_t>(get_u32(info + 4));
  const int32_t height = static_cast<int32_t>(get_u32(info + 8));
  const uint16_t bits = get_u16(info + 14);
  const uint32_t compression = get_u32(info + 16);

  // Only uncompressed 8-bit and 24-bit rows are understood; any other layout
  // would be read with the wrong row size.
  if ((bits != 8 && bits != 24) || compression != 0) {
    fclose(fp);
    printf("unsupported bmp format: bits = %d, compression = %u, name = %s\n", bits, compression, path);
    return 1;
  }
  // The 12-byte header of the oldest files lays its fields out differently;
  // read as a 40-byte one it would give wrong sizes and colours. (D-069)
  if (info_size < kInfoHeaderSize) {
    fclose(fp);
    printf("unsupported bmp header: size = %u, name = %s\n", info_size, path);
    return 1;
  }

  const uint32_t pixel_offset = get_u32(header + 10);
  const uint64_t palette_start = static_cast<uint64_t>(kFileHeaderSize) + info_size;
  uint64_t position = palette_start;
  // 8 bits: the palette is read (its size decides where the rows start) but
  // not applied: each index is taken as the gray level itself. (D-067, D-068)
  if (bits == 8) {
    // The header's colour count (0: all 256). No index reaches an entry past
    // 256, and entries that would overlap the rows are not palette entries.
    uint32_t entries = get_u32(info + 32);
    if (entries == 0 || entries > kPaletteEntries) entries = kPaletteEntries;
    if (pixel_offset > palette_start && (pixel_offset - palette_start) / 4 < entries)
      entries = static_cast<uint32_t>((pixel_offset - palette_start) / 4);
    uint8_t palette[kPaletteEntries * 4];
    if (palette_start > 0x7FFFFFFFu ||
        (info_size != kInfoHeaderSize && fseek(fp, static_cast<long>(palette_start), SEEK_SET) != 0) ||
        fread(palette, 4, entries, fp) != entries) {
      fclose(fp);
      printf("read bmp header failed: %s\n", path);
      return 1;
    }
    position += 4u * entries;
  }

  // Where the rows start: the file header's offset when it lies past the
  // headers and the palette, otherwise straight after them.
  const uint64_t rows_at = pixel_offset > position ? pixel_offset : position;
  if (rows_at > 0x7FFFFFFFu || fseek(fp, static_cast<long>(rows_at), SEEK_SET) != 0) {
    fclose(fp);
    printf("read bmp header failed: %s\n", path);
    return 1;
  }

  uint8_t *const buf = bmp_buffer_.data();
  // A negative height marks rows stored top row first, which the reader
  // does not take; said so, rather than as a size of some 4 billion rows.
  if (height < 0) {
    printf("top-down bmp (rows stored top row first, height = %d) is not supported, name = %s\n", height, path);
    fclose(fp);
    return 1;
  }
  if (width < 0) {
    printf("bmp width is negative: w = %d, name = %s\n", width, path);
    fclose(fp);
    return 1;
  }
  const uint32_t uwidth = static_cast<uint32_t>(width);
  const uint32_t uheight = static_cast<uint32_t>(height);
  if (uwidth > kMaxWidth || uheight > kMaxHeight) {
    printf("img too large: w = %d, h = %d\n", width, height);
    fclose(fp);
    return 1;
  }
  const uint32_t step = row_size(uwidth, bits);
  if (step * uheight > kBufferSize) {
    printf("image is too large: %ld, name = %s\n", static_cast<long>(step * uheight), path);
    fclose(fp);
    return 1;
  }

  const uint32_t rows = uheight == kCroppedHeightFrom ? kCroppedHeightTo : uheight;
  for (uint32_t i = 0; i < rows; ++i) {
    if (fread(buf + (rows - 1 - i) * step, 1, step, fp) != step) {
      fclose(fp);
      printf("read bmp data failed, width = %ld, widthstep = %d\n", static_cast<long>(width), static_cast<int>(step));
      return 1;
    }
  }
  fclose(fp);
  // A failed flush would leave the engines reading an earlier picture's
  // rows (or dirty lines over a later one): the read fails, the record stays. (D-071)
  if (bmp_buffer_.flush_mmz(rows * step) != 0) return 1;

  hisi_image out;
  memset(&out, 0, sizeof(out));
  out.width = static_cast<int32_t>(uwidth);
  out.height = static_cast<int32_t>(rows);
  out.reserved = -1;
  if (bits == 8) {
    out.type = IMG_GRAY;
    out.phys[0] = static_cast<uint32_t>(bmp_buffer_.phys());
    out.virt[0] = buf;
    out.stride[0] = step;
    *image = out;
    return 0;
  }

  if (!yuv_alloced_) {
    if (yuv_buffer_.alloc_mmz(kBufferSize, true) != 0) {
      printf("new bmp_buffer failed\n");
      return 1;
    }
    yuv_alloced_ = true;
  }
  uint8_t *const yuv = yuv_buffer_.data();
  bgr_to_yvu420sp(buf, step, uwidth, rows, yuv);
  // An odd height has one chroma row more than half the luma rows; the
  // flush covers it whole. (D-070)
  const uint32_t luma_size = uwidth * rows;
  if (yuv_buffer_.flush_mmz(luma_size + uwidth * ((rows + 1) / 2)) != 0) return 1;
  out.type = IMG_YVU420SP;
  out.phys[0] = static_cast<uint32_t>(yuv_buffer_.phys());
  out.phys[1] = static_cast<uint32_t>(yuv_buffer_.phys() + luma_size);
  out.virt[0] = yuv;
  out.virt[1] = yuv + luma_size;
  out.stride[0] = uwidth;
  out.stride[1] = uwidth;
  *image = out;
  return 0;
}

int bmp_file::write_bmp(const char *path, const hisi_image *image, int bits) {
  if (bits != 8 && bits != 24) {
    printf("unsupported bmp depth: %d\n", bits);
    return 1;
  }
  if (image->width < 0 || image->height < 0) {
    printf("img too large: w = %d, h = %d\n", image->width, image->height);
    return 1;
  }
  const uint32_t width = static_cast<uint32_t>(image->width);
  const uint32_t height = static_cast<uint32_t>(image->height);
  const uint32_t step = row_size(width, static_cast<uint32_t>(bits));
  const uint32_t pixel_bytes = width * static_cast<uint32_t>(bits) / 8u;
  const uint32_t palette = bits == 8 ? kPaletteSize : 0;

  const uint8_t *src = image->virt[0];
  uint32_t src_stride = image->stride[0];
  if (bits != 8 && image->type == IMG_YVU420SP) {
    if (!bmp_alloced_) {
      if (bmp_buffer_.alloc_mmz(kBufferSize, false) != 0) {
        printf("new bmp_buffer failed\n");
        return 1;
      }
      bmp_alloced_ = true;
    }
    if (static_cast<uint64_t>(step) * height > kBufferSize) {
      printf("image is too large: %ld, name = %s\n", static_cast<long>(step * height), path);
      return 1;
    }
    yvu420sp_to_bgr(image->virt[0], image->stride[0], width, height, bmp_buffer_.data(), step);
    src = bmp_buffer_.data();
    src_stride = step;
  } else if (height > 0 && src_stride < pixel_bytes) {
    // Rows this short cannot hold the pixels; reading them would run past
    // the end of the picture.
    printf("image stride too small: stride = %u, need = %u\n", src_stride, pixel_bytes);
    return 1;
  }

  FILE *fp = fopen(path, "wb");
  if (fp == nullptr) return 1;

  uint8_t header[kHeadersSize + kPaletteSize];
  memset(header, 0, sizeof(header));
  const uint32_t image_size = step * height;
  put_u16(header + 0, 0x4D42);
  put_u32(header + 2, image_size + palette + kHeadersSize);
  put_u32(header + 10, kHeadersSize + palette);
  uint8_t *info = header + kFileHeaderSize;
  put_u32(info + 0, kInfoHeaderSize);
  put_u32(info + 4, width);
  put_u32(info + 8, height);
  put_u16(info + 12, 1);
  put_u16(info + 14, static_cast<uint16_t>(bits));
  put_u32(info + 20, image_size);
  for (uint32_t i = 0; i < palette / 4; ++i) {
    uint8_t *entry = header + kHeadersSize + 4 * i;
    entry[0] = entry[1] = entry[2] = static_cast<uint8_t>(i);
  }

  bool ok = fwrite(header, 1, kHeadersSize + palette, fp) == kHeadersSize + palette;
  // Each row is written from its pixel bytes only, followed by zero padding,
  // so a source whose stride is shorter than the padded row is not read past.
  static const uint8_t zeros[4] = {0, 0, 0, 0};
  const uint32_t pad = step - pixel_bytes;
  for (uint32_t i = 0; ok && i < height; ++i) {
    const uint8_t *line = src + (height - 1 - i) * src_stride;
    ok = fwrite(line, 1, pixel_bytes, fp) == pixel_bytes && fwrite(zeros, 1, pad, fp) == pad;
  }
  // A full disk may only show when the buffered bytes are flushed.
  if (fclose(fp) != 0) ok = false;
  if (!ok) {
    printf("write bmp data failed, width = %d, widthstep = %d\n", image->width, static_cast<int>(step));
    return 1;
  }
  return 0;
}

}  // namespace ZELK_NS
