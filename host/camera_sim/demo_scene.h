// The demo's scene: 32 frames of 960 x 540, packed B, G, R, drawn for the
// colour-keyed demo networks (a green upright shape is a person, a blue
// square a face, a red wide shape a car). The analysis image is 480 x 270;
// the person network sees it at half size (240 x 144 input), the face
// network at two thirds, so shapes stand on a grid of 64 frame pixels
// (persons, cars) and 24 frame pixels (faces).
//   frames  0 … 9   person A with a bare face walks in from the left (its
//                   first two positions lie inside the masked region);
//   frames 12 … 21  person B with a masked face (lower half darker) walks
//                   in from the right;
//   frames 24 … 31  a car crosses the road area (frames 24 … 29) while
//                   person C stands still inside the masked region.
// The empty frames between the parts let the tracker retire the last track.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings.h"

namespace camera_sim {
namespace demo {

const int kWidth = 960, kHeight = 540, kFrames = 32;
const uint32_t kFaceStride = 8;
const uint32_t kPersonNetWidth = 240, kPersonNetHeight = 144;
const int kPersonW = 192, kPersonH = 448, kFaceSide = 72, kCarW = 320, kCarH = 192;

struct shape {
  enum kind_t { person, face, masked_face, car } kind;
  int x, y, w, h;
};

// What frame `i` shows.
std::vector<shape> frame_shapes(int i);
// Packed B, G, R rows of 3 × kWidth bytes.
void paint(const std::vector<shape> &shapes, uint8_t *bgr);
// The demo's areas "people" and "road", its mask and its counting line
// "crossing" (x = 0.6 across the road, drawn downwards), in ratios.
settings scene_settings(const std::string &model_dir);

}  // namespace demo
}  // namespace camera_sim
