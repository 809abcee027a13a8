// Writes two ONNX networks in the exact output layouts of the detection
// library's networks, with weights chosen so that chosen image regions give
// chosen detections (detector_nets.h): face_net.onnx (320 x 240, twelve
// per-stride heads of one row per prior box) and person_net.onnx
// (480 x 288, three YOLO-style heads of 255 planes); face_net_w8.onnx and
// person_net_w8.onnx are the same with every layer's weights rounded to
// 8 bits.
//
// The networks are built as exports of trained networks look: plain Conv,
// Relu and AveragePool layers, heads transposed to channels-last rows and
// concatenated, a softmax appended to the face scores. Past the input
// every value stays within +-26, every weight is at least 1/16 of the
// largest of its layer or exactly 0, and a shape's mean score (about 0.94)
// lies 0.34 above the threshold, a half-key colour's (0.5) 0.1 below it, so
// the detections survive 8-bit weights and 16-bit values with a scale per
// layer (errors of about 0.01).
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "onnx_nodes.h"

#include "detector_nets.h"

namespace {

using namespace detector_nets;

// Mean score over a shape above which it counts, and the gain from (mean -
// threshold) to the raw score. A shape of the key colour scores about 0.94
// (its own cells) against at most 0.76 for a one-cell shift, whose weaker
// detection the suppression then removes; half-key colours reach 0.5.
const double kThreshold = 0.6;
const double kGain = 16.0;
// The decoders' scale of box and landmark offsets: raw Q12 x 2.44e-5 x prior
// size, i.e. a float value v moves by v x 0.0999424 x prior size.
const double kOffsetUnit = 2.44e-5 * 4096;

class onnx_graph : public onnx_nodes::model {
 public:
  // weight_bits > 0: every convolution's weights are rounded to that many
  // bits (sign included) with one scale per layer, as a coarser engine
  // format would hold them; the biases are kept.
  onnx_graph(const char *name, int weight_bits) : model("onnx_detector_nets", name), weight_bits_(weight_bits) {}

  std::string input(const std::string &name, int c, int h, int w) {
    onnx_nodes::input(g_, name, c, h, w);
    return name;
  }


  // A node with one output; `out` empty names it after the operator.
  onnx::NodeProto *node(const std::string &op, const std::vector<std::string> &in, std::string *out) {
    if (out->empty()) *out = op + "_" + std::to_string(n_++);
    return onnx_nodes::add(g_, op, in, *out);
  }
  static void ints(onnx::NodeProto *n, const char *name, const std::vector<int64_t> &v) { onnx_nodes::ints(n, name, v); }
  static void integer(onnx::NodeProto *n, const char *name, int64_t v) { onnx_nodes::integer(n, name, v); }

  // Conv with weights [oc][ic][kh][kw], stride 1, padding keeping the size.
  std::string conv(const std::string &x, int oc, int ic, int kh, int kw, std::vector<float> w,
                   const std::vector<float> &b, std::string out = "") {
    if (weight_bits_ > 0) {
      double top = 0;
      for (float v : w) top = std::max(top, fabs(static_cast<double>(v)));
      const double step = top / ((1 << (weight_bits_ - 1)) - 1);
      for (float &v : w) v = static_cast<float>(round(v / step) * step);
    }
    auto *n = node("Conv", {x, init({oc, ic, kh, kw}, w), init({oc}, b)}, &out);
    ints(n, "kernel_shape", {kh, kw});
    ints(n, "pads", {kh / 2, kw / 2, kh / 2, kw / 2});
    return out;
  }
  std::string relu(const std::string &x) {
    std::string out;
    node("Relu", {x}, &out);
    return out;
  }
  // Cell means: window and stride s; the last partial cells of an input not
  // divisible by s average their pixels inside.
  std::string cells(const std::string &x, int s) {
    std::string out;
    auto *n = node("AveragePool", {x}, &out);
    ints(n, "kernel_shape", {s, s});
    ints(n, "strides", {s, s});
    integer(n, "ceil_mode", 1);
    return out;
  }
  // Channels-last rows of k values: Transpose(0, 2, 3, 1), Reshape(1, -1, k).
  std::string rows(const std::string &x, int k, const std::string &name) {
    std::string t, out = name;
    ints(node("Transpose", {x}, &t), "perm", {0, 2, 3, 1});
    node("Reshape", {t, init_i64({1, -1, k})}, &out);
    return out;
  }
  std::string concat_rows(const std::vector<std::string> &xs, const std::string &name) {
    std::string out = name;
    integer(node("Concat", xs, &out), "axis", 1);
    return out;
  }
  std::string softmax(const std::string &x, const std::string &name) {
    std::string out = name;
    integer(node("Softmax", {x}, &out), "axis", 2);
    return out;
  }

  void output(const std::string &x) {
    auto *o = g_->add_output();
    o->set_name(x);
    o->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  }

  bool write(const std::string &path) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    return m_.SerializeToOstream(&f) && f.good();
  }

 private:
  int weight_bits_;
};

// Centre-surround weights over a map of cell means: a kernel of
// (cw + 2) x (ch + 2) cells, 1 / (cw ch) over the inner cw x ch cells and
// minus 1 / (ring size) over the ring around them.
std::vector<float> centre_surround(int cw, int ch) {
  const int kw = cw + 2, kh = ch + 2;
  const double inner = 1.0 / (cw * ch), ring = 1.0 / (kw * kh - cw * ch);
  std::vector<float> w(static_cast<size_t>(kw) * kh);
  for (int y = 0; y < kh; ++y)
    for (int x = 0; x < kw; ++x) {
      const bool in = x > 0 && x < kw - 1 && y > 0 && y < kh - 1;
      w[static_cast<size_t>(y) * kw + x] = static_cast<float>(in ? inner : -ring);
    }
  return w;
}

// A colour score from three input channels: weights k (per channel, summing
// to zero) divided by `range`, bias `bias`, then Relu.
std::string colour_score(onnx_graph &g, const std::string &in, const float k[3], double range, double bias,
                         const std::string &name) {
  std::vector<float> w(3);
  for (int i = 0; i < 3; ++i) w[i] = static_cast<float>(k[i] / range);
  return g.relu(g.conv(in, 1, 3, 1, 1, w, {static_cast<float>(bias)}, name));
}

bool face_net(const std::string &path, int weight_bits) {
  static const int kStrides[4] = {8, 16, 32, 64};
  static const int kAnchors[4] = {3, 2, 2, 3};       // prior sizes {10,16,24}, {32,48}, {64,96}, {128,192,256}
  const int keyed_stride = 0, keyed_anchor = 2;      // stride 8, size 24
  onnx_graph g("face_net", weight_bits);
  const std::string in = g.input("input", 3, kFaceH, kFaceW);
  // Blue score (B - G/2 - R/2) / 255 of the raw pixel; the input is
  // pixel - mean, so the bias puts the mean back.
  const float key[3] = {1.0f, -0.5f, -0.5f};
  double mean_term = 0;
  for (int i = 0; i < 3; ++i) mean_term += key[i] * kFaceMean[i];
  const std::string blue = colour_score(g, in, key, 255.0, mean_term / 255.0, "blue_score");
  std::vector<std::string> loc, conf, landm;
  for (int s = 0; s < 4; ++s) {
    const int a = kAnchors[s];
    std::string from = g.cells(blue, kStrides[s]);
    if (s == keyed_stride) from = g.conv(from, 1, 1, kFaceCells + 2, kFaceCells + 2, centre_surround(kFaceCells, kFaceCells), {0.0f}, "face_shape");
    // One input plane: weight and bias per output plane.
    std::vector<float> wl(4 * a, 0.0f), bl(4 * a, 0.0f), wc(2 * a, 0.0f), bc(2 * a, 0.0f), wm(10 * a, 0.0f),
        bm(10 * a, 0.0f);
    for (int k = 0; k < a; ++k) {
      if (s == keyed_stride && k == keyed_anchor) {
        // Face score gain x (mean - threshold) against a background of 0.
        wc[2 * k + 1] = static_cast<float>(kGain);
        bc[2 * k + 1] = static_cast<float>(-kGain * kThreshold);
        // Centre half a pixel up and left: the box then covers the square's pixels.
        bl[4 * k] = bl[4 * k + 1] = static_cast<float>(-0.5 / (kOffsetUnit * kFaceSide));
        for (int j = 0; j < 5; ++j) {
          bm[10 * k + 2 * j] = static_cast<float>(kLandmarkFx[j] / kOffsetUnit);
          bm[10 * k + 2 * j + 1] = static_cast<float>(kLandmarkFy[j] / kOffsetUnit);
        }
      } else {
        // Background wins, the more where the colour is.
        wc[2 * k] = 1.0f;
        bc[2 * k] = 8.0f;
        wc[2 * k + 1] = -1.0f;
        for (int j = 0; j < 4; ++j) wl[4 * k + j] = 0.5f;
        for (int j = 0; j < 10; ++j) wm[10 * k + j] = 0.5f;
      }
    }
    const std::string sfx = "_s" + std::to_string(kStrides[s]);
    loc.push_back(g.rows(g.conv(from, 4 * a, 1, 1, 1, wl, bl, "loc_head" + sfx), 4, "loc" + sfx));
    conf.push_back(g.rows(g.conv(from, 2 * a, 1, 1, 1, wc, bc, "conf_head" + sfx), 2, "conf" + sfx));
    landm.push_back(g.rows(g.conv(from, 10 * a, 1, 1, 1, wm, bm, "landm_head" + sfx), 10, "landm" + sfx));
  }
  g.output(g.concat_rows(loc, "loc"));
  g.output(g.softmax(g.concat_rows(conf, "conf_raw"), "conf"));
  g.output(g.concat_rows(landm, "landms"));
  return g.write(path);
}

bool person_net(const std::string &path, int weight_bits) {
  onnx_graph g("person_net", weight_bits);
  const std::string in = g.input("images", 3, kPersonNetH, kPersonNetW);
  // Input R, G, B in 0..1.
  const float green_key[3] = {-0.5f, 1.0f, -0.5f}, red_key[3] = {1.0f, -0.5f, -0.5f};
  const std::string green = colour_score(g, in, green_key, 1.0, 0.0, "green_score");
  const std::string red = colour_score(g, in, red_key, 1.0, 0.0, "red_score");
  const std::string person = g.conv(g.cells(green, kPersonStride), 1, 1, kPersonCellsH + 2, kPersonCellsW + 2,
                                    centre_surround(kPersonCellsW, kPersonCellsH), {0.0f}, "person_shape");
  const std::string car = g.conv(g.cells(red, kCarStride), 1, 1, kCarCellsH + 2, kCarCellsW + 2,
                                 centre_surround(kCarCellsW, kCarCellsH), {0.0f}, "car_shape");
  const std::string none = g.cells(green, 8);
  // Half sizes of the anchors the shapes use (the decoder's table).
  struct keyed {
    int anchor, cls, stride, cells_w, cells_h;
    double anchor_hw, anchor_hh;
  };
  const keyed person_key{1, 0, kPersonStride, kPersonCellsW, kPersonCellsH, 78.0, 99.0};
  const keyed car_key{1, 2, kCarStride, kCarCellsW, kCarCellsH, 31.0, 22.5};
  auto head = [&](const std::string &from, const keyed *k, const char *name) {
    std::vector<float> w(255, 0.0f), b(255, 0.0f);
    for (int a = 0; a < 3; ++a) {
      const int base = 85 * a;
      if (k && a == k->anchor) {
        // Centre half a pixel up and left of the cell centre: sigmoid(t) = 1/2 - 1/(2 s).
        const double s = k->stride, t = log((0.5 - 0.5 / s) / (0.5 + 0.5 / s));
        b[base + 0] = b[base + 1] = static_cast<float>(t);
        b[base + 2] = static_cast<float>(log(k->cells_w * s / 2 / k->anchor_hw));
        b[base + 3] = static_cast<float>(log(k->cells_h * s / 2 / k->anchor_hh));
        w[base + 4] = static_cast<float>(kGain);
        b[base + 4] = static_cast<float>(-kGain * kThreshold);
        for (int c = 0; c < 80; ++c) b[base + 5 + c] = c == k->cls ? 4.0f : -4.0f;
      } else {
        // No object, the less where the colour is.
        w[base + 4] = -1.0f;
        b[base + 4] = -8.0f;
      }
    }
    g.output(g.conv(from, 255, 1, 1, 1, w, b, name));
  };
  head(person, &person_key, "head_s32");
  head(car, &car_key, "head_s16");
  head(none, nullptr, "head_s8");
  return g.write(path);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: onnx_detector_nets DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  // The networks, and the same with 8-bit weights.
  if (!face_net(dir + "/face_net.onnx", 0) || !person_net(dir + "/person_net.onnx", 0) ||
      !face_net(dir + "/face_net_w8.onnx", 8) || !person_net(dir + "/person_net_w8.onnx", 8)) {
    fprintf(stderr, "onnx_detector_nets: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
