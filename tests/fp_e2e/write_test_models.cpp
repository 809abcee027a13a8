// Writes the two test model files into the directory given as argument (for
// tests that are not C++ programs).
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "zelk_test_networks.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: write_test_models DIRECTORY/\n");
    return 2;
  }
  std::string dir(argv[1]);
  if (dir.empty() || dir[dir.size() - 1] != '/') dir += '/';
  mkdir(dir.c_str(), 0755);  // an existing directory is fine
  zelk_test_networks::face_options faces;
  faces.stride = 8;
  return zelk_test_networks::write_model_file(dir + "face_detect.bin", zelk_test_networks::face_network(faces)) &&
                 zelk_test_networks::write_model_file(dir + "obj_detect.bin", zelk_test_networks::person_network())
             ? 0
             : 1;
}
