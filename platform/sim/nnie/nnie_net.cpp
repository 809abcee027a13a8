// Parsing and CPU execution of the simulated engine's network images.
//
// The parser treats the image as untrusted: it reads only through a bounds-
// checked cursor, checks every count against its limit before using it,
// computes every size in 64 bits, and checks every layer's operands and
// shapes, so that a network that loads can always be run without reading or
// writing outside its tensors. Execution is integer arithmetic only (Q12
// values in version 1, per-tensor scales in version 2, per-channel
// multipliers of the quantised convolution in version 3, 64-bit accumulators,
// saturation to 32 bits), so the results are the same bits on every target.
#include "nnie_net.h"

#include <string.h>

#include <algorithm>
#include <atomic>

#include "nnie_qconv.h"
#include "nnie_sigmoid.h"
#include "nnie_softmax.h"
#include "zelk_fastpath.h"

namespace zelk_nnie {

namespace {

bool reads_two(uint32_t op) {
  const op_info *i = find_op(op);
  return i != nullptr && i->binary;
}

class cursor {
 public:
  cursor(const uint8_t *p, uint32_t n) : p_(p), n_(n), at_(0), bad_(false) {}
  uint32_t u32() {
    if (!need(4)) return 0;
    const uint8_t *q = p_ + at_;
    at_ += 4;
    return static_cast<uint32_t>(q[0]) | static_cast<uint32_t>(q[1]) << 8 | static_cast<uint32_t>(q[2]) << 16 |
           static_cast<uint32_t>(q[3]) << 24;
  }
  uint16_t u16() {
    if (!need(2)) return 0;
    const uint8_t *q = p_ + at_;
    at_ += 2;
    return static_cast<uint16_t>(q[0] | q[1] << 8);
  }
  void bytes(void *out, uint32_t n) {
    if (!need(n)) return;
    memcpy(out, p_ + at_, n);
    at_ += n;
  }
  bool need(uint32_t n) {
    if (bad_ || n > n_ - at_) {
      bad_ = true;
      return false;
    }
    return true;
  }
  uint32_t at() const { return at_; }
  bool bad() const { return bad_; }

 private:
  const uint8_t *p_;
  uint32_t n_;
  uint32_t at_;
  bool bad_;
};

bool read_node(cursor &cur, node *n) {
  n->type = cur.u32();
  n->width = cur.u32();
  n->height = cur.u32();
  n->chn = cur.u32();
  n->node_id = cur.u32();
  n->tensor = cur.u32();
  const uint32_t r0 = cur.u32(), r1 = cur.u32();
  cur.bytes(n->name, NODE_NAME_LEN);
  if (cur.bad() || r0 != 0 || r1 != 0) return false;
  // The name must be NUL-terminated inside its field.
  if (memchr(n->name, 0, NODE_NAME_LEN) == nullptr) return false;
  return true;
}

// What a segment of one image version may hold.
struct seg_limits {
  uint32_t tensors, layers;
  uint64_t elems, work;
};
seg_limits limits_of(uint16_t version) {
  if (version == IMAGE_VERSION_1) return seg_limits{MAX_TENSORS, MAX_LAYERS, MAX_TENSOR_ELEMS, MAX_SEGMENT_WORK};
  return seg_limits{V2_MAX_TENSORS, V2_MAX_LAYERS, V2_MAX_TENSOR_ELEMS, V2_MAX_SEGMENT_WORK};
}

bool dims_ok(uint32_t c, uint32_t h, uint32_t w, uint64_t max_elems) {
  if (c == 0 || h == 0 || w == 0 || c > MAX_DIM || h > MAX_DIM || w > MAX_DIM) return false;
  return static_cast<uint64_t>(c) * h * w <= max_elems;
}

// The geometry of an OP_QCONV layer over input shape a (parameters checked).
qconv_shape qshape(const layer &l, const shape &a, const shape &o) {
  qconv_shape q;
  q.in_c = a.c;
  q.in_h = a.h;
  q.in_w = a.w;
  q.out_c = o.c;
  q.out_h = o.h;
  q.out_w = o.w;
  q.kernel = static_cast<uint32_t>(l.p[1]);
  q.stride = static_cast<uint32_t>(l.p[2]);
  q.pad = static_cast<uint32_t>(l.p[3]);
  q.groups = static_cast<uint32_t>(l.p[4]);
  q.dilation = static_cast<uint32_t>(l.p[5]);
  return q;
}

// Output size of a pooling window sweep; 0 when the parameters do not fit.
uint32_t pool_out(uint32_t in, uint32_t k, uint32_t s, uint32_t pad, bool ceil_mode) {
  const uint64_t span = static_cast<uint64_t>(in) + 2ull * pad;
  if (s == 0 || (!ceil_mode && span < k)) return 0;
  // Ceiling mode: windows may be cut short at the end (a span shorter than
  // the kernel gives one window), but none starts beyond the data.
  uint64_t out = span < k ? 1 : ceil_mode ? (span - k + s - 1) / s + 1 : (span - k) / s + 1;
  if (out > 1 && (out - 1) * s >= static_cast<uint64_t>(in) + pad) --out;
  return out > MAX_DIM ? 0 : static_cast<uint32_t>(out);
}

// Checks one layer against the shapes defined so far and gives its output shape.
bool check_layer(uint16_t version, const layer &l, const std::vector<shape> &shapes, const std::vector<bool> &defined,
                 const std::vector<int32_t> &weights, shape *out) {
  const uint64_t weight_num = weights.size();
  const op_info *info = find_op(l.op);
  if (info == nullptr || info->since > version) return false;
  const uint32_t nt = static_cast<uint32_t>(shapes.size());
  if (l.in0 >= nt || !defined[l.in0]) return false;
  const shape a = shapes[l.in0];
  if (info->binary) {
    if (l.in1 >= nt || !defined[l.in1]) return false;
  } else if (l.in1 != 0) {
    return false;
  }
  if (!info->weights && l.woff != 0) return false;
  const int32_t *p = l.p;
  auto unused_from = [&](int first) {
    for (int i = first; i < 6; ++i)
      if (p[i] != 0) return false;
    return true;
  };
  switch (l.op) {
    case OP_CONV: {
      if (!unused_from(4) || p[0] <= 0 || p[1] <= 0 || p[2] <= 0 || p[3] < 0) return false;
      const uint32_t oc = static_cast<uint32_t>(p[0]), k = static_cast<uint32_t>(p[1]);
      const uint32_t s = static_cast<uint32_t>(p[2]), pad = static_cast<uint32_t>(p[3]);
      if (k > 64 || s > 64 || pad >= k || oc > MAX_DIM) return false;
      if (static_cast<uint64_t>(a.c) * k * k > MAX_CONV_TERMS) return false;
      const uint64_t need = static_cast<uint64_t>(oc) * a.c * k * k + oc;
      if (static_cast<uint64_t>(l.woff) + need > weight_num) return false;
      const uint32_t oh = pool_out(a.h, k, s, pad, false), ow = pool_out(a.w, k, s, pad, false);
      if (oh == 0 || ow == 0) return false;
      *out = shape{oc, oh, ow};
      break;
    }
    case OP_RELU:
      if (!unused_from(0)) return false;
      *out = a;
      break;
    case OP_LEAKY_RELU:
      if (!unused_from(1)) return false;
      *out = a;
      break;
    case OP_MAX_POOL:
    case OP_AVG_POOL: {
      if (!unused_from(4) || p[0] <= 0 || p[1] <= 0 || p[2] < 0 || (p[3] != 0 && p[3] != 1)) return false;
      const uint32_t k = static_cast<uint32_t>(p[0]), s = static_cast<uint32_t>(p[1]);
      const uint32_t pad = static_cast<uint32_t>(p[2]);
      if (k > 256 || s > 256 || pad >= k) return false;
      const uint32_t oh = pool_out(a.h, k, s, pad, p[3] == 1), ow = pool_out(a.w, k, s, pad, p[3] == 1);
      if (oh == 0 || ow == 0) return false;
      *out = shape{a.c, oh, ow};
      break;
    }
    case OP_UPSAMPLE: {
      if (!unused_from(1) || p[0] <= 0 || p[0] > 64) return false;
      const uint32_t f = static_cast<uint32_t>(p[0]);
      const uint64_t h = static_cast<uint64_t>(a.h) * f, w = static_cast<uint64_t>(a.w) * f;
      if (h > MAX_DIM || w > MAX_DIM) return false;
      *out = shape{a.c, static_cast<uint32_t>(h), static_cast<uint32_t>(w)};
      break;
    }
    case OP_CONCAT: {
      if (!unused_from(0)) return false;
      const shape b = shapes[l.in1];
      if (a.h != b.h || a.w != b.w) return false;
      *out = shape{a.c + b.c, a.h, a.w};  // both <= MAX_DIM: no wrap; dims_ok bounds it
      break;
    }
    case OP_ADD: {
      // p0 1: in1 holds one value per channel (version 3).
      if (!unused_from(1) || p[0] < 0 || p[0] > (version >= IMAGE_VERSION_3 ? 1 : 0)) return false;
      const shape b = shapes[l.in1];
      if (a.c != b.c || (p[0] == 1 ? b.h != 1 || b.w != 1 : a.h != b.h || a.w != b.w)) return false;
      *out = a;
      break;
    }
    case OP_RESHAPE: {
      if (!unused_from(4) || p[0] <= 0 || p[1] <= 0 || p[2] <= 0 || (p[3] != 0 && p[3] != 1)) return false;
      const shape r{static_cast<uint32_t>(p[0]), static_cast<uint32_t>(p[1]), static_cast<uint32_t>(p[2])};
      if (!dims_ok(r.c, r.h, r.w, limits_of(version).elems) || r.elems() != a.elems()) return false;
      *out = r;
      break;
    }
    case OP_QCONV:
    case OP_QCONV_MS: {
      // Every parameter within its limit before any product is formed.
      for (int i = 0; i < 6; ++i)
        if (p[i] < (i == 3 ? 0 : 1)) return false;
      const uint32_t oc = static_cast<uint32_t>(p[0]), k = static_cast<uint32_t>(p[1]);
      const uint32_t s = static_cast<uint32_t>(p[2]), pad = static_cast<uint32_t>(p[3]);
      const uint32_t g = static_cast<uint32_t>(p[4]), d = static_cast<uint32_t>(p[5]);
      if (oc > MAX_DIM || k > MAX_QCONV_KERNEL || s > MAX_QCONV_KERNEL || d > MAX_QCONV_KERNEL) return false;
      // The padding is smaller than the dilated kernel's span (as in OP_CONV).
      if (static_cast<uint64_t>(pad) >= static_cast<uint64_t>(d) * (k - 1) + 1) return false;
      if (a.c % g != 0 || oc % g != 0) return false;
      if (static_cast<uint64_t>(a.c / g) * k * k > MAX_QCONV_TERMS) return false;
      const uint32_t oh = qconv_out_size(a.h, k, s, pad, d), ow = qconv_out_size(a.w, k, s, pad, d);
      if (oh == 0 || ow == 0) return false;
      *out = shape{oc, oh, ow};
      const qconv_shape q = qshape(l, a, *out);
      const bool ms = l.op == OP_QCONV_MS;
      const uint64_t words = ms ? qconv_ms_block_words(q) : qconv_block_words(q);
      if (static_cast<uint64_t>(l.woff) + words > weight_num) return false;
      if (!(ms ? qconv_ms_block_valid(q, weights.data() + l.woff) : qconv_block_valid(q, weights.data() + l.woff)))
        return false;
      break;
    }
    case OP_SIGMOID:
    case OP_SOFTMAX:
      if (!unused_from(1) || p[0] < 0 || p[0] > 31) return false;
      *out = a;
      break;
    case OP_RESIZE: {
      if (!unused_from(2) || p[0] < 1 || p[1] < 1 || p[0] > static_cast<int32_t>(MAX_DIM) ||
          p[1] > static_cast<int32_t>(MAX_DIM))
        return false;
      const uint32_t oh = static_cast<uint32_t>(p[0]), ow = static_cast<uint32_t>(p[1]);
      if (static_cast<uint64_t>(l.woff) + 3ull * (oh + ow) > weight_num) return false;
      const int32_t *t = weights.data() + l.woff;
      for (uint32_t i = 0; i < oh + ow; ++i) {
        const int32_t n_src = static_cast<int32_t>(i < oh ? a.h : a.w);
        if (t[3 * i] < 0 || t[3 * i] >= n_src || t[3 * i + 1] < 0 || t[3 * i + 1] >= n_src || t[3 * i + 2] < 0 ||
            t[3 * i + 2] > 32768)
          return false;
      }
      *out = shape{a.c, oh, ow};
      break;
    }
    case OP_PRODUCT: {
      // p0 multiplier (any but INT32_MIN), p1 shift, p2 limit, p3 broadcast.
      if (!unused_from(4) || p[0] == INT32_MIN || p[1] < 0 || p[1] > MAX_QMS_SHIFT || p[2] < 1) return false;
      const shape b = shapes[l.in1];
      if (p[3] == 0) {
        if (a.c != b.c || a.h != b.h || a.w != b.w) return false;
      } else if (p[3] == 1) {
        if (a.c != b.c || b.h != 1 || b.w != 1) return false;
      } else {
        return false;
      }
      *out = a;
      break;
    }
    case OP_RESCALE:
      // p0, the multiplier, may be any 32-bit value.
      if (!unused_from(3) || p[1] < 0 || p[1] > MAX_QSHIFT || p[2] < 1) return false;
      *out = a;
      break;
    default:
      return false;
  }
  return dims_ok(out->c, out->h, out->w, limits_of(version).elems);
}

parse_result parse_segment(cursor &cur, uint16_t version, segment *seg) {
  const seg_limits lim = limits_of(version);
  seg->version = version;
  const uint32_t start = cur.at();
  const uint32_t seg_size = cur.u32();
  const uint16_t src_num = cur.u16(), dst_num = cur.u16();
  const uint32_t tensor_num = cur.u32(), layer_num = cur.u32(), weight_num = cur.u32();
  seg->net_type = cur.u32();
  const uint32_t r0 = cur.u32(), r1 = cur.u32();
  if (cur.bad() || r0 != 0 || r1 != 0) return PARSE_MALFORMED;
  if (seg->net_type != 0) return PARSE_UNSUPPORTED;
  if (src_num == 0 || src_num > MAX_NODES || dst_num == 0 || dst_num > MAX_NODES) return PARSE_MALFORMED;
  if (tensor_num == 0 || tensor_num > lim.tensors || layer_num > lim.layers) return PARSE_MALFORMED;
  const uint64_t expect = static_cast<uint64_t>(SEG_HEADER_SIZE) + static_cast<uint64_t>(NODE_SIZE) * (src_num + dst_num) +
                          static_cast<uint64_t>(LAYER_SIZE) * layer_num + 4ull * weight_num;
  if (expect != seg_size || !cur.need(seg_size - SEG_HEADER_SIZE)) return PARSE_MALFORMED;

  std::vector<shape> &shapes = seg->shapes;
  shapes.assign(tensor_num, shape{0, 0, 0});
  std::vector<bool> defined(tensor_num, false);
  seg->src.resize(src_num);
  for (node &n : seg->src) {
    if (!read_node(cur, &n)) return PARSE_MALFORMED;
    if (n.type != 1) return PARSE_UNSUPPORTED;  // inputs are 8-bit planes
    if (n.tensor >= tensor_num || defined[n.tensor] || !dims_ok(n.chn, n.height, n.width, lim.elems))
      return PARSE_MALFORMED;
    shapes[n.tensor] = shape{n.chn, n.height, n.width};
    defined[n.tensor] = true;
  }
  seg->dst.resize(dst_num);
  for (node &n : seg->dst) {
    if (!read_node(cur, &n)) return PARSE_MALFORMED;
    // The declared shape of an output is checked against its tensor when an
    // inference is submitted; here it only has to be a valid blob description.
    if (n.type > 5 || n.width > MAX_DIM || n.height > MAX_DIM || n.chn > MAX_DIM || n.tensor >= tensor_num)
      return PARSE_MALFORMED;
  }
  seg->layers.resize(layer_num);
  for (layer &l : seg->layers) {
    l.op = cur.u16();
    const uint16_t res = cur.u16();
    l.in0 = cur.u32();
    l.in1 = cur.u32();
    l.out = cur.u32();
    for (int i = 0; i < 6; ++i) l.p[i] = static_cast<int32_t>(cur.u32());
    l.woff = cur.u32();
    const uint32_t r = cur.u32();
    if (cur.bad() || res != 0 || r != 0) return PARSE_MALFORMED;
  }
  seg->weights.resize(weight_num);
  for (int32_t &w : seg->weights) w = static_cast<int32_t>(cur.u32());
  if (cur.bad() || cur.at() - start != seg_size) return PARSE_MALFORMED;

  uint64_t macs = 0;  // bounds the work of one inference
  for (const layer &l : seg->layers) {
    shape s;
    if (l.out >= tensor_num || defined[l.out]) return PARSE_MALFORMED;
    if (!check_layer(version, l, shapes, defined, seg->weights, &s)) return PARSE_MALFORMED;
    if (l.op == OP_CONV) {
      const uint32_t n = static_cast<uint32_t>(l.p[0]) * shapes[l.in0].c * static_cast<uint32_t>(l.p[1]) *
                         static_cast<uint32_t>(l.p[1]);
      for (uint32_t i = 0; i < n; ++i) {
        const int32_t w = seg->weights[l.woff + i];
        if (w > MAX_WEIGHT || w < -MAX_WEIGHT) return PARSE_MALFORMED;
      }
      macs += s.elems() * shapes[l.in0].c * static_cast<uint64_t>(l.p[1]) * static_cast<uint32_t>(l.p[1]);
    } else if (l.op == OP_QCONV || l.op == OP_QCONV_MS) {
      macs += s.elems() * (shapes[l.in0].c / static_cast<uint32_t>(l.p[4])) * static_cast<uint64_t>(l.p[1]) *
              static_cast<uint32_t>(l.p[1]);
    } else {
      macs += s.elems() * (l.op == OP_MAX_POOL || l.op == OP_AVG_POOL ? static_cast<uint64_t>(l.p[0]) * l.p[0] : 1u);
    }
    if (macs > lim.work) return PARSE_MALFORMED;
    shapes[l.out] = s;
    defined[l.out] = true;
  }
  for (uint32_t t = 0; t < tensor_num; ++t)
    if (!defined[t]) return PARSE_MALFORMED;
  for (const node &n : seg->dst)
    if (!defined[n.tensor]) return PARSE_MALFORMED;
  return PARSE_OK;
}

int32_t sat32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// v / 4096 rounded to nearest, halves toward plus infinity (floor(v/4096 + 0.5)).
int64_t round_q12(int64_t v) {
  const int64_t t = v + 2048;
  return t >= 0 ? t / 4096 : -((-t + 4095) / 4096);
}

// floor(v / 2^shift + 1/2) for shift in [0, 31], by division (as qconv_reference).
int64_t round_shift(int64_t v, int32_t shift) {
  const int64_t d = int64_t(1) << shift;
  const int64_t t = v + d / 2;
  return t >= 0 ? t / d : -((-t + d - 1) / d);
}

// sum / n rounded to nearest, halves away from zero.
int64_t round_div(int64_t sum, int64_t n) { return sum >= 0 ? (sum + n / 2) / n : -((-sum + n / 2) / n); }

void run_conv(const layer &l, const segment &seg, const shape &a, const int32_t *in, const shape &o, int32_t *out) {
  const uint32_t k = static_cast<uint32_t>(l.p[1]), s = static_cast<uint32_t>(l.p[2]);
  const int64_t pad = l.p[3];
  const int32_t *w = seg.weights.data() + l.woff;
  const int32_t *bias = w + static_cast<size_t>(o.c) * a.c * k * k;
  if (k == 1 && s == 1 && pad == 0) {
    // Pointwise: plane by plane. Integer sums do not depend on their order.
    const size_t n = static_cast<size_t>(a.h) * a.w;
    std::vector<int64_t> acc(n);
    for (uint32_t oc = 0; oc < o.c; ++oc) {
      std::fill(acc.begin(), acc.end(), 0);
      for (uint32_t ic = 0; ic < a.c; ++ic) {
        const int64_t wv = w[static_cast<size_t>(oc) * a.c + ic];
        if (wv == 0) continue;
        const int32_t *src = in + static_cast<size_t>(ic) * n;
        for (size_t i = 0; i < n; ++i) acc[i] += src[i] * wv;
      }
      int32_t *dst = out + static_cast<size_t>(oc) * n;
      for (size_t i = 0; i < n; ++i) dst[i] = sat32(round_q12(acc[i]) + bias[oc]);
    }
    return;
  }
  for (uint32_t oc = 0; oc < o.c; ++oc)
    for (uint32_t y = 0; y < o.h; ++y)
      for (uint32_t x = 0; x < o.w; ++x) {
        int64_t acc = 0;
        for (uint32_t ic = 0; ic < a.c; ++ic)
          for (uint32_t ky = 0; ky < k; ++ky) {
            const int64_t iy = static_cast<int64_t>(y) * s + ky - pad;
            if (iy < 0 || iy >= a.h) continue;
            for (uint32_t kx = 0; kx < k; ++kx) {
              const int64_t ix = static_cast<int64_t>(x) * s + kx - pad;
              if (ix < 0 || ix >= a.w) continue;
              acc += static_cast<int64_t>(in[(static_cast<size_t>(ic) * a.h + iy) * a.w + ix]) *
                     w[((static_cast<size_t>(oc) * a.c + ic) * k + ky) * k + kx];
            }
          }
        out[(static_cast<size_t>(oc) * o.h + y) * o.w + x] = sat32(round_q12(acc) + bias[oc]);
      }
}

// Output values the row convolution sums at a time: its 64-bit accumulators
// (8 KiB) stay in the first-level cache beside the input rows they read.
const size_t kConvBlock = 1024;

// The engine's convolution: the same sums as run_conv, ordered for speed.
// Each output plane is made a block of rows at a time (kConvBlock values or
// one row): the block's accumulators gather one weight times one shifted
// input row at a time (contiguous for stride 1, so the compiler vectorises
// the inner loop), then the block is rounded out. A pointwise layer's block
// is a flat run of values, rows regardless. Integer sums do not depend on
// their order, and each accumulator holds exactly run_conv's terms, so the
// results are the same bits. Working a block at a time keeps the
// accumulators in cache: a whole plane of them (8 bytes a value) would be
// written and read back from memory once for every input channel and tap.
void run_conv_rows(const layer &l, const segment &seg, const shape &a, const int32_t *in, const shape &o,
                   int32_t *out) {
  const uint32_t k = static_cast<uint32_t>(l.p[1]), s = static_cast<uint32_t>(l.p[2]);
  const int64_t pad = l.p[3];
  const int32_t *w = seg.weights.data() + l.woff;
  const int32_t *bias = w + static_cast<size_t>(o.c) * a.c * k * k;
  const size_t on = static_cast<size_t>(o.h) * o.w;
  int64_t acc[kConvBlock];
  if (k == 1 && s == 1 && pad == 0) {
    for (uint32_t oc = 0; oc < o.c; ++oc) {
      const int32_t *wo = w + static_cast<size_t>(oc) * a.c;
      int32_t *dst = out + static_cast<size_t>(oc) * on;
      for (size_t b0 = 0; b0 < on; b0 += kConvBlock) {
        const size_t n = std::min(kConvBlock, on - b0);
        std::fill(acc, acc + n, int64_t(0));
        for (uint32_t ic = 0; ic < a.c; ++ic) {
          const int64_t wv = wo[ic];
          if (wv == 0) continue;
          const int32_t *src = in + static_cast<size_t>(ic) * on + b0;
          for (size_t i = 0; i < n; ++i) acc[i] += src[i] * wv;
        }
        for (size_t i = 0; i < n; ++i) dst[b0 + i] = sat32(round_q12(acc[i]) + bias[oc]);
      }
    }
    return;
  }
  const uint32_t rows = o.w >= kConvBlock ? 1u : static_cast<uint32_t>(kConvBlock / o.w);
  for (uint32_t oc = 0; oc < o.c; ++oc) {
    int32_t *dst_plane = out + static_cast<size_t>(oc) * on;
    for (uint32_t y0 = 0; y0 < o.h; y0 += rows) {
      const uint32_t y1 = std::min(o.h, y0 + rows);
      // A row wider than the block is worked in pieces of columns.
      for (uint32_t c0 = 0; c0 < o.w; c0 += static_cast<uint32_t>(kConvBlock)) {
        const uint32_t c1 = static_cast<uint32_t>(std::min<size_t>(o.w, c0 + kConvBlock));
        const size_t bw = c1 - c0;  // columns of the block; bw * (y1 - y0) <= kConvBlock
        std::fill(acc, acc + bw * (y1 - y0), int64_t(0));
        for (uint32_t ic = 0; ic < a.c; ++ic) {
          const int32_t *plane = in + static_cast<size_t>(ic) * a.h * a.w;
          for (uint32_t ky = 0; ky < k; ++ky)
            for (uint32_t kx = 0; kx < k; ++kx) {
              const int64_t wv = w[((static_cast<size_t>(oc) * a.c + ic) * k + ky) * k + kx];
              if (wv == 0) continue;
              // Output columns whose input column x * s + kx - pad is inside the row.
              const int64_t off = static_cast<int64_t>(kx) - pad;
              int64_t x0 = off >= 0 ? 0 : (-off + s - 1) / s;
              int64_t x1 = static_cast<int64_t>(a.w) - off <= 0 ? 0 : (static_cast<int64_t>(a.w) - off + s - 1) / s;
              x0 = std::max<int64_t>(x0, c0);
              x1 = std::min<int64_t>(x1, c1);
              if (x0 >= x1) continue;
              for (uint32_t y = y0; y < y1; ++y) {
                const int64_t iy = static_cast<int64_t>(y) * s + ky - pad;
                if (iy < 0 || iy >= a.h) continue;
                const int32_t *row = plane + static_cast<size_t>(iy) * a.w;
                int64_t *d = acc + static_cast<size_t>(y - y0) * bw;
                if (s == 1) {
                  for (int64_t x = x0; x < x1; ++x) d[x - c0] += row[x + off] * wv;
                } else {
                  for (int64_t x = x0; x < x1; ++x) d[x - c0] += row[x * s + off] * wv;
                }
              }
            }
        }
        for (uint32_t y = y0; y < y1; ++y) {
          const int64_t *srow = acc + static_cast<size_t>(y - y0) * bw;
          int32_t *drow = dst_plane + static_cast<size_t>(y) * o.w + c0;
          for (size_t i = 0; i < bw; ++i) drow[i] = sat32(round_q12(srow[i]) + bias[oc]);
        }
      }
    }
  }
}

// A pointwise Q12 convolution over an input read straight from its 8-bit
// data (rows `stride` bytes apart), each byte b standing for the value
// b x `one`: the products (b x one) x w of run_conv, summed a block of a row
// at a time as run_conv_rows does, so the same bits. Reading the bytes
// spares writing the input as 32-bit values and reading those back, four
// times the data, once for every convolution that reads it.
void run_conv_pointwise_bytes(const layer &l, const segment &seg, const shape &a, const uint8_t *in, size_t stride,
                              int32_t one, const shape &o, int32_t *out) {
  const int32_t *w = seg.weights.data() + l.woff;
  const int32_t *bias = w + static_cast<size_t>(o.c) * a.c;
  int64_t acc[kConvBlock];
  for (uint32_t oc = 0; oc < o.c; ++oc)
    for (uint32_t y = 0; y < a.h; ++y)
      for (uint32_t x0 = 0; x0 < a.w; x0 += static_cast<uint32_t>(kConvBlock)) {
        const size_t n = std::min<size_t>(kConvBlock, a.w - x0);
        std::fill(acc, acc + n, int64_t(0));
        for (uint32_t ic = 0; ic < a.c; ++ic) {
          const int64_t wv = static_cast<int64_t>(w[static_cast<size_t>(oc) * a.c + ic]) * one;
          if (wv == 0) continue;
          const uint8_t *src = in + (static_cast<size_t>(ic) * a.h + y) * stride + x0;
          for (size_t i = 0; i < n; ++i) acc[i] += src[i] * wv;
        }
        int32_t *d = out + (static_cast<size_t>(oc) * o.h + y) * o.w + x0;
        for (size_t i = 0; i < n; ++i) d[i] = sat32(round_q12(acc[i]) + bias[oc]);
      }
}

void run_pool(const layer &l, const shape &a, const int32_t *in, const shape &o, int32_t *out) {
  const uint32_t k = static_cast<uint32_t>(l.p[0]), s = static_cast<uint32_t>(l.p[1]);
  const int64_t pad = l.p[2];
  for (uint32_t c = 0; c < o.c; ++c)
    for (uint32_t y = 0; y < o.h; ++y)
      for (uint32_t x = 0; x < o.w; ++x) {
        const int64_t y0 = std::max<int64_t>(static_cast<int64_t>(y) * s - pad, 0);
        const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(y) * s - pad + k, a.h);
        const int64_t x0 = std::max<int64_t>(static_cast<int64_t>(x) * s - pad, 0);
        const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(x) * s - pad + k, a.w);
        int64_t sum = 0, n = 0;
        int32_t best = INT32_MIN;
        for (int64_t iy = y0; iy < y1; ++iy)
          for (int64_t ix = x0; ix < x1; ++ix) {
            const int32_t v = in[(static_cast<size_t>(c) * a.h + iy) * a.w + ix];
            sum += v;
            ++n;
            best = std::max(best, v);
          }
        int32_t r;
        if (l.op == OP_MAX_POOL) r = best;
        else r = n == 0 ? 0 : sat32(round_div(sum, n));
        out[(static_cast<size_t>(c) * o.h + y) * o.w + x] = r;
      }
}

// The engine's pooling: run_pool's windows, gathered a row of windows at a
// time. For each output row the input rows of its windows are first folded
// column by column (sum and maximum of each column over those rows), then
// each window folds its columns. Integer sums and maxima do not depend on
// their order and every window holds run_pool's values and count, so the
// results are the same bits, without run_pool's index arithmetic per value.
// Column folds of the pooling, one per input column; kept by the thread.
struct pool_folds {
  std::vector<int64_t> sum;
  std::vector<int32_t> max;
  void grow(size_t w) {
    if (sum.size() < w) {
      sum.resize(w);
      max.resize(w);
    }
  }
};

pool_folds &thread_folds() {
  static thread_local pool_folds folds;
  return folds;
}

// The widest pooling input of every network parsed so far: what a thread's
// folds are grown to before its first task (reserve_thread_scratch).
std::atomic<uint32_t> g_widest_pool{0};

void run_pool_rows(const layer &l, const shape &a, const int32_t *in, const shape &o, int32_t *out) {
  const uint32_t k = static_cast<uint32_t>(l.p[0]), s = static_cast<uint32_t>(l.p[1]);
  const int64_t pad = l.p[2];
  const bool max_pool = l.op == OP_MAX_POOL;
  // Grown here only for an input wider than reserved (a network parsed after
  // the reservation, or a thread that never reserved).
  pool_folds &folds = thread_folds();
  folds.grow(a.w);
  std::vector<int64_t> &col_sum = folds.sum;
  std::vector<int32_t> &col_max = folds.max;
  for (uint32_t c = 0; c < o.c; ++c) {
    const int32_t *plane = in + static_cast<size_t>(c) * a.h * a.w;
    for (uint32_t y = 0; y < o.h; ++y) {
      const int64_t y0 = std::max<int64_t>(static_cast<int64_t>(y) * s - pad, 0);
      const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(y) * s - pad + k, a.h);
      if (max_pool) {
        std::fill(col_max.begin(), col_max.begin() + a.w, INT32_MIN);
        for (int64_t iy = y0; iy < y1; ++iy) {
          const int32_t *row = plane + static_cast<size_t>(iy) * a.w;
          for (uint32_t x = 0; x < a.w; ++x) col_max[x] = std::max(col_max[x], row[x]);
        }
      } else {
        std::fill(col_sum.begin(), col_sum.begin() + a.w, int64_t(0));
        for (int64_t iy = y0; iy < y1; ++iy) {
          const int32_t *row = plane + static_cast<size_t>(iy) * a.w;
          for (uint32_t x = 0; x < a.w; ++x) col_sum[x] += row[x];
        }
      }
      const int64_t rows = y1 > y0 ? y1 - y0 : 0;
      int32_t *dst = out + (static_cast<size_t>(c) * o.h + y) * o.w;
      for (uint32_t x = 0; x < o.w; ++x) {
        const int64_t x0 = std::max<int64_t>(static_cast<int64_t>(x) * s - pad, 0);
        const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(x) * s - pad + k, a.w);
        if (max_pool) {
          int32_t best = INT32_MIN;
          for (int64_t ix = x0; ix < x1 && rows > 0; ++ix) best = std::max(best, col_max[static_cast<size_t>(ix)]);
          dst[x] = best;
        } else {
          int64_t sum = 0;
          for (int64_t ix = x0; ix < x1; ++ix) sum += col_sum[static_cast<size_t>(ix)];
          const int64_t n = x1 > x0 ? rows * (x1 - x0) : 0;
          dst[x] = n == 0 ? 0 : sat32(round_div(sum, n));
        }
      }
    }
  }
}

const uint64_t kMaxArena = 0x20000000u;  // the largest chip-memory block

// Places every tensor in the working memory: in definition order (inputs,
// then each layer's output), each at the lowest offset not used by a tensor
// still needed, or an element-wise layer's output in its input's place. An
// output node's tensor is needed to the end. False when
// the memory would exceed kMaxArena.
bool plan_arena(segment *seg) {
  const size_t nt = seg->shapes.size(), nl = seg->layers.size();
  std::vector<size_t> last(nt, 0);  // the step of the last read; inputs are step 0, layer i step i + 1
  for (size_t i = 0; i < nl; ++i) {
    const layer &l = seg->layers[i];
    last[l.in0] = std::max(last[l.in0], i + 1);
    if (reads_two(l.op)) last[l.in1] = std::max(last[l.in1], i + 1);
  }
  for (const node &n : seg->dst) last[n.tensor] = nl + 1;
  struct live {
    uint64_t off, end;
    size_t until;
    uint32_t tensor;
  };
  std::vector<live> in_use;
  seg->place.assign(nt, 0);
  uint64_t top = 0;
  auto put = [&](uint32_t t, size_t step) {
    in_use.erase(std::remove_if(in_use.begin(), in_use.end(), [&](const live &v) { return v.until < step; }),
                 in_use.end());
    std::sort(in_use.begin(), in_use.end(), [](const live &x, const live &y) { return x.off < y.off; });
    const uint64_t bytes = (seg->shapes[t].elems() * 4 + 15) & ~15ull;
    uint64_t at = 0;
    for (const live &v : in_use) {
      if (at + bytes <= v.off) break;
      at = std::max(at, v.end);
    }
    if (at + bytes > kMaxArena) return false;
    in_use.push_back(live{at, at + bytes, std::max(last[t], step), t});
    seg->place[t] = static_cast<uint32_t>(at);
    top = std::max(top, at + bytes);
    return true;
  };
  for (const node &n : seg->src)
    if (!put(n.tensor, 0)) return false;
  for (size_t i = 0; i < nl; ++i) {
    const layer &l = seg->layers[i];
    // An element-wise layer whose input no later layer reads and no output
    // holds takes its input's place: each value is read before it is
    // written, and the working memory a network touches shrinks by a tensor.
    const bool elementwise = l.op == OP_RELU || l.op == OP_LEAKY_RELU || l.op == OP_RESCALE || l.op == OP_SIGMOID;
    if (elementwise && last[l.in0] == i + 1) {
      bool moved = false;
      for (live &v : in_use)
        if (v.tensor == l.in0 && v.until >= i + 1) {
          v.tensor = l.out;
          v.until = std::max(last[l.out], i + 1);
          moved = true;
        }
      if (moved) {
        seg->place[l.out] = seg->place[l.in0];
        continue;
      }
    }
    if (!put(l.out, i + 1)) return false;
  }
  seg->arena_bytes = static_cast<uint32_t>(top == 0 ? 16 : top);
  return true;
}

// Finds the inputs every reader of which is a pointwise Q12 convolution
// (and that no output node holds): those the fast run reads as bytes.
void mark_byte_inputs(segment *seg) {
  seg->input_as_bytes.assign(seg->src.size(), 0);
  seg->byte_input_of.assign(seg->layers.size(), -1);
  for (size_t i = 0; i < seg->src.size(); ++i) {
    const uint32_t t = seg->src[i].tensor;
    bool read = false, only_pointwise = true;
    for (const node &d : seg->dst)
      if (d.tensor == t) only_pointwise = false;
    for (const layer &l : seg->layers) {
      const bool binary = reads_two(l.op);
      if (binary && l.in1 == t) only_pointwise = false;
      if (l.in0 != t) continue;
      read = true;
      if (l.op != OP_CONV || l.p[1] != 1 || l.p[2] != 1 || l.p[3] != 0) only_pointwise = false;
    }
    if (!read || !only_pointwise) continue;
    seg->input_as_bytes[i] = 1;
    for (size_t k = 0; k < seg->layers.size(); ++k)
      if (seg->layers[k].in0 == t) seg->byte_input_of[k] = static_cast<int32_t>(i);
  }
}

// Packs every quantised convolution of a checked segment for the fast form.
bool prepare_qconvs(segment *seg) {
  seg->qconv_of.assign(seg->layers.size(), -1);
  seg->qconv.clear();
  for (size_t i = 0; i < seg->layers.size(); ++i) {
    const layer &l = seg->layers[i];
    if (l.op != OP_QCONV && l.op != OP_QCONV_MS) continue;
    const qconv_shape qs = qshape(l, seg->shapes[l.in0], seg->shapes[l.out]);
    const int32_t *block = seg->weights.data() + l.woff;
    // A per-channel multiplier's first step is a quantised convolution of
    // its own (the widest limit), packed like any other.
    std::vector<int32_t> first;
    if (l.op == OP_QCONV_MS) {
      first.resize(static_cast<size_t>(qconv_block_words(qs)));
      qconv_ms_first_step(qs, block, first.data());
      block = first.data();
    }
    qconv_prepared q;
    if (qconv_prepare(qs, block, &q) != 0) return false;
    seg->qconv_of[i] = static_cast<int32_t>(seg->qconv.size());
    seg->qconv.push_back(std::move(q));
  }
  return true;
}

}  // namespace

parse_result parse_network(const uint8_t *data, uint32_t len, network *out) {
  if (data == nullptr || len < HEADER_SIZE) return PARSE_MALFORMED;
  cursor cur(data, len);
  const uint32_t magic = cur.u32();
  const uint16_t version = cur.u16(), header_size = cur.u16();
  const uint32_t image_size = cur.u32();
  out->image_size = image_size;
  out->tmp_size = cur.u32();
  const uint32_t seg_num = cur.u32(), flags = cur.u32(), r0 = cur.u32(), r1 = cur.u32();
  if (magic != IMAGE_MAGIC) return PARSE_MALFORMED;
  if (version < IMAGE_VERSION_1 || version > IMAGE_VERSION) return PARSE_UNSUPPORTED;
  if (header_size != HEADER_SIZE || flags != 0 || r0 != 0 || r1 != 0) return PARSE_MALFORMED;
  if (image_size > len || image_size < HEADER_SIZE) return PARSE_MALFORMED;
  if (seg_num == 0 || seg_num > MAX_SEGMENTS) return PARSE_MALFORMED;
  cursor seg_cur(data, image_size);
  uint8_t skip[HEADER_SIZE];
  seg_cur.bytes(skip, HEADER_SIZE);
  out->segs.clear();
  out->segs.resize(seg_num);
  for (segment &s : out->segs) {
    const parse_result r = parse_segment(seg_cur, version, &s);
    if (r != PARSE_OK) return r;
    if (!plan_arena(&s)) return PARSE_MALFORMED;
    if (!prepare_qconvs(&s)) return PARSE_MALFORMED;
    mark_byte_inputs(&s);
  }
  if (seg_cur.at() != image_size) return PARSE_MALFORMED;
  for (const segment &s : out->segs)
    for (const layer &l : s.layers)
      if (l.op == OP_MAX_POOL || l.op == OP_AVG_POOL) {
        const uint32_t w = s.shapes[l.in0].w;
        uint32_t was = g_widest_pool.load();
        while (was < w && !g_widest_pool.compare_exchange_weak(was, w)) {
        }
      }
  return PARSE_OK;
}

void reserve_thread_scratch() {
  thread_folds().grow(g_widest_pool.load());
  qconv_reserve_thread();
}

uint32_t working_bytes(const network &net) {
  uint32_t n = 0;
  for (const segment &s : net.segs) n = std::max(n, s.arena_bytes);
  return n;
}

namespace {

// ---- fast forms of the layers (the same bits as run_layer_reference) ----

int conv_fast(const segment &seg, size_t k, const int32_t *in, const int32_t *, int32_t *out) {
  const layer &l = seg.layers[k];
  run_conv_rows(l, seg, seg.shapes[l.in0], in, seg.shapes[l.out], out);
  return 0;
}

int pool_fast(const segment &seg, size_t k, const int32_t *in, const int32_t *, int32_t *out) {
  const layer &l = seg.layers[k];
  run_pool_rows(l, seg.shapes[l.in0], in, seg.shapes[l.out], out);
  return 0;
}

// Packed at parse for every quantised convolution (parse_network fails
// otherwise), so qconv_of[k] names it.
int qconv_fast(const segment &seg, size_t k, const int32_t *in, const int32_t *, int32_t *out) {
  const int32_t q = k < seg.qconv_of.size() ? seg.qconv_of[k] : -1;
  if (q < 0) return -1;
  return qconv(seg.qconv[static_cast<size_t>(q)], in, out);
}

// The first step packed at parse, then each channel's multiplier and shift
// in place (qconv_ms_requantise, the definition's second step).
int qconv_ms_fast(const segment &seg, size_t k, const int32_t *in, const int32_t *in1, int32_t *out) {
  if (qconv_fast(seg, k, in, in1, out) != 0) return -1;
  const layer &l = seg.layers[k];
  const shape &o = seg.shapes[l.out];
  const qconv_shape qs = qshape(l, seg.shapes[l.in0], o);
  const size_t nw = static_cast<size_t>(qs.out_c) * (qs.in_c / qs.groups) * qs.kernel * qs.kernel;
  const int32_t *mult = seg.weights.data() + l.woff + nw + 2u * o.c, *shift = mult + o.c;
  const size_t plane = static_cast<size_t>(o.h) * o.w;
  for (uint32_t c = 0; c < o.c; ++c) qconv_ms_requantise(out + c * plane, plane, mult[c], shift[c], shift[o.c]);
  return 0;
}

using layer_fast_form = int (*)(const segment &, size_t, const int32_t *, const int32_t *, int32_t *);

// The layers with a fast form; every other op runs its reference.
const struct {
  uint32_t op;
  layer_fast_form fast;
} kFastForms[] = {
    {OP_CONV, conv_fast},
    {OP_MAX_POOL, pool_fast},
    {OP_AVG_POOL, pool_fast},
    {OP_QCONV, qconv_fast},
    {OP_QCONV_MS, qconv_ms_fast},
};

}  // namespace

bool layer_has_fast_form(uint32_t op) {
  for (const auto &f : kFastForms)
    if (f.op == op) return true;
  return false;
}

int run_layer(const segment &seg, size_t k, const int32_t *in, const int32_t *in1, int32_t *out) {
  if (k >= seg.layers.size()) return -1;
  const layer &l = seg.layers[k];
  if (!zelk_fastpath::reference_forced())
    for (const auto &f : kFastForms)
      if (f.op == l.op) return f.fast(seg, k, in, in1, out);
  run_layer_reference(seg, l, in, in1, out);
  return 0;
}

void run_layer_reference(const segment &seg, const layer &l, const int32_t *in, const int32_t *in1, int32_t *out) {
  const shape &a = seg.shapes[l.in0];
  const shape &o = seg.shapes[l.out];
  const size_t n = static_cast<size_t>(o.elems());
  switch (l.op) {
    case OP_CONV:
      run_conv(l, seg, a, in, o, out);
      break;
    case OP_RELU:
      for (size_t i = 0; i < n; ++i) out[i] = std::max(in[i], 0);
      break;
    case OP_LEAKY_RELU:
      for (size_t i = 0; i < n; ++i)
        out[i] = in[i] >= 0 ? in[i] : sat32(round_q12(static_cast<int64_t>(in[i]) * l.p[0]));
      break;
    case OP_MAX_POOL:
    case OP_AVG_POOL:
      run_pool(l, a, in, o, out);
      break;
    case OP_UPSAMPLE: {
      const uint32_t f = static_cast<uint32_t>(l.p[0]);
      for (uint32_t c = 0; c < o.c; ++c)
        for (uint32_t y = 0; y < o.h; ++y)
          for (uint32_t x = 0; x < o.w; ++x)
            out[(static_cast<size_t>(c) * o.h + y) * o.w + x] = in[(static_cast<size_t>(c) * a.h + y / f) * a.w + x / f];
      break;
    }
    case OP_CONCAT: {
      const size_t na = static_cast<size_t>(a.elems());
      std::copy(in, in + na, out);
      std::copy(in1, in1 + static_cast<size_t>(seg.shapes[l.in1].elems()), out + na);
      break;
    }
    case OP_ADD:
      if (l.p[0] == 1) {
        const size_t plane = static_cast<size_t>(a.h) * a.w;
        for (size_t i = 0; i < n; ++i) out[i] = sat32(static_cast<int64_t>(in[i]) + in1[i / plane]);
      } else {
        for (size_t i = 0; i < n; ++i) out[i] = sat32(static_cast<int64_t>(in[i]) + in1[i]);
      }
      break;
    case OP_RESHAPE:
      if (l.p[3] == 0) {
        std::copy(in, in + n, out);
      } else {
        // Position by position: all channels of (0,0), then of (0,1), ...
        size_t at = 0;
        for (uint32_t y = 0; y < a.h; ++y)
          for (uint32_t x = 0; x < a.w; ++x)
            for (uint32_t c = 0; c < a.c; ++c) out[at++] = in[(static_cast<size_t>(c) * a.h + y) * a.w + x];
      }
      break;
    case OP_QCONV:
      qconv_reference(qshape(l, a, o), seg.weights.data() + l.woff, in, out);
      break;
    case OP_QCONV_MS:
      qconv_ms_reference(qshape(l, a, o), seg.weights.data() + l.woff, in, out);
      break;
    case OP_SIGMOID:
      sigmoid_reference(in, n, l.p[0], out);
      break;
    case OP_SOFTMAX:
      softmax_reference(in, a.c, a.h, a.w, l.p[0], out);
      break;
    case OP_RESIZE: {
      const int32_t *rows = seg.weights.data() + l.woff, *cols = rows + 3 * o.h;
      for (uint32_t c = 0; c < o.c; ++c) {
        const int32_t *plane = in + static_cast<size_t>(c) * a.h * a.w;
        for (uint32_t y = 0; y < o.h; ++y) {
          const int32_t *r0 = plane + static_cast<size_t>(rows[3 * y]) * a.w;
          const int32_t *r1 = plane + static_cast<size_t>(rows[3 * y + 1]) * a.w;
          const int64_t wy1 = rows[3 * y + 2], wy0 = 32768 - wy1;
          for (uint32_t x = 0; x < o.w; ++x) {
            const int32_t c0 = cols[3 * x], c1 = cols[3 * x + 1];
            const int64_t wx1 = cols[3 * x + 2], wx0 = 32768 - wx1;
            const int64_t top = wx0 * r0[c0] + wx1 * r0[c1], bottom = wx0 * r1[c0] + wx1 * r1[c1];
            out[(static_cast<size_t>(c) * o.h + y) * o.w + x] = sat32(qconv_round_shift(wy0 * top + wy1 * bottom, 30));
          }
        }
      }
      break;
    }
    case OP_PRODUCT: {
      // Both operands read saturated to 16 bits: |a b m| < 2^61, exact (D-303).
      auto sat16 = [](int32_t v) { return static_cast<int64_t>(std::min(std::max(v, -32768), 32767)); };
      const int64_t limit = l.p[2];
      const size_t plane = static_cast<size_t>(a.h) * a.w;
      for (size_t i = 0; i < n; ++i) {
        const int64_t bv = sat16(l.p[3] == 1 ? in1[i / plane] : in1[i]);
        int64_t r = qconv_round_shift(sat16(in[i]) * bv * l.p[0], l.p[1]);
        out[i] = static_cast<int32_t>(std::min(std::max(r, -limit), limit));
      }
      break;
    }
    case OP_RESCALE: {
      const int64_t limit = l.p[2];
      for (size_t i = 0; i < n; ++i) {
        const int64_t r = round_shift(static_cast<int64_t>(in[i]) * l.p[0], l.p[1]);
        out[i] = static_cast<int32_t>(std::min(std::max(r, -limit), limit));
      }
      break;
    }
    default:
      break;
  }
}

namespace {

// The value an input byte of 1 stands for.
int32_t byte_one(const segment &seg) { return seg.version == IMAGE_VERSION_1 ? 4096 : 1; }

// Where tensor t is held: where[t] when given, else its place in the arena.
int32_t *held_at(const segment &seg, int32_t *arena, int32_t *const *where, uint32_t t) {
  return where != nullptr && where[t] != nullptr ? where[t] : arena + seg.place[t] / 4;
}

// Places the inputs as 32-bit values: all, or (`skip_bytes`) those not read as bytes.
void put_inputs(const segment &seg, const uint8_t *const *inputs, const uint32_t *in_stride, int32_t *arena,
                int32_t *const *where, bool skip_bytes) {
  const int32_t one = byte_one(seg);
  for (size_t i = 0; i < seg.src.size(); ++i) {
    if (skip_bytes && i < seg.input_as_bytes.size() && seg.input_as_bytes[i] != 0) continue;
    const node &n = seg.src[i];
    int32_t *p = held_at(seg, arena, where, n.tensor);
    // Locals, so that the stores through `p` cannot be taken to change them
    // and the row loop vectorises.
    const uint8_t *src = inputs[i];
    const size_t stride = in_stride[i], width = n.width, rows = static_cast<size_t>(n.chn) * n.height;
    for (size_t r = 0; r < rows; ++r) {
      const uint8_t *s = src + r * stride;
      int32_t *d = p + r * width;
      for (size_t x = 0; x < width; ++x) d[x] = static_cast<int32_t>(s[x]) * one;
    }
  }
}

}  // namespace

void place_inputs(const segment &seg, const uint8_t *const *inputs, const uint32_t *in_stride, int32_t *arena) {
  put_inputs(seg, inputs, in_stride, arena, nullptr, false);
}

int run_segment_in(const segment &seg, const uint8_t *const *inputs, const uint32_t *in_stride, int32_t *arena) {
  return run_segment_in(seg, inputs, in_stride, arena, nullptr);
}

int run_segment_in(const segment &seg, const uint8_t *const *inputs, const uint32_t *in_stride, int32_t *arena,
                   int32_t *const *where) {
  auto at = [&](uint32_t t) { return held_at(seg, arena, where, t); };
  // Reading inputs as bytes is a fast form of the pointwise convolutions
  // that read them: with the references forced every input is placed.
  const bool bytes = !zelk_fastpath::reference_forced();
  put_inputs(seg, inputs, in_stride, arena, where, bytes);
  const int32_t one = byte_one(seg);
  for (size_t k = 0; k < seg.layers.size(); ++k) {
    const layer &l = seg.layers[k];
    const int32_t bi = bytes && k < seg.byte_input_of.size() ? seg.byte_input_of[k] : -1;
    if (bi >= 0) {
      run_conv_pointwise_bytes(l, seg, seg.shapes[l.in0], inputs[bi], in_stride[bi], one, seg.shapes[l.out], at(l.out));
      continue;
    }
    const bool binary = reads_two(l.op);
    if (run_layer(seg, k, at(l.in0), binary ? at(l.in1) : nullptr, at(l.out)) != 0) return -1;
  }
  return 0;
}

void run_segment(const segment &seg, const uint8_t *const *inputs, const uint32_t *in_stride,
                 std::vector<std::vector<int32_t>> *outputs) {
  std::vector<int32_t> arena(seg.arena_bytes / 4);
  outputs->clear();
  if (run_segment_in(seg, inputs, in_stride, arena.data()) != 0) return;
  outputs->resize(seg.dst.size());
  for (size_t i = 0; i < seg.dst.size(); ++i) {
    const int32_t *t = tensor_at(seg, arena.data(), seg.dst[i].tensor);
    (*outputs)[i].assign(t, t + seg.shapes[seg.dst[i].tensor].elems());
  }
}

}  // namespace zelk_nnie
