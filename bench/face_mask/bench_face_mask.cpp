// ZELK_FaceMask_Predict for 64 faces of about 100 x 120 pixels in a
// 1920 x 1080 picture in chip memory, and its parts: the preprocessing of
// the 64 faces alone and the network run alone (simulated engine).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "face_mask/globalObj.h"
#include "fp_detect/detect/model_file.h"
#include "chip_memory.h"
#include "hi_mpi_sys.h"
#include "hisi/hisi_nnie.h"
#include "zelk_face_mask.h"
#include "zelk_nnie_builder.h"

namespace {

using zelk_nnie::q12;

// Measures a mask check on a batch of 64 synthetic faces, whole and in its two parts, in faces per
// second. Each benchmark call builds its own Setup, which writes a small generated network to a
// temporary model file, starts the library on it and fills one picture and a face list; the
// destructor undoes this. The partial benchmarks go past the public interface to the channel
// object, whose input blob the preprocessing writes and the network run reads.
const int32_t kW = 1920, kH = 1080, kFaces = 64;

// 64 x 64 grey input, one 3 x 3 convolution of 8 channels at stride 2, then
// the lower and upper half means of their sum.
std::vector<uint8_t> network() {
  zelk_nnie::builder b;
  const zelk_nnie::tensor in = b.input("data", 1, 64, 64);
  // Nine taps of 1/72 make each channel about one eighth of the 3 x 3 mean, so the eight channels
  // add up to that mean.
  std::vector<int32_t> w(8 * 9, q12(1.0 / 72)), bias(8, 0);
  const zelk_nnie::tensor c = b.relu(b.conv(in, 8, 3, 2, 1, w, bias));  // 8 x 32 x 32
  const zelk_nnie::tensor q = b.avg_pool(c, 16, 16);                      // 8 x 2 x 2
  std::vector<int32_t> w2(2 * 8 * 4, 0);
  // Taps 2 and 3 are the bottom row of the 2 x 2 grid, so output 0 sees the lower half and output
  // 1 the upper. Each output has 16 taps of 0.0625, which sum to 1.
  for (int i = 0; i < 8; ++i) {
    w2[(0 * 8 + i) * 4 + 2] = w2[(0 * 8 + i) * 4 + 3] = q12(0.0625);
    w2[(1 * 8 + i) * 4 + 0] = w2[(1 * 8 + i) * 4 + 1] = q12(0.0625);
  }
  const zelk_nnie::tensor pair = b.conv(q, 2, 2, 1, 0, w2, {0, 0});
  b.output(b.reshape(pair, 1, 1, 2), "prob");
  return b.image();
}

// Both values are narrowed to 16 bits, so they must stay below 32768; the largest here is the
// width, 1920.
fp_ratio ratio(int32_t n, int32_t d) {
  fp_ratio r;
  r.numerator = static_cast<int16_t>(n);
  r.denominator = static_cast<int16_t>(d);
  return r;
}

struct Setup {
  Setup(uint32_t type) {
    char tmpl[] = "/tmp/zelk_fm_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    const std::vector<uint8_t> net = network();
    std::vector<uint8_t> file(ZELK_NS::MODEL_HEADER_SIZE);
    ZELK_NS::model_make_header(static_cast<uint32_t>(net.size()), "face_mask", file.data());
    file.insert(file.end(), net.begin(), net.end());
    path = dir + "/face_mask.bin";
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
    ok = ZELK_FaceMask_Init(dir.c_str()) == 0 && ZELK_FaceMask_Start(&handle) == 0;

    const bool packed = type == IMG_RGB888 || type == IMG_BGR888;
    const uint32_t stride = packed ? 3u * kW : static_cast<uint32_t>(kW);
    size = stride * kH;
    if (ok) block = zelk_host::chip_memory(size, zelk_host::chip_memory::cached);
    ok = ok && !block.empty();
    memset(&pic, 0, sizeof(pic));
    pic.type = type;
    pic.width = kW;
    pic.height = kH;
    pic.phys[0] = block.phys32();
    pic.virt[0] = block.data();
    pic.stride[0] = stride;
    if (!ok) return;
    for (uint32_t i = 0; i < size; ++i) pic.virt[0][i] = static_cast<uint8_t>(i * 31 + (i >> 11));
    block.flush();

    // 8 x 8 faces of 100 x 120 pixels, 220 x 130 apart.
    const int32_t lm[5][2] = {{30, 40}, {70, 40}, {50, 65}, {35, 90}, {65, 90}};
    for (int k = 0; k < kFaces; ++k) {
      mask_face f;
      memset(&f, 0, sizeof(f));
      const int32_t x = 40 + (k % 8) * 230, y = 20 + (k / 8) * 132;
      f.rect.x = ratio(x, kW);
      f.rect.y = ratio(y, kH);
      f.rect.w = ratio(100, kW);
      f.rect.h = ratio(120, kH);
      for (int j = 0; j < 5; ++j) {
        f.landmarks[j].x = ratio(lm[j][0], kW);
        f.landmarks[j].y = ratio(lm[j][1], kH);
      }
      faces.push_back(f);
    }
  }
  ~Setup() {
    block.reset();
    ZELK_FaceMask_Stop(handle);
    ZELK_FaceMask_UnInit();
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  ZELK_NS::FaceMask &object() { return *ZELK_NS::globalObj::instance().manager.channels[handle]; }

  std::string dir, path;
  bool ok = false;
  int handle = -1;
  uint32_t size = 0;
  zelk_host::chip_memory block;
  hisi_image pic;
  std::vector<mask_face> faces;
};

void BM_Predict64(benchmark::State &state) {
  Setup s(static_cast<uint32_t>(state.range(0)));
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<int> results(kFaces);
  for (auto _ : state) {
    if (ZELK_FaceMask_Predict(s.handle, &s.pic, s.faces.data(), kFaces, results.data(), kFaces) != 0) {
      state.SkipWithError("predict failed");
      // SkipWithError does not leave a range-based loop by itself.
      break;
    }
    benchmark::DoNotOptimize(results.data());
  }
  state.SetItemsProcessed(state.iterations() * kFaces);
}

// The preprocessing of the 64 faces into their slots, without the network.
void BM_Preprocess64(benchmark::State &state) {
  Setup s(static_cast<uint32_t>(state.range(0)));
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  ZELK_NS::FaceMask &fm = s.object();
  const SVP_BLOB_S &in = fm.param.src_blob[0];
  const int32_t plane = static_cast<int32_t>(in.u32Height * in.u32Stride);
  for (auto _ : state) {
    for (int i = 0; i < kFaces; ++i) {
      ZELK_NS::blob_info t;
      // Slots lie back to back, each of u32Chn planes: with one channel and a plane of 4096 bytes,
      // slot 2 starts at byte 8192.
      t.virt = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(in.u64VirAddr)) +
               static_cast<size_t>(i) * in.u32Chn * plane;
      t.width = static_cast<int32_t>(in.u32Width);
      t.height = static_cast<int32_t>(in.u32Height);
      t.chn = static_cast<int32_t>(in.u32Chn);
      t.stride = static_cast<int32_t>(in.u32Stride);
      t.plane_size = plane;
      t.total_size = plane * t.chn;
      fm.preprocess.get_output(s.pic, s.faces[i], t);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFaces);
}

// One network run over a batch of 64 (the simulated engine computes on the
// CPU, so this is the simulator's time, not the chip's).
void BM_Network64(benchmark::State &state) {
  Setup s(IMG_GRAY);
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  ZELK_NS::FaceMask &fm = s.object();
  std::vector<int> results(kFaces);
  // Fills the 64 input slots once, so the loop can repeat the network run on the same blob without
  // preprocessing.
  ZELK_FaceMask_Predict(s.handle, &s.pic, s.faces.data(), kFaces, results.data(), kFaces);  // num = 64
  for (auto _ : state) {
    if (ZELK_NS::hisi_nnie::forward(&fm.param) != 0) {
      state.SkipWithError("forward failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFaces);
}

BENCHMARK(BM_Predict64)->Arg(IMG_GRAY)->Arg(IMG_BGR888)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Preprocess64)->Arg(IMG_GRAY)->Arg(IMG_BGR888)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Network64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
