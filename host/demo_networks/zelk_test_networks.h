// Colour-keyed networks for the simulated network engine, in the exact
// output layouts of the detection library's two networks, and model files
// holding them. For tests, benchmarks and demos of the detectors, the
// channel and the camera simulator.
//
// Both networks see the planar B, G, R network input. A pixel's colour score
// is 1 for the pure key colour and 0 for grey, white or black:
//   blue  = (B - G / 2 - R / 2) / 255    (faces)
//   green = (G - B / 2 - R / 2) / 255    (persons)
//   red   = (R - B / 2 - G / 2) / 255    (cars)
// Each network averages the score over square cells and compares the mean
// over a shape of a fixed size (in cells) with the mean over the ring of
// cells around it, so a key-coloured shape of that size on a neutral
// background is found once (neighbouring cells that also respond overlap it
// and are suppressed), and patches much larger or smaller give nothing.
//
// Face network (outputs "416" ... "528", one row per prior box of each
// stride; input width x height, default 320 x 240). A blue square of
// 3 x 3 cells of the chosen stride s (side 3s: 24, 48, 96 or 192 for
// s = 8, 16, 32, 64), whose top-left corner lies at a multiple of s, gives
// one face whose box is exactly the square in network-input pixels, with
// the five landmarks at the fixed fractions `face_landmark_fx/fy` of the
// side from the square's centre. Confidence about 0.998 (score ~4089).
//
// Person network (outputs "layer82-conv", "layer94-conv", "layer106-conv",
// 255 planes each; input default 480 x 288). Cells of 16 pixels:
//   - a green upright rectangle of 3 x 7 cells (48 x 112 pixels) gives one
//     person (class 0, label 2);
//   - a red wide rectangle of 5 x 3 cells (80 x 48 pixels) gives one car
//     (class 2, label 16);
// when its top-left corner lies at a multiple of 16: the box is exactly the
// rectangle in network-input pixels. Confidence about 0.98 (score ~4015).
//
// The detectors fit a frame into the input with its aspect ratio kept, so a
// shape drawn in a frame is seen at frame position x scale, scale =
// fit width / frame width. Example, a 480 x 270 analysis image: the person
// network sees it 1:1, the face network at 2/3 (a 48-pixel face is a
// 72-pixel square at a multiple of 24). A face inside a person works with
// the stride-8 face network (36-pixel squares at multiples of 12).
#ifndef ZELK_TEST_NETWORKS_H
#define ZELK_TEST_NETWORKS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace zelk_test_networks {

struct bgr {
  uint8_t b, g, r;
};
const bgr kBlue = {255, 0, 0};
const bgr kGreen = {0, 255, 0};
const bgr kRed = {0, 0, 255};
const bgr kGrey = {128, 128, 128};

// Landmarks of a detected face relative to the centre of its square, as
// fractions of the side: left eye, right eye, nose, left and right mouth corner.
extern const float face_landmark_fx[5];
extern const float face_landmark_fy[5];

struct face_options {
  uint32_t width = 320;
  uint32_t height = 240;
  uint32_t stride = 16;  // 8, 16, 32 or 64: the face side is 3 x stride
  // Outputs as one plane of a row per prior box (false) or as one plane per
  // prior box, each a single row (true): the same bytes at the same addresses.
  bool rows_as_planes = false;
};

struct person_options {
  uint32_t width = 480;
  uint32_t height = 288;
};

// Side of the face the network finds; sizes of the person and car shapes.
inline uint32_t face_side(const face_options &o) { return 3 * o.stride; }
const uint32_t kPersonW = 48, kPersonH = 112;
const uint32_t kCarW = 80, kCarH = 48;

// Network images (empty when the options are invalid).
std::vector<uint8_t> face_network(const face_options &o = face_options());
std::vector<uint8_t> person_network(const person_options &o = person_options());

// Writes a model file: the library's scrambled 36-byte header (payload
// length at offset 32, `name` in the free bytes) and the network image.
// Returns true on success.
bool write_model_file(const std::string &path, const std::vector<uint8_t> &image, const char *name = nullptr);

// Face-mask classifier (output "prob", one pair per face): input one grey
// plane of `side` x `side`; the pair is (mean of the lower half, mean of the
// upper half) of the face crop, so the class is 1 exactly when the lower half
// of the face is darker than the upper half (a face with a mask), else 0.
std::vector<uint8_t> face_mask_network(uint32_t side = 32);

// Writes "face_detect.bin" and "obj_detect.bin" with the default networks
// into `directory` (which must end with "/"). Returns true on success.
bool write_detector_models(const std::string &directory);

// A packed B, G, R picture of width x height with rows of `stride` bytes
// (at least 3 x width), filled with one colour.
struct picture {
  uint32_t width = 0, height = 0, stride = 0;
  std::vector<uint8_t> bytes;
  picture(uint32_t w, uint32_t h, bgr fill = kGrey, uint32_t row_stride = 0);
  // Paints the rectangle of w x h pixels at (x, y), clipped to the picture.
  void fill(int32_t x, int32_t y, int32_t w, int32_t h, bgr c);
  uint8_t *data() { return bytes.data(); }
};

}  // namespace zelk_test_networks

#endif
