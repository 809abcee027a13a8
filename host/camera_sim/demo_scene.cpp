#include "demo_scene.h"

#include <cstring>

namespace camera_sim {
namespace demo {

namespace {

// Faces sit on the 24-pixel grid, centred across the person and low enough
// in its upper part that the face crop has the person all around it.
shape face_of(const shape &p, bool masked) {
  const int fx = ((p.x + p.w / 2 - kFaceSide / 2) / 24) * 24;
  const int fy = (p.y / 24) * 24 + 96;
  return shape{masked ? shape::masked_face : shape::face, fx, fy, kFaceSide, kFaceSide};
}

void fill(uint8_t *bgr, int x, int y, int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  for (int yy = y < 0 ? 0 : y; yy < y + h && yy < kHeight; ++yy)
    for (int xx = x < 0 ? 0 : x; xx < x + w && xx < kWidth; ++xx) {
      uint8_t *p = bgr + (static_cast<size_t>(yy) * kWidth + xx) * 3;
      p[0] = b;
      p[1] = g;
      p[2] = r;
    }
}

}  // namespace

std::vector<shape> frame_shapes(int i) {
  std::vector<shape> s;
  if (i < 10) {
    shape a{shape::person, 64 + 64 * i, 64, kPersonW, kPersonH};
    s.push_back(a);
    s.push_back(face_of(a, false));
  } else if (i >= 12 && i < 22) {
    shape b{shape::person, 704 - 64 * (i - 12), 64, kPersonW, kPersonH};
    s.push_back(b);
    s.push_back(face_of(b, true));
  } else if (i >= 24 && i < kFrames) {
    shape c{shape::person, 64, 64, kPersonW, kPersonH};
    s.push_back(c);
    if (i - 24 <= 5) s.push_back(shape{shape::car, 320 + 64 * (i - 24), 320, kCarW, kCarH});
  }
  return s;
}

void paint(const std::vector<shape> &shapes, uint8_t *bgr) {
  std::memset(bgr, 128, static_cast<size_t>(kWidth) * kHeight * 3);
  for (const shape &s : shapes) {
    switch (s.kind) {
      case shape::person: fill(bgr, s.x, s.y, s.w, s.h, 0, 255, 0); break;
      case shape::car: fill(bgr, s.x, s.y, s.w, s.h, 0, 0, 255); break;
      // Faces differ in the grey levels of their halves (the face-mask demo
      // network compares them): a bare face is lighter below, a masked face
      // lighter above. Both stay blue enough for the face network.
      case shape::face:
        fill(bgr, s.x, s.y, s.w, s.h / 2, 255, 0, 0);
        fill(bgr, s.x, s.y + s.h / 2, s.w, s.h - s.h / 2, 255, 100, 100);
        break;
      case shape::masked_face:
        fill(bgr, s.x, s.y, s.w, s.h / 2, 255, 160, 160);
        fill(bgr, s.x, s.y + s.h / 2, s.w, s.h - s.h / 2, 255, 0, 0);
        break;
    }
  }
}

settings scene_settings(const std::string &model_dir) {
  settings s;
  s.model_dir = model_dir;
  s.coords = units::ratio;
  area_setting people;  // the whole picture: persons and their faces
  people.name = "people";
  people.points = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  people.object_types = OBJ_PERSON | OBJ_FACE;
  area_setting road;    // the lower part: cars
  road.points = {{0, 0.55}, {1, 0.55}, {1, 1}, {0, 1}};
  road.object_types = OBJ_CAR;
  road.name = "road";
  s.areas = {people, road};
  mask_setting left;    // the masked region on the left
  left.points = {{0, 0}, {0.36, 0}, {0.36, 1}, {0, 1}};
  s.masks = {left};
  line_setting crossing;  // across the road, crossed once by the car
  crossing.name = "crossing";
  crossing.a = {0.6, 0.55};
  crossing.b = {0.6, 1};
  s.lines = {crossing};
  return s;
}

}  // namespace demo
}  // namespace camera_sim
