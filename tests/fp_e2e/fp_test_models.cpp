#include "fp_test_models.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "zelk_test_networks.h"

namespace fp_test_models {

namespace {

std::string g_dir;

void remove_models() {
  if (g_dir.empty()) return;
  unlink((g_dir + "face_detect.bin").c_str());
  unlink((g_dir + "obj_detect.bin").c_str());
  rmdir(g_dir.c_str());
}

std::string make_models() {
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/fp_models_XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    fprintf(stderr, "cannot create a directory for the test models\n");
    abort();
  }
  g_dir = pattern + "/";
  atexit(remove_models);
  // Faces of the 8-pixel stride (24 network pixels), small enough to sit on
  // the head of a person of the person network's size in a 4:3 frame.
  zelk_test_networks::face_options faces;
  faces.stride = 8;
  if (!zelk_test_networks::write_model_file(g_dir + "face_detect.bin", zelk_test_networks::face_network(faces)) ||
      !zelk_test_networks::write_model_file(g_dir + "obj_detect.bin", zelk_test_networks::person_network())) {
    fprintf(stderr, "cannot write the test models into %s\n", g_dir.c_str());
    abort();
  }
  return g_dir;
}

}  // namespace

const char *directory() {
  static const std::string dir = make_models();
  return dir.c_str();
}

}  // namespace fp_test_models
