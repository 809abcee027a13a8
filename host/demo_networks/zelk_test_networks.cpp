/*
 * Networks are assembled layer by layer in a builder and returned as byte images, where an empty
 * vector stands for refused options. In both detectors colour_score maps pixels to a key colour,
 * average pooling reduces the map to cells, centre_surround compares a shape with its ring, and a
 * 1 x 1 convolution turns the response into the planes the decoders read. Gains feed the scores
 * alone; boxes, landmarks and classes are constant biases. write_model_file puts the header in
 * front of an image, and picture draws the coloured frames.
 */
#include "zelk_test_networks.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "fp_detect/detect/model_file.h"
#include "zelk_nnie_builder.h"

namespace zelk_test_networks {

using zelk_nnie::builder;
using zelk_nnie::q12;
using zelk_nnie::tensor;

// The header's extern declarations give these const arrays external linkage; without them they
// would be private to this file. On a 48-pixel face, -0.2 lies 9.6 pixels left of the centre.
const float face_landmark_fx[5] = {-0.2f, 0.2f, 0.0f, -0.15f, 0.15f};
const float face_landmark_fy[5] = {-0.15f, -0.15f, 0.05f, 0.25f, 0.25f};

namespace {

// The decoders' scale of box and landmark offsets (raw x 2.44e-5 x prior size).
const double kOffsetScale = 2.44e-5;
// Score gain and the shape-minus-ring mean above which a shape counts.
const double kGain = 16.0;
// A shape that fills its cells on a neutral ring scores 16 x (1 - 0.6) = 6.4. A 3 x 3 window one
// cell off its square has 6/9 - 3/16 = 0.48 and scores about -1.9.
const double kThreshold = 0.6;

// Weights in the input's B, G, R plane order. Those of each key below sum to zero, so equal
// channels cancel.
struct key {
  float kb, kg, kr;
};
const key kKeyBlue = {1.0f, -0.5f, -0.5f};
const key kKeyGreen = {-0.5f, 1.0f, -0.5f};
const key kKeyRed = {-0.5f, -0.5f, 1.0f};

// Colour score per pixel, 0 where the colour is not the key's (ReLU), so
// other colours are as neutral as grey.
tensor colour_score(builder &b, const tensor &in, const key &k) {
  // Scales 8-bit input so that a pure key pixel scores about 1. Under the blue key pure green
  // gives -0.5, which the ReLU cuts to 0.
  const double u = 1.0 / 255.0;
  const tensor s = b.conv(in, 1, 1, 1, 0, {q12(k.kb * u), q12(k.kg * u), q12(k.kr * u)}, {0});
  return b.relu(s);
}

// Shape-minus-ring mean over a map of cell means: the shape is cw x ch cells
// (odd) centred on each cell, the ring one cell wide around it.
tensor centre_surround(builder &b, const tensor &cells, uint32_t cw, uint32_t ch) {
  // The kernel is square, so its side is the longer edge plus the ring: 3 x 7 cells need 9 x 9
  // weights, 21 of them 1/21, the 24 around those -1/24 and the rest 0. Shape and ring cancel over
  // an evenly coloured area.
  const uint32_t k = (cw > ch ? cw : ch) + 2;
  const int32_t half = static_cast<int32_t>(k / 2);
  const int32_t hx = static_cast<int32_t>(cw / 2), hy = static_cast<int32_t>(ch / 2);
  const double inner = 1.0 / (cw * ch), ring = 1.0 / ((cw + 2) * (ch + 2) - cw * ch);
  std::vector<int32_t> w(k * k, 0);
  for (int32_t y = -half; y <= half; ++y) {
    for (int32_t x = -half; x <= half; ++x) {
      const int32_t ax = x < 0 ? -x : x, ay = y < 0 ? -y : y;
      double v = 0.0;
      if (ax <= hx && ay <= hy) {
        v = inner;
      } else if (ax <= hx + 1 && ay <= hy + 1) {
        v = -ring;
      }
      // Offsets from the centre become a row-major index: with k = 5, (-2, -2) is weight 0 and (0,
      // 0) is weight 12.
      w[static_cast<size_t>((y + half) * static_cast<int32_t>(k) + (x + half))] = q12(v);
    }
  }
  return b.conv(cells, 1, k, 1, static_cast<uint32_t>(half), w, {0});
}

// `planes` planes over the cells of `from`: plane i = gain[i] x from + bias[i]
// (bias raw Q12).
tensor planes_of(builder &b, const tensor &from, const std::vector<double> &gain, const std::vector<int32_t> &bias) {
  // One weight is passed per output plane, so `from` must have a single plane; gain and bias need
  // equal lengths.
  std::vector<int32_t> w;
  for (double g : gain) w.push_back(q12(g));
  return b.conv(from, static_cast<uint32_t>(gain.size()), 1, 1, 0, w, bias);
}

// Rounds without the Q12 factor, for offsets that the decoders scale by kOffsetScale.
int32_t raw(double v) { return static_cast<int32_t>(lround(v)); }

}  // namespace

std::vector<uint8_t> face_network(const face_options &o) {
  static const char *const kNames[12] = {"416", "426", "436", "446", "457", "467",
                                         "477", "487", "498", "508", "518", "528"};
  static const uint32_t kStrides[4] = {8, 16, 32, 64};
  static const uint32_t kAnchors[4] = {3, 2, 2, 3};
  static const uint32_t kKeyed[4] = {2, 1, 1, 1};  // anchor of side 3 x stride
  int keyed = -1;
  for (int i = 0; i < 4; ++i)
    if (kStrides[i] == o.stride) keyed = i;
  // An unknown stride has left keyed at -1. A side below 64 would not fill one cell of the widest
  // stride.
  if (keyed < 0 || o.width < 64 || o.height < 64) return std::vector<uint8_t>();

  builder b;
  const tensor in = b.input("data", 3, o.height, o.width);
  const tensor blue = colour_score(b, in, kKeyBlue);
  tensor box[4], cls[4], mark[4];
  for (int i = 0; i < 4; ++i) {
    const uint32_t s = kStrides[i], a = kAnchors[i];
    const tensor cells = b.avg_pool(blue, s, s, 0, true);
    const uint32_t priors = cells.h * cells.w * a;
    std::vector<double> g_cls(2 * a, 0.0), g_box(4 * a, 0.0), g_mark(10 * a, 0.0);
    std::vector<int32_t> b_cls(2 * a, 0), b_box(4 * a, 0), b_mark(10 * a, 0);
    tensor from = cells;
    for (uint32_t k = 0; k < a; ++k) {
      if (i == keyed && k == kKeyed[i]) {
        // Box and landmark gains stay 0, so the place comes from the biases: for side 48 the box
        // shift is -0.5 / (2.44e-5 x 48), about -427 raw.
        const double side = 3.0 * s;
        // Face score = gain x (mean - threshold); background 0.
        g_cls[2 * k + 1] = kGain;
        b_cls[2 * k + 1] = q12(-kGain * kThreshold);
        // Half a pixel up and left: the box then covers exactly the square.
        b_box[4 * k] = raw(-0.5 / (kOffsetScale * side));
        b_box[4 * k + 1] = b_box[4 * k];
        for (int j = 0; j < 5; ++j) {
          b_mark[10 * k + 2 * j] = raw(face_landmark_fx[j] / kOffsetScale);
          b_mark[10 * k + 2 * j + 1] = raw(face_landmark_fy[j] / kOffsetScale);
        }
      } else {
        b_cls[2 * k] = q12(8.0);  // background wins
      }
    }
    // The other anchors of this stride have zero gains, so the new source matters to the keyed
    // anchor's score alone.
    if (i == keyed) from = centre_surround(b, cells, 3, 3);
    // Both shapes hold the same count: stride 16 at 320 x 240 has 20 x 15 cells x 2 anchors = 600
    // priors.
    const uint32_t oc = o.rows_as_planes ? priors : 1, oh = o.rows_as_planes ? 1 : priors;
    cls[i] = b.reshape(planes_of(b, from, g_cls, b_cls), oc, oh, 2, true);
    box[i] = b.reshape(planes_of(b, from, g_box, b_box), oc, oh, 4, true);
    mark[i] = b.reshape(planes_of(b, from, g_mark, b_mark), oc, oh, 10, true);
  }
  // The output order follows kNames: four boxes, four scores, then four landmark sets.
  for (int i = 0; i < 4; ++i) b.output(box[i], kNames[i]);
  for (int i = 0; i < 4; ++i) b.output(cls[i], kNames[4 + i]);
  for (int i = 0; i < 4; ++i) b.output(mark[i], kNames[8 + i]);
  return b.image();
}

std::vector<uint8_t> person_network(const person_options &o) {
  static const char *const kNames[3] = {"layer82-conv", "layer94-conv", "layer106-conv"};
  static const uint32_t kSteps[3] = {32, 16, 8};
  if (o.width < 64 || o.height < 64) return std::vector<uint8_t>();
  // Half sizes of the scale-16 anchors the shapes use.
  const double person_aw = 29.5, person_ah = 59.5;  // anchor 2
  const double car_aw = 31.0, car_ah = 22.5;        // anchor 1

  builder b;
  const tensor in = b.input("data", 3, o.height, o.width);
  const tensor green = colour_score(b, in, kKeyGreen);
  const tensor red = colour_score(b, in, kKeyRed);
  for (int i = 0; i < 3; ++i) {
    const uint32_t s = kSteps[i];
    // An anchor takes 85 planes: 4 box values, the object score at index 4, then 80 classes.
    std::vector<double> gain(2 * 255, 0.0);  // [plane][source]: source 0 person score, 1 car score
    std::vector<int32_t> bias(255, 0);
    for (int k = 0; k < 3; ++k) bias[85 * k + 4] = q12(-8.0);  // no object
    tensor from;
    if (s == 16) {
      const tensor p = centre_surround(b, b.avg_pool(green, s, s, 0, false), 3, 7);
      const tensor c = centre_surround(b, b.avg_pool(red, s, s, 0, false), 5, 3);
      // The order here fixes the source numbers in keys: persons 0, cars 1.
      from = b.concat(p, c);
      struct shape_key {
        int anchor, source, cls;
        double half_w, half_h, aw, ah;
      };
      const shape_key keys[2] = {{2, 0, 0, kPersonW / 2.0, kPersonH / 2.0, person_aw, person_ah},
                                 {1, 1, 2, kCarW / 2.0, kCarH / 2.0, car_aw, car_ah}};
      for (const shape_key &sk : keys) {
        const int base = 85 * sk.anchor;
        // Centre half a pixel up and left of the cell centre:
        // sigmoid(t) = 0.5 - 0.5 / 16.
        const double t = log((0.5 - 0.5 / s) / (0.5 + 0.5 / s));
        // With s = 16, t = ln(0.46875 / 0.53125), about -0.125. The sizes are logs of shape over
        // anchor, for a person's width ln(24 / 29.5), about -0.206.
        bias[base + 0] = q12(t);
        bias[base + 1] = q12(t);
        bias[base + 2] = q12(log(sk.half_w / sk.aw));
        bias[base + 3] = q12(log(sk.half_h / sk.ah));
        gain[2 * (base + 4) + sk.source] = kGain;
        bias[base + 4] = q12(-kGain * kThreshold);
        // Sigmoids of 4 and -4 are about 0.982 and 0.018; with the object score's 0.998 the keyed
        // class reaches 0.98.
        for (int j = 0; j < 80; ++j) bias[base + 5 + j] = q12(j == sk.cls ? 4.0 : -4.0);
      }
    } else {
      // There is one source plane here, so the gains shrink to one per output. They stay 0, and
      // the object bias of -8 (sigmoid about 0.0003) keeps these steps silent.
      from = b.avg_pool(green, s, s, 0, false);
      gain.assign(255, 0.0);
    }
    std::vector<int32_t> w;
    for (double g : gain) w.push_back(q12(g));
    b.output(b.conv(from, 255, 1, 1, 0, w, bias), kNames[i]);
  }
  return b.image();
}

bool write_model_file(const std::string &path, const std::vector<uint8_t> &image, const char *name) {
  if (image.empty()) return false;
  uint8_t header[zelk_test_networks_model::MODEL_HEADER_SIZE];
  zelk_test_networks_model::model_make_header(static_cast<uint32_t>(image.size()), name, header);
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(header, 1, sizeof(header), f) == sizeof(header);
  ok = ok && fwrite(image.data(), 1, image.size(), f) == image.size();
  // fclose comes first in the expression so that the file is closed after a failed write too; its
  // result counts because buffered bytes may fail to reach the disk only then.
  return fclose(f) == 0 && ok;
}

std::vector<uint8_t> face_mask_network(uint32_t side) {
  // The side must halve evenly, or the pooling would not give 2 x 2 equal quarters.
  if (side < 2 || side % 2 != 0) return std::vector<uint8_t>();
  builder b;
  const tensor in = b.input("data", 1, side, side);
  const tensor quarters = b.avg_pool(in, side / 2, side / 2);  // 2 x 2 quarter means
  // Two weights of 0.5 keep the result a mean: lower quarters of 100 and 60 give 80.
  const int32_t h = q12(0.5);
  // weights [out][in][ky][kx]: output 0 averages the lower quarters, output 1 the upper ones.
  const tensor pair = b.conv(quarters, 2, 2, 1, 0, {0, 0, h, h, h, h, 0, 0}, {0, 0});
  b.output(b.reshape(pair, 1, 1, 2), "prob");
  return b.image();
}

// The second file is not attempted when the first one fails.
bool write_detector_models(const std::string &directory) {
  return write_model_file(directory + "face_detect.bin", face_network(), "face") &&
         write_model_file(directory + "obj_detect.bin", person_network(), "object");
}

// The default stride rounds a row up to a multiple of 16: 100 pixels need 300 bytes and get 304.
// Padding bytes stay 0, as fill writes pixels only.
picture::picture(uint32_t w, uint32_t h, bgr fill_colour, uint32_t row_stride)
    : width(w), height(h), stride(row_stride != 0 ? row_stride : ((3 * w + 15) / 16) * 16) {
  bytes.assign(static_cast<size_t>(stride) * h, 0);
  fill(0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h), fill_colour);
}

// Clipping moves the start to 0 but keeps the end: x = -5 with w = 8 paints columns 0 to 2. A zero
// or negative size paints nothing.
void picture::fill(int32_t x, int32_t y, int32_t w, int32_t h, bgr c) {
  for (int32_t r = y < 0 ? 0 : y; r < y + h && r < static_cast<int32_t>(height); ++r) {
    for (int32_t col = x < 0 ? 0 : x; col < x + w && col < static_cast<int32_t>(width); ++col) {
      uint8_t *p = &bytes[static_cast<size_t>(r) * stride + 3u * static_cast<uint32_t>(col)];
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
    }
  }
}

}  // namespace zelk_test_networks
