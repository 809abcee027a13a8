// Builder of network images for the simulated network engine (libnnie.so),
// for tests and host programs: a network is assembled from layers and
// weights and serialised in the engine's image format (docs/platform.md,
// "Network engine"). Version 1 images hold Q12 values (v / 4096): byte b of
// an input plane enters as b * 4096. Version 2 images add the quantised
// convolution (8-bit weights, a right shift per output channel, nnie_qconv.h)
// and the rescale, whose scales the network chooses tensor by tensor; there
// byte b enters as the integer b. Version 3 adds the quantised convolution
// with a multiplier and shift per output channel (OP_QCONV_MS), so that each
// channel's 8-bit weights use their full range. The builder writes the
// lowest version whose ops the network uses (or the version asked for).
//
// Colour-keyed helpers at the end build small networks in the exact output
// layouts of the face network, the person network and the mask classifier.
#ifndef ZELK_NNIE_BUILDER_H
#define ZELK_NNIE_BUILDER_H

#include <stdint.h>

#include <string>
#include <vector>

namespace zelk_nnie {

// Image format, versions 1 to 3.
const uint32_t IMAGE_MAGIC = 0x54454E5Au;  // "ZNET" little-endian
const uint16_t IMAGE_VERSION_1 = 1;        // Q12 values throughout
const uint16_t IMAGE_VERSION_2 = 2;        // per-tensor scales: quantised convolution, rescale
const uint16_t IMAGE_VERSION_3 = 3;        // version 2 and per-channel multipliers (OP_QCONV_MS)
const uint16_t IMAGE_VERSION = IMAGE_VERSION_3;  // the newest
const uint32_t HEADER_SIZE = 32;
const uint32_t SEG_HEADER_SIZE = 32;
const uint32_t NODE_SIZE = 64;
const uint32_t LAYER_SIZE = 48;
const uint32_t NODE_NAME_LEN = 32;
const uint32_t MAX_SEGMENTS = 8;
const uint32_t MAX_NODES = 16;
const uint32_t MAX_DIM = 65535;
// Limits of a version-1 segment.
const uint32_t MAX_TENSORS = 256;
const uint32_t MAX_LAYERS = 256;
const uint32_t MAX_TENSOR_ELEMS = 1u << 22;
const uint64_t MAX_SEGMENT_WORK = 1ull << 31;  // multiply-adds and window reads per image
// Limits of a version-2 segment (full-size networks).
const uint32_t V2_MAX_TENSORS = 1024;
const uint32_t V2_MAX_LAYERS = 1024;
const uint32_t V2_MAX_TENSOR_ELEMS = 1u << 24;
const uint64_t V2_MAX_SEGMENT_WORK = 1ull << 36;
// OP_CONV (either version).
const uint32_t MAX_CONV_TERMS = 4096;      // in_chn x k x k of one output value
const int32_t MAX_WEIGHT = (1 << 20) - 1;  // |weight| in Q12, i.e. < 256.0
// OP_QCONV (version 2).
const uint32_t MAX_QCONV_TERMS = 1u << 16;  // in_chn / groups x k x k of one output value
const uint32_t MAX_QCONV_KERNEL = 64;       // also the largest stride and dilation
const int32_t MAX_QWEIGHT = 127;
const int32_t MAX_QSHIFT = 31;
// OP_QCONV_MS (version 3): per output channel a pre-shift (0 ... MAX_QSHIFT),
// a multiplier (1 ... MAX_QMULT) and a final shift (0 ... MAX_QMS_SHIFT).
const int32_t MAX_QMULT = 32767;
const int32_t MAX_QMS_SHIFT = 62;

enum op_code {
  OP_CONV = 1,       // p0 out chn, p1 kernel, p2 stride, p3 pad; weights [out][in][ky][kx] then bias [out]
  OP_RELU = 2,
  OP_LEAKY_RELU = 3, // p0 slope (Q12) for negative values
  OP_MAX_POOL = 4,   // p0 kernel, p1 stride, p2 pad, p3 1 = ceil output size
  OP_AVG_POOL = 5,   // as OP_MAX_POOL; divides by the in-bounds count
  OP_UPSAMPLE = 6,   // p0 factor (nearest)
  OP_CONCAT = 7,     // in0, in1 along channels
  OP_ADD = 8,        // in0 + in1, saturated; p0 1 (version 3): in1 one value per channel (c x 1 x 1)
  OP_RESHAPE = 9,    // p0 c, p1 h, p2 w, p3 read order: 0 c-h-w, 1 h-w-c
  // Version 2 only.
  OP_QCONV = 10,     // p0 out chn, p1 kernel, p2 stride, p3 pad, p4 groups, p5 dilation; block of nnie_qconv.h
  OP_RESCALE = 11,   // p0 multiplier, p1 shift (0..31), p2 limit (>= 1): clamp(floor(x * p0 / 2^p1 + 1/2), +-p2)
  // Version 3 only.
  OP_QCONV_MS = 12,  // parameters as OP_QCONV; block of nnie_qconv.h with a multiplier per output channel
  OP_SIGMOID = 13,   // p0 input fractional bits (0..31); the logistic in 15 fractional bits (nnie_sigmoid.h)
  // in0 x in1, both read saturated to 16 bits, p0 multiplier (not INT32_MIN), p1 shift (0..62), p2 limit (>= 1),
  // p3 0: in1 of in0's shape, 1: in1 of in0's channels x 1 x 1 (one value per channel):
  // clamp(floor(a b p0 / 2^p1 + 1/2), +-p2)
  OP_PRODUCT = 14,
  // p0 out height, p1 out width; weight block: per output row (i0, i1, w1), then per output column the same:
  // source rows / columns i0, i1 and the weight of i1 in 15 fractional bits (0..32768);
  // out = floor((wy0 (wx0 a + wx1 b) + wy1 (wx0 c + wx1 d)) / 2^30 + 1/2), w0 = 32768 - w1, saturated
  OP_RESIZE = 15,
  OP_SOFTMAX = 16    // p0 input fractional bits (0..31); over the channels, 15 fractional bits (nnie_softmax.h)
};

// What the image format says of each op, read by the parser and the
// builder alike: the first version that has it, whether it reads a second
// tensor (in1) and whether it has a weight block (woff; 0 otherwise). D-300
struct op_info {
  uint32_t op;
  uint16_t since;
  bool binary, weights;
};
const op_info OP_TABLE[] = {
    {OP_CONV, IMAGE_VERSION_1, false, true},      {OP_RELU, IMAGE_VERSION_1, false, false},
    {OP_LEAKY_RELU, IMAGE_VERSION_1, false, false}, {OP_MAX_POOL, IMAGE_VERSION_1, false, false},
    {OP_AVG_POOL, IMAGE_VERSION_1, false, false}, {OP_UPSAMPLE, IMAGE_VERSION_1, false, false},
    {OP_CONCAT, IMAGE_VERSION_1, true, false},    {OP_ADD, IMAGE_VERSION_1, true, false},
    {OP_RESHAPE, IMAGE_VERSION_1, false, false},  {OP_QCONV, IMAGE_VERSION_2, false, true},
    {OP_RESCALE, IMAGE_VERSION_2, false, false},  {OP_QCONV_MS, IMAGE_VERSION_3, false, true},
    {OP_SIGMOID, IMAGE_VERSION_3, false, false},  {OP_PRODUCT, IMAGE_VERSION_3, true, false},
    {OP_RESIZE, IMAGE_VERSION_3, false, true},    {OP_SOFTMAX, IMAGE_VERSION_3, false, false},
};
// The op's row, null for an op the format does not have.
inline const op_info *find_op(uint32_t op) {
  for (const op_info &i : OP_TABLE)
    if (i.op == op) return &i;
  return nullptr;
}

// Geometry of a quantised convolution (OP_QCONV).
struct qconv_params {
  uint32_t out_chn = 1, kernel = 1, stride = 1, pad = 0, groups = 1, dilation = 1;
};

struct tensor {
  int32_t id;  // -1: invalid (a failed builder call)
  uint32_t c, h, w;
};

int32_t q12(double v);  // v * 4096 rounded to nearest, halves away from zero

class builder {
 public:
  builder();

  // Bytes of temporary memory the image asks for (default 4096).
  void set_tmp_size(uint32_t bytes) { tmp_size_ = bytes; }
  // Image version to write: 0 (default) = the lowest that has every op used.
  void set_version(uint16_t v) { version_ = v; }
  // Starts another segment; layers and nodes that follow belong to it.
  void new_segment();

  // An input node: chn planes of height x width bytes.
  tensor input(const std::string &name, uint32_t chn, uint32_t height, uint32_t width, uint32_t node_id = 0);
  // Convolution; weights [out][in][ky][kx] and bias [out], Q12.
  tensor conv(const tensor &in, uint32_t out_chn, uint32_t kernel, uint32_t stride, uint32_t pad,
              const std::vector<int32_t> &weights, const std::vector<int32_t> &bias);
  tensor relu(const tensor &in);
  tensor leaky_relu(const tensor &in, int32_t slope_q12);
  tensor max_pool(const tensor &in, uint32_t kernel, uint32_t stride, uint32_t pad = 0, bool ceil_mode = false);
  tensor avg_pool(const tensor &in, uint32_t kernel, uint32_t stride, uint32_t pad = 0, bool ceil_mode = false);
  tensor upsample(const tensor &in, uint32_t factor);
  tensor concat(const tensor &a, const tensor &b);
  tensor add(const tensor &a, const tensor &b);
  // a + b with b one value per channel of a (c x 1 x 1), saturated (version 3).
  tensor add_per_channel(const tensor &a, const tensor &b);
  // Quantised convolution (version 2): weights [out][in / groups][ky][kx]
  // (-127 ... 127), bias and shift (0 ... 31) per output channel, the output
  // limit (>= 1). Value ranges are the parser's to check.
  tensor qconv(const tensor &in, const qconv_params &p, const std::vector<int32_t> &weights,
               const std::vector<int32_t> &bias, const std::vector<int32_t> &shift, int32_t limit);
  // clamp(floor(x * multiplier / 2^shift + 1/2), -limit, limit) (version 2).
  tensor rescale(const tensor &in, int32_t multiplier, uint32_t shift, int32_t limit);
  // Quantised convolution with per-channel requantisation (version 3):
  // weights and bias as qconv; per output channel a pre-shift (0 ... 31),
  // a multiplier (1 ... MAX_QMULT) and a shift (0 ... MAX_QMS_SHIFT); the
  // output limit (>= 1). Arithmetic in nnie_qconv.h; ranges are the parser's to check.
  tensor qconv_ms(const tensor &in, const qconv_params &p, const std::vector<int32_t> &weights,
                  const std::vector<int32_t> &bias, const std::vector<int32_t> &pre_shift,
                  const std::vector<int32_t> &multiplier, const std::vector<int32_t> &shift, int32_t limit);
  // The logistic of values with in_bits fractional bits (0 ... 31), in 15
  // fractional bits (version 3).
  tensor sigmoid(const tensor &in, uint32_t in_bits);
  // a x b x multiplier / 2^shift rounded and clamped to +-limit, both read
  // saturated to 16 bits; b of a's shape, or of a's channels x 1 x 1 (version 3).
  tensor product(const tensor &a, const tensor &b, int32_t multiplier, uint32_t shift, int32_t limit);
  // Softmax over the channels of values with in_bits fractional bits (0 ...
  // 31), in 15 fractional bits (version 3).
  tensor softmax(const tensor &in, uint32_t in_bits);
  // Resize to out_h x out_w by per-axis tables (version 3): rows and cols
  // hold (i0, i1, w1) per output row and column (see OP_RESIZE).
  tensor resize(const tensor &in, uint32_t out_h, uint32_t out_w, const std::vector<int32_t> &rows,
                const std::vector<int32_t> &cols);
  // Same values in a new shape; hwc_order reads the input position by
  // position (all channels of (0,0), then of (0,1), ...) instead of plane by plane.
  tensor reshape(const tensor &in, uint32_t c, uint32_t h, uint32_t w, bool hwc_order = false);

  // An output node bound to `t`, of blob type `type` (0: signed 32-bit Q12).
  void output(const tensor &t, const std::string &name, uint32_t type = 0, uint32_t node_id = 0);
  // An output node whose declared shape differs from the tensor's (to test
  // how callers and the engine treat inconsistent networks).
  void output_declared(const tensor &t, const std::string &name, uint32_t type, uint32_t chn, uint32_t height,
                       uint32_t width);

  bool ok() const { return ok_; }
  // The serialised image; empty when a builder call failed.
  std::vector<uint8_t> image() const;

 private:
  struct node_rec {
    uint32_t type, width, height, chn, node_id, tensor;
    std::string name;
  };
  struct layer_rec {
    uint32_t op, in0, in1, out;
    int32_t p[6];
    uint32_t woff;
  };
  struct seg_rec {
    std::vector<node_rec> src, dst;
    std::vector<layer_rec> layers;
    std::vector<int32_t> weights;
    std::vector<tensor> tensors;
  };
  bool valid(const tensor &t) const;
  tensor add_layer(uint32_t op, const tensor &a, const tensor &b, uint32_t c, uint32_t h, uint32_t w,
                   const int32_t p[6], uint32_t woff);
  tensor fail();
  // OP_QCONV or OP_QCONV_MS: weights, bias, the per-channel words in order, limit.
  tensor qconv_block(uint32_t op, const tensor &in, const qconv_params &q, const std::vector<int32_t> &weights,
                     const std::vector<int32_t> &bias, const std::vector<const std::vector<int32_t> *> &per_chn,
                     int32_t limit);
  tensor pool(uint32_t op, const tensor &in, uint32_t kernel, uint32_t stride, uint32_t pad, bool ceil_mode);

  uint32_t tmp_size_;
  uint16_t version_ = 0;
  uint16_t needs_ = IMAGE_VERSION_1;  // the lowest version with every op used
  bool ok_;
  std::vector<seg_rec> segs_;
};

// ---- Colour-keyed test networks ----------------------------------------
//
// The input is three planes B, G, R. A "key" gives the weights of a colour
// score per pixel: score = kb * B + kg * G + kr * R + bias (plain numbers,
// applied to the 8-bit values), averaged over a cell. With key green =
// {-0.5, 1, -0.5, -64} a cell scores high where it is green.
struct colour_key {
  float kb, kg, kr, bias;
};

// Face-network layout: for each stride s of {8, 16, 32, 64} and its anchor
// count a_s, the cells are rows ceil(H / s) x columns ceil(W / s); the twelve
// outputs hold one row per prior box (row, column, anchor; anchor fastest):
//   boxes  (names[0..3]):  width 4  (dx, dy, dw, dh) = 0
//   scores (names[4..7]):  width 2  (background, face) = (0, gain x cell score)
//   marks  (names[8..11]): width 10 landmarks = 0
// each of height = number of prior boxes, 1 channel, type 0.
struct face_net_desc {
  uint32_t width, height;
  uint32_t anchors[4];  // per stride 8, 16, 32, 64
  colour_key key;
  float gain;           // multiplies the cell score into the face score
  const char *names[12];
};
std::vector<uint8_t> colour_face_net(const face_net_desc &d);

// Person-network layout: three outputs of 255 planes over grids of
// H / s x W / s (s = 32, 16, 8, truncating), names "layer82-conv",
// "layer94-conv", "layer106-conv" by default. For each anchor k, plane
// 85k + 4 (objectness) and plane 85k + 5 + cls = gain x cell score + offset;
// all other planes hold `rest` (Q12 raw value).
struct person_net_desc {
  uint32_t width, height;
  colour_key key;
  float gain, offset;
  uint32_t cls;    // class index that scores (0 = person)
  int32_t rest;    // raw value of the other planes
  const char *names[3];
};
std::vector<uint8_t> colour_person_net(const person_net_desc &d);

// Mask-classifier layout: one output of width g = 2 x keys.size(), height 1,
// 1 channel: for pair k the values (0, gain x score_k averaged over the whole
// picture), so pair k "wins" where colour k dominates.
std::vector<uint8_t> colour_mask_net(uint32_t width, uint32_t height, const std::vector<colour_key> &keys,
                                     float gain, const char *name = "prob");

}  // namespace zelk_nnie

#endif
