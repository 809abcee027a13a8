// Feeds arbitrary bytes to the detection library as one of its two model
// files: the first byte picks the face network ("face_detect.bin", even) or
// the object network ("obj_detect.bin", odd), the rest is the file; the other
// file holds a valid test network. zelk_fp_detect_init descrambles the
// header and has the engine load both networks; a channel start then checks
// each network's input and output layers before any frame could reach them.
// Every call must return a status; afterwards no chip memory may be left.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fp_detect/detect/model_file.h"
#include "fp_detect/thread.h"
#include "model_input.h"
#include "zelk_fp_detect.h"
#include "zelk_sim_mmz.h"
#include "zelk_test_networks.h"

namespace {

std::string g_dir;
std::vector<uint8_t> g_face_file, g_person_file;

const char *const kNames[2] = {"face_detect.bin", "obj_detect.bin"};
// Network inputs of the valid test networks (the seeds hold the same ones).
const uint32_t kFaceW = 96, kFaceH = 64, kPersonW = 128, kPersonH = 96;

// A channel's node-pool thread sleeps in 100 ms slices and its stop waits
// for the slice in progress; here it sleeps 1 ms a slice, as in the tests.
void one_ms_sleep(int) {
  struct timespec ts = {0, 1000000};
  nanosleep(&ts, nullptr);
}

void remove_dir() {
  for (const char *n : kNames) unlink((g_dir + "/" + n).c_str());
  rmdir(g_dir.c_str());
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::vector<uint8_t> b;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) abort();
  int c;
  while ((c = fgetc(f)) != EOF) b.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return b;
}

using fuzz_model::write_file;

// Networks whose blobs would make one iteration large are not loaded: the
// engine's limits allow far more than a fuzz iteration should spend. Files
// the engine cannot parse all go through.
bool small_network(const std::vector<uint8_t> &payload) {
  const fuzz_model::network_cost c = fuzz_model::cost_of(payload);
  return !c.parsed || (c.elems <= (1u << 21) && c.tmp_size <= (1u << 20));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "/tmp/fuzz_detect_model_loader_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_dir = tmpl;
  atexit(remove_dir);
  ZELK_NS::CThread::set_hooks(nullptr, one_ms_sleep);
  // Small inputs keep the valid network's load and start quick.
  zelk_test_networks::face_options faces;
  faces.width = kFaceW;
  faces.height = kFaceH;
  faces.stride = 8;
  zelk_test_networks::person_options persons;
  persons.width = kPersonW;
  persons.height = kPersonH;
  if (!zelk_test_networks::write_model_file(g_dir + "/" + kNames[0], zelk_test_networks::face_network(faces)) ||
      !zelk_test_networks::write_model_file(g_dir + "/" + kNames[1], zelk_test_networks::person_network(persons)))
    abort();
  g_face_file = read_file(g_dir + "/" + kNames[0]);
  g_person_file = read_file(g_dir + "/" + kNames[1]);
  // The library's failure lines would only slow the run down.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > (1u << 16)) return 0;
  const int which = data[0] & 1;
  const uint8_t *file = data + 1;
  const size_t file_size = size - 1;
  if (file_size >= ZELK_NS::MODEL_HEADER_SIZE) {
    std::vector<uint8_t> payload;
    if (!fuzz_model::held_payload(file, file_size, &payload)) return 0;
    if (!small_network(payload)) return 0;
  }
  write_file(g_dir + "/" + kNames[which], file, file_size);
  const std::vector<uint8_t> &other = which == 0 ? g_person_file : g_face_file;
  write_file(g_dir + "/" + kNames[1 - which], other.data(), other.size());

  if (zelk_fp_detect_init((g_dir + "/").c_str()) != 0) abort();  // a model that does not load is only traced
  int channel = -1;
  if (zelk_fp_detect_start(&channel) == 0) {
    if (channel < 0) abort();
    if (zelk_fp_detect_stop(channel) != 0) abort();
  }
  if (zelk_fp_detect_uninit() != 0) abort();
  if (zelk_sim_mmz_live_blocks(nullptr, 0) != 0) abort();
  return 0;
}
