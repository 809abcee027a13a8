// The network importer: converts an ONNX model into a network image of the
// simulated network engine (Q12 fixed point), optionally packed into a model
// file of the analysis libraries.
#ifndef ZELK_HOST_MODEL_IMPORT_H
#define ZELK_HOST_MODEL_IMPORT_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace model_import {

struct options {
  uint32_t width = 0, height = 0;  // network input size; 0 = the model's own
  bool rgb = false;                // the network expects R, G, B planes (the engine's are B, G, R)
  float mean[3] = {0, 0, 0};       // per network channel, subtracted from the 0..255 pixel
  float scale[3] = {1, 1, 1};      // per network channel, applied after the mean
  // Cut points: output name -> ONNX tensor. Empty: the graph's own outputs.
  std::vector<std::pair<std::string, std::string>> outputs;
};

// Converts the ONNX model in `bytes`. On success returns 0 and the network
// image; otherwise 1 and a message naming the node (or the file's fault).
int import_onnx(const std::string &bytes, const options &opt, std::vector<uint8_t> *image, std::string *error);

// The command line (see the usage text). Returns the exit status: 0 written,
// 1 refused or failed (message on standard error, nothing written), 2 usage.
int run(int argc, char **argv);

}  // namespace model_import

#endif
