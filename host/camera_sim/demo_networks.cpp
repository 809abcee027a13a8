// Writes the network images of the built-in demo (small networks made for
// the simulator, not trained models): face.net, object.net and mask.net in
// the directory given. The build packs them with model_pack into
// "face_detect.bin", "obj_detect.bin" and "face_mask.bin".
#include <cstdio>
#include <string>
#include <vector>

#include "demo_scene.h"
#include "zelk_test_networks.h"

namespace {

bool write(const std::string &path, const std::vector<uint8_t> &image) {
  if (image.empty()) return false;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: demo_networks DIR\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  namespace tn = zelk_test_networks;
  tn::face_options face;
  face.stride = camera_sim::demo::kFaceStride;
  tn::person_options person;
  person.width = camera_sim::demo::kPersonNetWidth;
  person.height = camera_sim::demo::kPersonNetHeight;
  if (!write(dir + "face.net", tn::face_network(face)) || !write(dir + "object.net", tn::person_network(person)) ||
      !write(dir + "mask.net", tn::face_mask_network())) {
    std::fprintf(stderr, "demo_networks: cannot write the network images into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
