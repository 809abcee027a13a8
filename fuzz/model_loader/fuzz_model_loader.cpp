// Feeds arbitrary bytes to the face-mask library as its model file
// ("face_mask.bin"): the scrambled header, its payload length and the network
// image behind it go through ZELK_FaceMask_Init, which descrambles the
// header, reads the payload into chip memory and has the engine load it.
// A network the library accepts is then started on a handle and, when small,
// run once on a picture with one face, so that the classifier's reading of
// whatever outputs the network declares is checked too. Every call must
// return a status; afterwards no chip memory may be left.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fp_detect/detect/model_file.h"
#include "model_input.h"
#include "zelk_face_mask.h"
#include "zelk_sim_mmz.h"

namespace {

std::string g_dir;

void remove_dir() {
  unlink((g_dir + "/face_mask.bin").c_str());
  rmdir(g_dir.c_str());
}

// Networks whose blobs (allocated for a batch of 64 faces) or work would make
// one iteration slow or large are not loaded: the engine's own limits allow
// far more than a fuzz iteration should spend. Files the engine cannot parse
// all go through.
bool small_network(const std::vector<uint8_t> &payload, bool *runnable) {
  const fuzz_model::network_cost c = fuzz_model::cost_of(payload);
  *runnable = c.parsed && c.work <= (1u << 16);
  return !c.parsed || (c.elems <= (1u << 13) && c.tmp_size <= (1u << 20));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "/tmp/fuzz_model_loader_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_dir = tmpl;
  atexit(remove_dir);
  // The library's failure lines would only slow the run down.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 16)) return 0;
  // The payload the header announces, as far as the file holds it.
  bool runnable = false;
  if (size >= ZELK_NS::MODEL_HEADER_SIZE) {
    std::vector<uint8_t> payload;
    if (!fuzz_model::held_payload(data, size, &payload)) return 0;
    if (!small_network(payload, &runnable)) return 0;
  }
  fuzz_model::write_file(g_dir + "/face_mask.bin", data, size);

  if (ZELK_FaceMask_Init(g_dir.c_str()) != 0) {
    if (zelk_sim_mmz_live_blocks(nullptr, 0) != 0) abort();  // a refused model leaves nothing behind
    return 0;
  }
  int handle = -1;
  if (ZELK_FaceMask_Start(&handle) == 0) {
    if (handle < 0 || handle >= FM_MAX_HANDLES) abort();
    if (runnable) {
      static uint8_t pixels[64 * 48];
      for (size_t i = 0; i < sizeof(pixels); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
      hisi_image pic;
      memset(&pic, 0, sizeof(pic));
      pic.type = IMG_GRAY;
      pic.width = 64;
      pic.height = 48;
      pic.virt[0] = pixels;
      pic.stride[0] = 64;
      mask_face face;
      memset(&face, 0, sizeof(face));
      const int16_t box[4][2] = {{16, 64}, {8, 48}, {32, 64}, {32, 48}};
      fp_ratio *r = &face.rect.x;
      for (int i = 0; i < 4; ++i) r[i].numerator = box[i][0], r[i].denominator = box[i][1];
      const int16_t marks[5][2] = {{10, 13}, {22, 13}, {16, 19}, {11, 24}, {21, 24}};
      for (int k = 0; k < 5; ++k) {
        face.landmarks[k].x.numerator = marks[k][0];
        face.landmarks[k].x.denominator = 64;
        face.landmarks[k].y.numerator = marks[k][1];
        face.landmarks[k].y.denominator = 48;
      }
      int result = -7;
      if (ZELK_FaceMask_Predict(handle, &pic, &face, 1, &result, 1) == 0 && (result < 0 || result > 2)) abort();
    }
    if (ZELK_FaceMask_Stop(handle) != 0) abort();
  }
  if (ZELK_FaceMask_UnInit() != 0) abort();
  if (zelk_sim_mmz_live_blocks(nullptr, 0) != 0) abort();
  return 0;
}
