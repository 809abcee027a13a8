// The network importer: converts an ONNX model into a network image of the
// simulated network engine (image format version 2: per-tensor fixed-point
// scales, 8-bit weights with a scale per output channel), optionally packed
// into a model file of the analysis libraries.
#ifndef ZELK_HOST_MODEL_IMPORT_H
#define ZELK_HOST_MODEL_IMPORT_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace model_import {

// A calibration picture: packed B, G, R rows, top first, of any size (the
// importer resizes it to the network's input).
struct picture {
  int width = 0, height = 0;
  std::vector<uint8_t> bgr;
};

// How the model's 4-d input holds its dimensions.
enum input_layout {
  layout_auto,  // [1, C, H, W] unless only the last dimension can be 1 or 3 channels
  layout_nchw,  // [1, C, H, W]
  layout_nhwc   // [1, H, W, C] (channels last)
};

struct options {
  uint32_t width = 0, height = 0;  // network input size; 0 = the model's own (binds symbolic dimensions)
  input_layout layout = layout_auto;
  bool rgb = false;                // the network expects R, G, B planes (the engine's are B, G, R)
  float mean[3] = {0, 0, 0};       // per network channel, subtracted from the 0..255 pixel
  float scale[3] = {1, 1, 1};      // per network channel, applied after the mean
  // Cut points: output name -> ONNX tensor. Empty: the graph's own outputs.
  std::vector<std::pair<std::string, std::string>> outputs;
  // Calibration frames: the scales come from the ranges the float network
  // shows on them (times `margin`, within the weights' bound). Empty: from
  // the weights alone.
  std::vector<picture> calibration;
  double margin = 1.25;
};

// What the import chose and how close it comes to float arithmetic.
struct report {
  struct output {
    std::string name;
    // Largest difference from float arithmetic that the chosen scales allow
    // on any input (valid when the scales come from the weights alone, which
    // keep every value within its 16 or 32 bits).
    double bound = 0;
    // Measured on the calibration frames (engine against the importer's
    // float evaluation), in the output's own units.
    uint32_t frames = 0;
    double max_abs = 0, rms = 0;
  };
  std::vector<output> outputs;
  // Fractional bits chosen per converted tensor: ONNX tensor name, bits.
  std::vector<std::pair<std::string, int>> bits;
  // The fewest fractional bits of any tensor (negative: steps coarser than
  // 1) and the widest range provided for, with its tensor.
  int coarsest_bits = 0;
  double widest_range = 0;
  std::string widest_tensor;
  bool calibrated = false;
};

// Converts the ONNX model in `bytes`. On success returns 0, the network
// image and (when `rep` is given) the report; otherwise 1 and a message
// naming the node (or the file's fault).
int import_onnx(const std::string &bytes, const options &opt, std::vector<uint8_t> *image, std::string *error,
                report *rep = nullptr);

// Reads a PNG, JPEG or BMP file (by its content, through the host programs'
// picture reader) as 8-bit colour. False and a message naming the file when
// it cannot.
bool read_picture(const std::string &path, picture *out, std::string *error);

// `pic` resized (bilinear, pixel centres aligned) to width x height as the
// engine's input planes: B, G, R for 3 channels, luma for 1.
std::vector<uint8_t> input_planes(const picture &pic, uint32_t channels, uint32_t width, uint32_t height);

}  // namespace model_import

#endif
