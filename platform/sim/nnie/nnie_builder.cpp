// Assembles network images for the simulated network engine.
#include "zelk_nnie_builder.h"

#include <math.h>
#include <string.h>

namespace zelk_nnie {

namespace {

// Stores the low byte first, the order in which the parser's cursor reads a word back: 0x01020304
// becomes 04 03 02 01. Negative weights and parameters come here cast to uint32_t, so their two's
// complement bits are kept.
void put32(std::vector<uint8_t> &o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t> &o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}

// Must give the same result as pool_out in the parser, which works out each layer's shape again
// from the parameters. If they differed, later weight counts and declared output shapes would no
// longer fit. For in 5, k 2, s 2, pad 0, floor mode gives 3 / 2 + 1 = 2 and ceiling mode gives 4 /
// 2 + 1 = 3.
uint32_t pool_size(uint32_t in, uint32_t k, uint32_t s, uint32_t pad, bool ceil_mode) {
  const uint64_t span = static_cast<uint64_t>(in) + 2ull * pad;
  if (s == 0 || (!ceil_mode && span < k)) return 0;
  // Ceiling mode: windows may be cut short at the end (a span shorter than
  // the kernel gives one window), but none starts beyond the data.
  uint64_t out = span < k ? 1 : ceil_mode ? (span - k + s - 1) / s + 1 : (span - k) / s + 1;
  // Drops a last window that would start at or past the end of the data. In ceiling mode in 3, k
  // 2, s 3 gives 2 windows, but the second would start at 3, so 1 is left. In floor mode with pad
  // < k this never applies.
  if (out > 1 && (out - 1) * s >= static_cast<uint64_t>(in) + pad) --out;
  return out > MAX_DIM ? 0 : static_cast<uint32_t>(out);
}

// Output size of a dilated window sweep (as qconv_out_size); 0 when none fits.
uint32_t dilated_size(uint32_t in, uint32_t k, uint32_t s, uint32_t pad, uint32_t d) {
  // A dilated kernel covers d * (k - 1) + 1 inputs, so span is the furthest position at which a
  // window can start. For in 8, k 3, pad 2, d 2 it is 8 + 4 - 4 - 1 = 7, which gives 8 outputs at
  // stride 1. The sum is signed because a kernel wider than the padded input makes it negative.
  const int64_t span = static_cast<int64_t>(in) + 2 * static_cast<int64_t>(pad) - static_cast<int64_t>(d) * (k - 1) - 1;
  if (s == 0 || span < 0) return 0;
  const int64_t out = span / s + 1;
  return out > MAX_DIM ? 0 : static_cast<uint32_t>(out);
}

}  // namespace

// Rounds to the nearest 1/4096 with halves away from zero, so 0.5 becomes 2048 and -1.5 / 4096
// becomes -2. The engine's round_q12 sends halves upward instead, so the two are not
// interchangeable on negative halves.
int32_t q12(double v) {
  const double s = v * 4096.0;
  const double r = s >= 0 ? floor(s + 0.5) : -floor(-s + 0.5);
  // The range is checked while the value is still a double, because converting an out-of-range
  // double to int32_t is undefined. 600000.0 scales to 2457600000 and saturates to INT32_MAX.
  if (r > 2147483647.0) return INT32_MAX;
  if (r < -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(r);
}

// Starts with one empty segment, so that segs_.back() exists for the other methods from the first
// call.
builder::builder() : tmp_size_(4096), ok_(true), segs_(1) {}

// Tensor ids and weight offsets are counted per segment and start again at 0 here. Tensors
// returned before this call must not be used after it, since valid() looks ids up in the latest
// segment.
void builder::new_segment() { segs_.emplace_back(); }

// Failure is sticky: ok_ stays false and image() then returns nothing. The id of -1 is refused by
// valid(), so a caller can chain calls without testing each result and look only at the final
// image.
tensor builder::fail() {
  ok_ = false;
  return tensor{-1, 0, 0, 0};
}

// The id range is tested before the id is used as an index. The shape is compared too, so a handle
// whose fields do not match the recorded tensor is refused.
bool builder::valid(const tensor &t) const {
  const seg_rec &s = segs_.back();
  return t.id >= 0 && static_cast<size_t>(t.id) < s.tensors.size() && s.tensors[t.id].c == t.c &&
         s.tensors[t.id].h == t.h && s.tensors[t.id].w == t.w;
}

tensor builder::input(const std::string &name, uint32_t chn, uint32_t height, uint32_t width, uint32_t node_id) {
  seg_rec &s = segs_.back();
  // A name must be shorter than its field, because the parser rejects a name without a terminating
  // NUL inside it.
  if (name.size() >= NODE_NAME_LEN || chn == 0 || height == 0 || width == 0 || s.src.size() >= MAX_NODES ||
      s.tensors.size() >= V2_MAX_TENSORS)
    return fail();
  tensor t{static_cast<int32_t>(s.tensors.size()), chn, height, width};
  s.tensors.push_back(t);
  // Type 1 is the one input type the parser accepts; it stands for 8-bit planes.
  s.src.push_back(node_rec{1, width, height, chn, node_id, static_cast<uint32_t>(t.id), name});
  return t;
}

// The common last step of the layer methods. It records the output tensor and then the layer that
// writes it, so a tensor's id is its index and layers stand in execution order. Only `a` is
// validated here; methods with a second operand check `b` themselves. A size of 0 from a window
// that does not fit is also refused here.
tensor builder::add_layer(uint32_t op, const tensor &a, const tensor &b, uint32_t c, uint32_t h, uint32_t w,
                          const int32_t p[6], uint32_t woff) {
  seg_rec &s = segs_.back();
  if (!valid(a) || c == 0 || h == 0 || w == 0 || s.layers.size() >= V2_MAX_LAYERS || s.tensors.size() >= V2_MAX_TENSORS)
    return fail();
  const op_info *info = find_op(op);
  // Keeps the highest version that the layers so far require, which image() writes when no version
  // was set.
  if (info != nullptr && info->since > needs_) needs_ = info->since;
  tensor t{static_cast<int32_t>(s.tensors.size()), c, h, w};
  s.tensors.push_back(t);
  layer_rec l;
  l.op = op;
  l.in0 = static_cast<uint32_t>(a.id);
  // A single-input layer must store 0 here, since the parser rejects other values for it.
  l.in1 = b.id >= 0 ? static_cast<uint32_t>(b.id) : 0u;
  l.out = static_cast<uint32_t>(t.id);
  for (int i = 0; i < 6; ++i) l.p[i] = p[i];
  l.woff = woff;
  s.layers.push_back(l);
  return t;
}

tensor builder::conv(const tensor &in, uint32_t out_chn, uint32_t kernel, uint32_t stride, uint32_t pad,
                     const std::vector<int32_t> &weights, const std::vector<int32_t> &bias) {
  if (!valid(in) || out_chn == 0 || kernel == 0 || stride == 0 || pad >= kernel) return fail();
  // Weights run by output channel, input channel, row and column, as run_conv indexes them, with
  // one bias per output channel after them. A 3x3 kernel from 3 to 16 channels needs 432 weights
  // and 16 biases.
  if (weights.size() != static_cast<size_t>(out_chn) * in.c * kernel * kernel || bias.size() != out_chn) return fail();
  const uint32_t oh = pool_size(in.h, kernel, stride, pad, false), ow = pool_size(in.w, kernel, stride, pad, false);
  if (oh == 0 || ow == 0) return fail();
  seg_rec &s = segs_.back();
  // Taken before the block is appended, so it is the block's first index, counted in 32-bit words
  // and not bytes.
  const uint32_t woff = static_cast<uint32_t>(s.weights.size());
  s.weights.insert(s.weights.end(), weights.begin(), weights.end());
  s.weights.insert(s.weights.end(), bias.begin(), bias.end());
  const int32_t p[6] = {static_cast<int32_t>(out_chn), static_cast<int32_t>(kernel), static_cast<int32_t>(stride),
                        static_cast<int32_t>(pad), 0, 0};
  return add_layer(OP_CONV, in, tensor{-1, 0, 0, 0}, out_chn, oh, ow, p, woff);
}

tensor builder::qconv(const tensor &in, const qconv_params &q, const std::vector<int32_t> &weights,
                      const std::vector<int32_t> &bias, const std::vector<int32_t> &shift, int32_t limit) {
  return qconv_block(OP_QCONV, in, q, weights, bias, {&shift}, limit);
}

tensor builder::qconv_ms(const tensor &in, const qconv_params &q, const std::vector<int32_t> &weights,
                         const std::vector<int32_t> &bias, const std::vector<int32_t> &pre_shift,
                         const std::vector<int32_t> &multiplier, const std::vector<int32_t> &shift, int32_t limit) {
  // The order of this list is the order in the image. The engine finds the multipliers at two
  // channel counts past the weights (after bias and pre_shift) and the shifts right after them, so
  // reordering it would swap the tables.
  return qconv_block(OP_QCONV_MS, in, q, weights, bias, {&pre_shift, &multiplier, &shift}, limit);
}

// Writes one block: weights, biases, the per-channel tables in the order given, then a single
// limit word. Depthwise 8 to 8 channels with kernel 3 and three tables takes 72 + 8 + 24 + 1 = 105
// words.
tensor builder::qconv_block(uint32_t op, const tensor &in, const qconv_params &q, const std::vector<int32_t> &weights,
                            const std::vector<int32_t> &bias, const std::vector<const std::vector<int32_t> *> &per_chn,
                            int32_t limit) {
  // The test for zero groups has to come before the two remainders, which would otherwise divide
  // by zero.
  if (!valid(in) || q.out_chn == 0 || q.out_chn > MAX_DIM || q.kernel == 0 || q.kernel > MAX_QCONV_KERNEL ||
      q.stride == 0 || q.stride > MAX_QCONV_KERNEL || q.dilation == 0 || q.dilation > MAX_QCONV_KERNEL ||
      q.groups == 0 || in.c % q.groups != 0 || q.out_chn % q.groups != 0 || q.pad > 65535)
    return fail();
  const uint64_t nw = static_cast<uint64_t>(q.out_chn) * (in.c / q.groups) * q.kernel * q.kernel;
  if (weights.size() != nw || bias.size() != q.out_chn) return fail();
  for (const std::vector<int32_t> *v : per_chn)
    if (v->size() != q.out_chn) return fail();
  const uint32_t oh = dilated_size(in.h, q.kernel, q.stride, q.pad, q.dilation);
  const uint32_t ow = dilated_size(in.w, q.kernel, q.stride, q.pad, q.dilation);
  if (oh == 0 || ow == 0) return fail();
  seg_rec &s = segs_.back();
  const uint32_t woff = static_cast<uint32_t>(s.weights.size());
  s.weights.insert(s.weights.end(), weights.begin(), weights.end());
  s.weights.insert(s.weights.end(), bias.begin(), bias.end());
  for (const std::vector<int32_t> *v : per_chn) s.weights.insert(s.weights.end(), v->begin(), v->end());
  s.weights.push_back(limit);
  const int32_t p[6] = {static_cast<int32_t>(q.out_chn), static_cast<int32_t>(q.kernel), static_cast<int32_t>(q.stride),
                        static_cast<int32_t>(q.pad), static_cast<int32_t>(q.groups), static_cast<int32_t>(q.dilation)};
  return add_layer(op, in, tensor{-1, 0, 0, 0}, q.out_chn, oh, ow, p, woff);
}

// The engine computes in * multiplier / 2^shift, rounds it and clamps it to +-limit. With
// multiplier 3, shift 1 and limit 127, 5 gives 7.5 and so 8, and 100 gives 150 and so 127. The
// ranges of shift and limit are checked at parse time, not here.
tensor builder::rescale(const tensor &in, int32_t multiplier, uint32_t shift, int32_t limit) {
  const int32_t p[6] = {multiplier, static_cast<int32_t>(shift), limit, 0, 0, 0};
  return add_layer(OP_RESCALE, in, tensor{-1, 0, 0, 0}, in.c, in.h, in.w, p, 0);
}

tensor builder::sigmoid(const tensor &in, uint32_t in_bits) {
  const int32_t p[6] = {static_cast<int32_t>(in_bits), 0, 0, 0, 0, 0};
  return add_layer(OP_SIGMOID, in, tensor{-1, 0, 0, 0}, in.c, in.h, in.w, p, 0);
}

tensor builder::product(const tensor &a, const tensor &b, int32_t multiplier, uint32_t shift, int32_t limit) {
  if (!valid(a) || !valid(b) || a.c != b.c) return fail();
  // A 1x1 `b` is spread over each plane of `a`. When `a` is 1x1 as well, the plain element-wise
  // form is chosen, which gives the same values.
  const bool per_chn = b.h == 1 && b.w == 1 && (a.h != 1 || a.w != 1);
  if (!per_chn && (a.h != b.h || a.w != b.w)) return fail();
  const int32_t p[6] = {multiplier, static_cast<int32_t>(shift), limit, per_chn ? 1 : 0, 0, 0};
  return add_layer(OP_PRODUCT, a, b, a.c, a.h, a.w, p, 0);
}

// Each output row or column has three words: two source indices and the weight of the second in
// 1/32768. {4, 5, 8192} mixes 3/4 of row 4 with 1/4 of row 5. The row table must come first, as
// the engine finds the columns 3 * out_h words later.
tensor builder::resize(const tensor &in, uint32_t out_h, uint32_t out_w, const std::vector<int32_t> &rows,
                       const std::vector<int32_t> &cols) {
  if (!valid(in) || out_h == 0 || out_w == 0 || out_h > MAX_DIM || out_w > MAX_DIM || rows.size() != 3u * out_h ||
      cols.size() != 3u * out_w)
    return fail();
  seg_rec &s = segs_.back();
  const uint32_t woff = static_cast<uint32_t>(s.weights.size());
  s.weights.insert(s.weights.end(), rows.begin(), rows.end());
  s.weights.insert(s.weights.end(), cols.begin(), cols.end());
  const int32_t p[6] = {static_cast<int32_t>(out_h), static_cast<int32_t>(out_w), 0, 0, 0, 0};
  return add_layer(OP_RESIZE, in, tensor{-1, 0, 0, 0}, in.c, out_h, out_w, p, woff);
}

tensor builder::softmax(const tensor &in, uint32_t in_bits) {
  const int32_t p[6] = {static_cast<int32_t>(in_bits), 0, 0, 0, 0, 0};
  return add_layer(OP_SOFTMAX, in, tensor{-1, 0, 0, 0}, in.c, in.h, in.w, p, 0);
}

tensor builder::relu(const tensor &in) {
  const int32_t p[6] = {0, 0, 0, 0, 0, 0};
  return add_layer(OP_RELU, in, tensor{-1, 0, 0, 0}, in.c, in.h, in.w, p, 0);
}

tensor builder::leaky_relu(const tensor &in, int32_t slope_q12) {
  const int32_t p[6] = {slope_q12, 0, 0, 0, 0, 0};
  return add_layer(OP_LEAKY_RELU, in, tensor{-1, 0, 0, 0}, in.c, in.h, in.w, p, 0);
}

// Sizes that come out as 0 are left for add_layer to refuse. Padding must be smaller than the
// kernel, a rule the parser applies too.
tensor builder::pool(uint32_t op, const tensor &in, uint32_t kernel, uint32_t stride, uint32_t pad, bool ceil_mode) {
  if (!valid(in) || kernel == 0 || stride == 0 || pad >= kernel) return fail();
  const uint32_t oh = pool_size(in.h, kernel, stride, pad, ceil_mode);
  const uint32_t ow = pool_size(in.w, kernel, stride, pad, ceil_mode);
  const int32_t p[6] = {static_cast<int32_t>(kernel), static_cast<int32_t>(stride), static_cast<int32_t>(pad),
                        ceil_mode ? 1 : 0, 0, 0};
  return add_layer(op, in, tensor{-1, 0, 0, 0}, in.c, oh, ow, p, 0);
}

tensor builder::max_pool(const tensor &in, uint32_t kernel, uint32_t stride, uint32_t pad, bool ceil_mode) {
  return pool(OP_MAX_POOL, in, kernel, stride, pad, ceil_mode);
}

tensor builder::avg_pool(const tensor &in, uint32_t kernel, uint32_t stride, uint32_t pad, bool ceil_mode) {
  return pool(OP_AVG_POOL, in, kernel, stride, pad, ceil_mode);
}

tensor builder::upsample(const tensor &in, uint32_t factor) {
  if (factor == 0) return fail();
  const int32_t p[6] = {static_cast<int32_t>(factor), 0, 0, 0, 0, 0};
  return add_layer(OP_UPSAMPLE, in, tensor{-1, 0, 0, 0}, in.c, in.h * factor, in.w * factor, p, 0);
}

tensor builder::concat(const tensor &a, const tensor &b) {
  // Only `b` is checked here because add_layer checks `a`. The channels of `a` come first in the
  // result.
  if (!valid(b) || a.h != b.h || a.w != b.w) return fail();
  const int32_t p[6] = {0, 0, 0, 0, 0, 0};
  return add_layer(OP_CONCAT, a, b, a.c + b.c, a.h, a.w, p, 0);
}

tensor builder::add(const tensor &a, const tensor &b) {
  if (!valid(b) || a.c != b.c || a.h != b.h || a.w != b.w) return fail();
  const int32_t p[6] = {0, 0, 0, 0, 0, 0};
  return add_layer(OP_ADD, a, b, a.c, a.h, a.w, p, 0);
}

tensor builder::add_per_channel(const tensor &a, const tensor &b) {
  if (!valid(b) || a.c != b.c || b.h != 1 || b.w != 1) return fail();
  const int32_t p[6] = {1, 0, 0, 0, 0, 0};
  const tensor t = add_layer(OP_ADD, a, b, a.c, a.h, a.w, p, 0);
  // The per-channel mode of OP_ADD is accepted only from version 3, while the version recorded for
  // the op covers the plain mode too, so the need is raised by hand.
  if (t.id >= 0 && needs_ < IMAGE_VERSION_3) needs_ = IMAGE_VERSION_3;
  return t;
}

// With hwc_order the values are taken cell by cell, all channels of one cell together: 4 channels
// of 2x2 reshaped to 1x4x4 give one row per cell. Without it the values keep their order.
tensor builder::reshape(const tensor &in, uint32_t c, uint32_t h, uint32_t w, bool hwc_order) {
  if (static_cast<uint64_t>(c) * h * w != static_cast<uint64_t>(in.c) * in.h * in.w) return fail();
  const int32_t p[6] = {static_cast<int32_t>(c), static_cast<int32_t>(h), static_cast<int32_t>(w), hwc_order ? 1 : 0,
                        0, 0};
  return add_layer(OP_RESHAPE, in, tensor{-1, 0, 0, 0}, c, h, w, p, 0);
}

void builder::output(const tensor &t, const std::string &name, uint32_t type, uint32_t node_id) {
  output_declared(t, name, type, t.c, t.h, t.w);
  // After any failure dst may be empty, so back() is reached only while ok_ holds.
  if (ok_) segs_.back().dst.back().node_id = node_id;
}

// Records the shape given by the caller without comparing it with the tensor's, so a node can
// declare a different one. The parser checks such a shape only against its limits.
void builder::output_declared(const tensor &t, const std::string &name, uint32_t type, uint32_t chn, uint32_t height,
                              uint32_t width) {
  seg_rec &s = segs_.back();
  if (!valid(t) || name.size() >= NODE_NAME_LEN || s.dst.size() >= MAX_NODES) {
    fail();
    return;
  }
  s.dst.push_back(node_rec{type, width, height, chn, 0, static_cast<uint32_t>(t.id), name});
}

// Writes the header, then for each segment its own header, inputs, outputs, layers and weights.
// parse_segment reads in exactly this order, so a field added or moved here must change there as
// well.
std::vector<uint8_t> builder::image() const {
  std::vector<uint8_t> o;
  if (!ok_) return o;
  put32(o, IMAGE_MAGIC);
  put16(o, version_ != 0 ? version_ : needs_);
  put16(o, static_cast<uint16_t>(HEADER_SIZE));
  put32(o, 0);  // image size, patched below
  put32(o, tmp_size_);
  put32(o, static_cast<uint32_t>(segs_.size()));
  put32(o, 0);
  put32(o, 0);
  put32(o, 0);
  for (const seg_rec &s : segs_) {
    const size_t start = o.size();
    put32(o, 0);  // segment size, patched below
    put16(o, static_cast<uint16_t>(s.src.size()));
    put16(o, static_cast<uint16_t>(s.dst.size()));
    put32(o, static_cast<uint32_t>(s.tensors.size()));
    put32(o, static_cast<uint32_t>(s.layers.size()));
    put32(o, static_cast<uint32_t>(s.weights.size()));
    put32(o, 0);  // plain CNN
    put32(o, 0);
    put32(o, 0);
    for (int dir = 0; dir < 2; ++dir)
      for (const node_rec &n : dir == 0 ? s.src : s.dst) {
        put32(o, n.type);
        put32(o, n.width);
        put32(o, n.height);
        put32(o, n.chn);
        put32(o, n.node_id);
        put32(o, n.tensor);
        put32(o, 0);
        put32(o, 0);
        // The zero fill supplies the terminating NUL and the padding; the name copied over it is
        // already known to be shorter than the field.
        char name[NODE_NAME_LEN] = {0};
        memcpy(name, n.name.data(), n.name.size());
        o.insert(o.end(), name, name + NODE_NAME_LEN);
      }
    for (const layer_rec &l : s.layers) {
      put16(o, static_cast<uint16_t>(l.op));
      put16(o, 0);
      put32(o, l.in0);
      put32(o, l.in1);
      put32(o, l.out);
      for (int i = 0; i < 6; ++i) put32(o, static_cast<uint32_t>(l.p[i]));
      put32(o, l.woff);
      put32(o, 0);
    }
    for (int32_t w : s.weights) put32(o, static_cast<uint32_t>(w));
    // Counted from the size word itself, so the segment header is included, as the parser expects.
    const uint32_t n = static_cast<uint32_t>(o.size() - start);
    for (int i = 0; i < 4; ++i) o[start + i] = static_cast<uint8_t>(n >> (8 * i));
  }
  const uint32_t total = static_cast<uint32_t>(o.size());
  // Offset 8 follows the 4-byte magic and the two 16-bit fields.
  for (int i = 0; i < 4; ++i) o[8 + i] = static_cast<uint8_t>(total >> (8 * i));
  return o;
}

// ---- Colour-keyed networks ----------------------------------------------

namespace {

// 1x1 convolution of the 3 input planes B, G, R into one colour score per
// pixel (Q12 of the plain score).
tensor colour_score(builder &b, const tensor &in, const colour_key &k) {
  return b.conv(in, 1, 1, 1, 0, {q12(k.kb), q12(k.kg), q12(k.kr)}, {q12(k.bias)});
}

// Per-cell planes: `chn` planes where plane i = gain[i] x score + add[i].
tensor spread(builder &b, const tensor &score, const std::vector<float> &gain, const std::vector<float> &add) {
  // `gain` and `add` must have equal lengths, as one index walks both, and `score` must have a
  // single channel or the weight count in conv() will not match.
  std::vector<int32_t> w, bias;
  for (size_t i = 0; i < gain.size(); ++i) {
    w.push_back(q12(gain[i]));
    bias.push_back(q12(add[i]));
  }
  return b.conv(score, static_cast<uint32_t>(gain.size()), 1, 1, 0, w, bias);
}

}  // namespace

std::vector<uint8_t> colour_face_net(const face_net_desc &d) {
  builder b;
  const tensor in = b.input("data", 3, d.height, d.width);
  const tensor score = colour_score(b, in, d.key);
  const uint32_t strides[4] = {8, 16, 32, 64};
  tensor box[4], cls[4], mark[4];
  for (int i = 0; i < 4; ++i) {
    const uint32_t s = strides[i], a = d.anchors[i];
    // A cell covers s x s pixels; the last row and column of cells may be cut short.
    const tensor cell = b.avg_pool(score, s, s, 0, true);
    std::vector<float> g, z;
    for (uint32_t k = 0; k < a; ++k) {
      g.push_back(0.0f);
      g.push_back(d.gain);
      z.push_back(0.0f);
      z.push_back(0.0f);
    }
    const tensor sc = spread(b, cell, g, z);
    const uint32_t priors = cell.h * cell.w * a;
    // Each cell holds `a` pairs of planes (0, gain x score). Cell-by-cell order turns them into
    // `a` consecutive rows of 2, which the default plane order would not.
    cls[i] = b.reshape(sc, 1, priors, 2, true);
    const tensor zb = spread(b, cell, std::vector<float>(4 * a, 0.0f), std::vector<float>(4 * a, 0.0f));
    box[i] = b.reshape(zb, 1, priors, 4, true);
    const tensor zm = spread(b, cell, std::vector<float>(10 * a, 0.0f), std::vector<float>(10 * a, 0.0f));
    mark[i] = b.reshape(zm, 1, priors, 10, true);
  }
  // Separate loops fix the node order as four boxes, four classes, four marks, matching names 0 to
  // 3, 4 to 7 and 8 to 11.
  for (int i = 0; i < 4; ++i) b.output(box[i], d.names[i] ? d.names[i] : "");
  for (int i = 0; i < 4; ++i) b.output(cls[i], d.names[4 + i] ? d.names[4 + i] : "");
  for (int i = 0; i < 4; ++i) b.output(mark[i], d.names[8 + i] ? d.names[8 + i] : "");
  return b.image();
}

std::vector<uint8_t> colour_person_net(const person_net_desc &d) {
  static const char *const kDefault[3] = {"layer82-conv", "layer94-conv", "layer106-conv"};
  builder b;
  const tensor in = b.input("data", 3, d.height, d.width);
  const tensor score = colour_score(b, in, d.key);
  const uint32_t steps[3] = {32, 16, 8};
  // Divided by 4096 here because spread() multiplies by 4096 again: a rest of -8192 becomes -2.0
  // and then -8192.
  const float rest = static_cast<float>(d.rest) / 4096.0f;
  for (int i = 0; i < 3; ++i) {
    // Floor mode drops partial cells, unlike the face network: a side of 420 at step 32 gives 13
    // cells and leaves 4 pixels out.
    const tensor cell = b.avg_pool(score, steps[i], steps[i], 0, false);
    std::vector<float> g(255, 0.0f), add(255, rest);
    for (uint32_t k = 0; k < 3; ++k) {
      g[85 * k + 4] = d.gain;
      add[85 * k + 4] = d.offset;
      // Each of the three groups of 85 planes gets the score in plane 4 and in one class plane.
      // For cls 3 the class planes are 8, 93 and 178; the remainder keeps the index inside its
      // group.
      g[85 * k + 5 + d.cls % 80] = d.gain;
      add[85 * k + 5 + d.cls % 80] = d.offset;
    }
    const tensor planes = spread(b, cell, g, add);
    b.output(planes, d.names[i] ? d.names[i] : kDefault[i]);
  }
  return b.image();
}

std::vector<uint8_t> colour_mask_net(uint32_t width, uint32_t height, const std::vector<colour_key> &keys, float gain,
                                     const char *name) {
  builder b;
  const tensor in = b.input("data", 3, height, width);
  tensor pairs{-1, 0, 0, 0};
  for (size_t k = 0; k < keys.size(); ++k) {
    const tensor score = colour_score(b, in, keys[k]);
    // A kernel as long as the longer side gives one 1x1 cell averaging the whole picture. Ceiling
    // mode is needed because floor mode finds no window along the shorter side. The parser takes
    // pooling kernels up to 256, which bounds both sides.
    const tensor whole = b.avg_pool(score, width > height ? width : height, 1, 0, true);
    const tensor pair = spread(b, whole, {0.0f, gain}, {0.0f, 0.0f});
    pairs = k == 0 ? pair : b.concat(pairs, pair);
  }
  // Flattens the pairs to one row: 0, score 0, 0, score 1 and so on. With no keys `pairs` is still
  // the invalid handle, so reshape fails and the image is empty.
  b.output(b.reshape(pairs, 1, 1, pairs.c * pairs.h * pairs.w), name ? name : "prob");
  return b.image();
}

}  // namespace zelk_nnie
