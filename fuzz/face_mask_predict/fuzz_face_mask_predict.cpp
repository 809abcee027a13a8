// Feeds arbitrary picture and face records to ZELK_FaceMask_Predict on a
// loaded classifier. The input bytes give the picture's type, sides and
// strides, where it lives (CPU or chip memory), the face count, the result
// capacity, the 64-byte face records and the pixels. The planes the record
// describes are allocated to exactly their stated extent (stride x rows), so
// any read beyond what the record itself claims trips the address
// sanitizer; results past the capacity must stay untouched and every result
// written must be a class 0, 1 or 2.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chip_memory.h"
#include "fp_detect/detect/model_file.h"
#include "hi_mpi_sys.h"
#include "zelk_face_mask.h"
#include "zelk_nnie_builder.h"

namespace {

int g_handle = -1;
std::string g_dir;

// Input 1 x 32 x 32 grey; output (mean of the lower half, mean of the upper
// half), so the class depends on the prepared pixels.
std::vector<uint8_t> classifier() {
  zelk_nnie::builder b;
  const zelk_nnie::tensor in = b.input("data", 1, 32, 32);
  const zelk_nnie::tensor halves = b.avg_pool(in, 16, 16);
  const int32_t h = zelk_nnie::q12(0.5);
  const zelk_nnie::tensor pair = b.conv(halves, 2, 2, 1, 0, {0, 0, h, h, h, h, 0, 0}, {0, 0});
  b.output(b.reshape(pair, 1, 1, 2), "prob");
  return b.image();
}

void finish() {
  ZELK_FaceMask_Stop(g_handle);
  ZELK_FaceMask_UnInit();
  unlink((g_dir + "/face_mask.bin").c_str());
  rmdir(g_dir.c_str());
}

// Reads the input front to back; past its end every byte is 0.
struct reader {
  const uint8_t *p;
  size_t left;
  uint8_t u8() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  int16_t s16() { return static_cast<int16_t>(u8() | (u8() << 8)); }
};

// A plane of `bytes` bytes in CPU memory (exact size) or in chip memory.
struct plane {
  std::vector<uint8_t> cpu;
  zelk_host::chip_memory chip;
  uint8_t *data = nullptr;
  bool make(size_t bytes, bool in_chip) {
    if (bytes == 0) return false;
    if (in_chip) {
      chip = zelk_host::chip_memory(static_cast<uint32_t>(bytes));
      if (chip.empty()) return false;
      data = chip.data();
    } else {
      cpu.assign(bytes, 0);
      data = cpu.data();
    }
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  char tmpl[] = "/tmp/fuzz_face_mask_predict_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_dir = tmpl;
  const std::vector<uint8_t> net = classifier();
  std::vector<uint8_t> file(ZELK_NS::MODEL_HEADER_SIZE);
  ZELK_NS::model_make_header(static_cast<uint32_t>(net.size()), "face_mask", file.data());
  file.insert(file.end(), net.begin(), net.end());
  FILE *f = fopen((g_dir + "/face_mask.bin").c_str(), "wb");
  if (f == nullptr || fwrite(file.data(), 1, file.size(), f) != file.size()) abort();
  fclose(f);
  if (ZELK_FaceMask_Init(g_dir.c_str()) != 0 || ZELK_FaceMask_Start(&g_handle) != 0) abort();
  atexit(finish);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader in{data, size};
  const uint8_t kind = in.u8();
  hisi_image pic;
  memset(&pic, 0, sizeof(pic));
  pic.type = kind % 5u;  // 0 .. 3 and one type no picture has
  if (pic.type == 4) pic.type = 9;
  const bool in_chip = (kind & 0x80) != 0;
  pic.width = in.s16() % 700;
  pic.height = in.s16() % 500;
  const int8_t stride_delta0 = static_cast<int8_t>(in.u8()), stride_delta1 = static_cast<int8_t>(in.u8());
  int face_count = static_cast<int8_t>(in.u8()) % 9;
  int capacity = face_count + static_cast<int8_t>(in.u8()) % 3;

  const bool packed = pic.type == IMG_RGB888 || pic.type == IMG_BGR888;
  const int64_t row = pic.width > 0 ? static_cast<int64_t>(pic.width) * (packed ? 3 : 1) : 0;
  const int64_t s0 = row + stride_delta0 < 0 ? 0 : row + stride_delta0;
  const int64_t s1 = row + stride_delta1 < 0 ? 0 : row + stride_delta1;
  const int64_t rows = pic.height > 0 ? pic.height : 0;
  plane p0, p1;
  if (!p0.make(static_cast<size_t>(s0 * rows), in_chip)) return 0;
  pic.stride[0] = static_cast<uint32_t>(s0);
  pic.virt[0] = p0.data;
  pic.phys[0] = p0.chip.phys32();
  if (packed) {
    pic.virt[1] = p0.data + 1;
    pic.virt[2] = p0.data + 2;
    pic.stride[1] = pic.stride[2] = pic.stride[0];
    if (in_chip) pic.phys[1] = pic.phys[0] + 1, pic.phys[2] = pic.phys[0] + 2;
  } else if (pic.type == IMG_YVU420SP) {
    if (!p1.make(static_cast<size_t>(s1 * ((rows + 1) / 2)), in_chip)) return 0;
    pic.stride[1] = static_cast<uint32_t>(s1);
    pic.virt[1] = p1.data;
    pic.phys[1] = p1.chip.phys32();
  }

  std::vector<mask_face> faces(face_count > 0 ? face_count : 1);
  for (mask_face &f : faces) {
    uint8_t *b = reinterpret_cast<uint8_t *>(&f);
    for (size_t i = 0; i < sizeof(f); ++i) b[i] = in.u8();
  }
  // The pixels: the rest of the input, repeated.
  const size_t n0 = static_cast<size_t>(s0 * rows);
  const size_t rest = in.left;
  for (size_t i = 0; i < n0; ++i) p0.data[i] = rest != 0 ? in.p[i % rest] : static_cast<uint8_t>(i);
  if (in_chip) p0.chip.flush();  // all n0 bytes

  std::vector<int> results(static_cast<size_t>(capacity > 0 ? capacity : 0) + 4, -7);
  const int ret = ZELK_FaceMask_Predict(g_handle, &pic, faces.data(), face_count, results.data(), capacity);
  if (ret == 0) {
    if (face_count <= 0 || capacity < face_count) abort();  // such calls are refused
    for (int i = 0; i < face_count; ++i)
      if (results[i] < 0 || results[i] > 2) abort();
  }
  for (size_t i = static_cast<size_t>(face_count > 0 ? face_count : 0); i < results.size(); ++i)
    if (results[i] != -7) abort();
  return 0;
}
