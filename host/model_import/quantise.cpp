// The importer's layer list in float (the reference of calibration and of
// the error report), its bound from the weights, and its quantisation into
// the engine's image format version 2.
//
// Scales. Every value v of the list is held as integers q with
// f_v fractional bits (v = q / 2^f_v). f_v is the largest whole number with
// range_v x 2^f_v <= L, where range_v is the magnitude to provide for (the
// weights' bound, or the calibrated range) and L is 32767 when the value is
// read by a quantised convolution (which reads 16 bits) and 2^31 - 1
// otherwise. Layers that keep the scale (ReLU, leaky ReLU, pooling,
// upsampling, reshape) and the operands of Concat and Add share one scale:
// the finest that fits all of them, so they need no rescale between them
// as long as their producers can deliver it.
//
// A convolution's weights get a scale per output channel: fw, the largest
// with max|w| x 2^fw <= 127 (and bias x 2^(f_x + fw) within 32 bits). The
// accumulator then holds 2^(f_x + fw), the bias is added at that scale and
// the shift f_x + fw - f_y (0 ... 31, rounding to nearest, halves upwards)
// brings each channel to the output's f_y. An output channel whose weights
// would need f_y above f_x + fw lowers f_y (coarser output, never a left
// shift). Outputs end in Q12 (f = 12) with the full 32-bit limit.
//
// Error bound (no saturation, which the weights' ranges guarantee), per
// value, by induction over the layers, e_x the input's:
//   quantised convolution: max over channels of
//     sum |w^| e_x + sum |w^ - w| M_c + |b^ - b| + 2^-(f_y + 1) [shift > 0]
//   (w^ the 8-bit weight's value, M_c the weights' bound of the tap's input
//   channel);
//   rescale by k^ ~ k: |k^| e_x + |k^ - k| M + 2^-(f_y + 1) [shift > 0];
//   ReLU, max pooling, upsampling, reshape, concatenation: e_x (1-Lipschitz,
//   exact); average pooling: e_x + 2^-(f + 1); leaky ReLU with slope a^ ~ a:
//   max(e_x, a^ e_x + |a^ - a| M + 2^-(f + 1)); addition: e_a + e_b; a clamp
//   at a limit rounded to the grid: + 2^-(f + 1).
//
// Per-channel multipliers (image version 3). A power-of-two weight scale
// leaves a channel whose largest weight is just above a power of two with
// little more than 6 bits. So each convolution is also worked out with a
// real scale per output channel, s_w = 127 / max|w| (lowered when the bias
// at 2^f_x s_w would leave 32 bits): weights round(w s_w) use the whole
// 8-bit range, the accumulator holds 2^f_x s_w, a pre-shift p (0 unless the
// sum could pass 32 bits) and a multiplier m / 2^s (m in [2^14, 2^15),
// rounded to nearest) bring it to the output's f_y, the same f_y as the
// power-of-two form. The effective weight is then q m 2^(f_x - f_y - s - p)
// and the bound as above with it, plus 2^(p - 1) m / 2^(s + f_y) for the
// pre-shift's rounding. The layer takes whichever form adds the smaller
// error of its own (the bound's terms other than the input's error carried
// through, which both forms carry alike); the image is version 3 when any
// layer takes the multiplier (D-301).
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <atomic>

#include "host/model_import/ir.h"
#include "nnie_qconv.h"
#include "nnie_sigmoid.h"
#include "nnie_softmax.h"
#include "platform/sim/engine/executor.h"
#include "zelk_nnie_builder.h"

namespace model_import {

namespace zn = zelk_nnie;

namespace {

// Runs fn(i) for i in [0, n) on the simulator's executor (its threads and
// size are the engines'), or on this thread alone when the whole is too
// little `work` (multiply-adds) to pay for handing it out. Each i is
// computed alike either way, by whichever thread takes it.
void parallel_for(uint32_t n, uint64_t work, const std::function<void(uint32_t)> &fn) {
  zelk_sim_engine::executor &ex = zelk_sim_engine::executor::shared();
  const uint32_t t = work < (1u << 20) ? 1 : std::min(n, ex.size());
  if (t <= 1) {
    for (uint32_t i = 0; i < n; ++i) fn(i);
    return;
  }
  struct range {
    const std::function<void(uint32_t)> *fn;
    uint32_t n;
    std::atomic<uint32_t> next{0};
  } r;
  r.fn = &fn;
  r.n = n;
  ex.run_parts(t, [](void *ctx, uint32_t) {
    range &x = *static_cast<range *>(ctx);
    for (uint32_t i; (i = x.next.fetch_add(1)) < x.n;) (*x.fn)(i);
  }, &r);
}

void eval_op(const ir_net &net, const ir_op &o, const std::vector<double> *a, const std::vector<double> *b,
             const std::vector<uint8_t> &planes, std::vector<double> *out) {
  const size_t n = static_cast<size_t>(o.c) * o.h * o.w;
  out->assign(n, 0.0);
  std::vector<double> &y = *out;
  const ir_op *ai = o.in0 >= 0 ? &net.ops[o.in0] : nullptr;
  const size_t plane = static_cast<size_t>(o.h) * o.w;
  switch (o.kind) {
    case IR_INPUT:
      for (size_t i = 0; i < n; ++i) y[i] = planes[i];
      break;
    case IR_NORM:
      for (uint32_t c = 0; c < o.c; ++c)
        for (size_t i = 0; i < plane; ++i) y[c * plane + i] = ((*a)[o.src[c] * plane + i] - o.a[c]) * o.g[c];
      break;
    case IR_CONV: {
      const uint32_t icg = ai->c / o.groups, ocg = o.c / o.groups, k = o.k;
      parallel_for(o.c, static_cast<uint64_t>(n) * icg * k * k, [&](uint32_t oc) {
        const uint32_t ic0 = oc / ocg * icg;
        for (uint32_t yy = 0; yy < o.h; ++yy)
          for (uint32_t xx = 0; xx < o.w; ++xx) {
            double acc = o.bias[oc];
            for (uint32_t i = 0; i < icg; ++i)
              for (uint32_t ky = 0; ky < k; ++ky) {
                const int64_t iy = static_cast<int64_t>(yy) * o.stride + static_cast<int64_t>(ky) * o.dil - o.pad;
                if (iy < 0 || iy >= ai->h) continue;
                for (uint32_t kx = 0; kx < k; ++kx) {
                  const int64_t ix = static_cast<int64_t>(xx) * o.stride + static_cast<int64_t>(kx) * o.dil - o.pad;
                  if (ix < 0 || ix >= ai->w) continue;
                  acc += o.wt[((static_cast<size_t>(oc) * icg + i) * k + ky) * k + kx] *
                         (*a)[(static_cast<size_t>(ic0 + i) * ai->h + iy) * ai->w + ix];
                }
              }
            y[(static_cast<size_t>(oc) * o.h + yy) * o.w + xx] = acc;
          }
      });
      break;
    }
    case IR_RELU:
      for (size_t i = 0; i < n; ++i) y[i] = std::max((*a)[i], 0.0);
      break;
    case IR_LEAKY:
      for (size_t i = 0; i < n; ++i) y[i] = (*a)[i] >= 0 ? (*a)[i] : (*a)[i] * o.alpha;
      break;
    case IR_MAXPOOL:
    case IR_AVGPOOL:
      for (uint32_t c = 0; c < o.c; ++c)
        for (uint32_t yy = 0; yy < o.h; ++yy)
          for (uint32_t xx = 0; xx < o.w; ++xx) {
            const int64_t y0 = std::max<int64_t>(static_cast<int64_t>(yy) * o.stride - o.pad, 0);
            const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(yy) * o.stride - o.pad + o.k, ai->h);
            const int64_t x0 = std::max<int64_t>(static_cast<int64_t>(xx) * o.stride - o.pad, 0);
            const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(xx) * o.stride - o.pad + o.k, ai->w);
            double sum = 0, best = -INFINITY;
            int64_t cnt = 0;
            for (int64_t iy = y0; iy < y1; ++iy)
              for (int64_t ix = x0; ix < x1; ++ix) {
                const double v = (*a)[(static_cast<size_t>(c) * ai->h + iy) * ai->w + ix];
                sum += v;
                best = std::max(best, v);
                ++cnt;
              }
            y[(static_cast<size_t>(c) * o.h + yy) * o.w + xx] =
                cnt == 0 ? 0 : o.kind == IR_MAXPOOL ? best : sum / static_cast<double>(cnt);
          }
      break;
    case IR_UPSAMPLE:
      for (uint32_t c = 0; c < o.c; ++c)
        for (uint32_t yy = 0; yy < o.h; ++yy)
          for (uint32_t xx = 0; xx < o.w; ++xx)
            y[(static_cast<size_t>(c) * o.h + yy) * o.w + xx] =
                (*a)[(static_cast<size_t>(c) * ai->h + yy / o.factor) * ai->w + xx / o.factor];
      break;
    case IR_CONCAT:
      std::copy(a->begin(), a->end(), y.begin());
      std::copy(b->begin(), b->end(), y.begin() + static_cast<std::ptrdiff_t>(a->size()));
      break;
    case IR_ADD:
      for (size_t i = 0; i < n; ++i) y[i] = (*a)[i] + (*b)[o.per_chn ? i / plane : i];
      break;
    case IR_RESHAPE:
      if (!o.hwc) {
        y = *a;
      } else {
        size_t at = 0;
        for (uint32_t yy = 0; yy < ai->h; ++yy)
          for (uint32_t xx = 0; xx < ai->w; ++xx)
            for (uint32_t c = 0; c < ai->c; ++c) y[at++] = (*a)[(static_cast<size_t>(c) * ai->h + yy) * ai->w + xx];
      }
      break;
    case IR_CLIP:
      for (size_t i = 0; i < n; ++i) y[i] = std::min(std::max((*a)[i], o.lo), o.hi);
      break;
    case IR_MUL:
      for (size_t i = 0; i < n; ++i) y[i] = (*a)[i] * o.mul;
      break;
    case IR_AFFINE:
      for (uint32_t c = 0; c < o.c; ++c)
        for (size_t i = 0; i < plane; ++i) y[c * plane + i] = (*a)[c * plane + i] * o.g[c] + o.a[c];
      break;
    case IR_PRELU:
      for (uint32_t c = 0; c < o.c; ++c)
        for (size_t i = 0; i < plane; ++i) {
          const double v = (*a)[c * plane + i];
          y[c * plane + i] = v >= 0 ? v : v * o.g[c];
        }
      break;
    case IR_SIGMOID:
      for (size_t i = 0; i < n; ++i) y[i] = 1 / (1 + exp(-(*a)[i]));
      break;
    case IR_SOFTMAX:
      for (size_t p = 0; p < plane; ++p) {
        double top = -INFINITY, sum = 0;
        for (uint32_t c = 0; c < o.c; ++c) top = std::max(top, (*a)[c * plane + p]);
        for (uint32_t c = 0; c < o.c; ++c) sum += exp((*a)[c * plane + p] - top);
        for (uint32_t c = 0; c < o.c; ++c) y[c * plane + p] = exp((*a)[c * plane + p] - top) / sum;
      }
      break;
    case IR_PRODUCT:
      for (size_t i = 0; i < n; ++i) y[i] = (*a)[i] * (*b)[o.per_chn ? i / plane : i];
      break;
    case IR_RESIZE:
      for (uint32_t c = 0; c < o.c; ++c)
        for (uint32_t yy = 0; yy < o.h; ++yy)
          for (uint32_t xx = 0; xx < o.w; ++xx) {
            const double wy = o.g[yy], wx = o.g[o.h + xx];
            auto px = [&](int r, int q) { return (*a)[(static_cast<size_t>(c) * ai->h + r) * ai->w + q]; };
            const int r0 = o.src[2 * yy], r1 = o.src[2 * yy + 1];
            const int q0 = o.src[2 * (o.h + xx)], q1 = o.src[2 * (o.h + xx) + 1];
            const double top = (1 - wx) * px(r0, q0) + wx * px(r0, q1), bottom = (1 - wx) * px(r1, q0) + wx * px(r1, q1);
            y[(static_cast<size_t>(c) * o.h + yy) * o.w + xx] = (1 - wy) * top + wy * bottom;
          }
      break;
  }
}

}  // namespace

void evaluate(const ir_net &net, const std::vector<uint8_t> &planes, std::vector<double> *max_abs,
              std::vector<std::vector<double>> *outputs) {
  const size_t nv = net.ops.size();
  std::vector<size_t> last(nv, 0);
  for (size_t i = 0; i < nv; ++i) {
    const ir_op &o = net.ops[i];
    if (o.in0 >= 0) last[o.in0] = std::max(last[o.in0], i);
    if (o.in1 >= 0) last[o.in1] = std::max(last[o.in1], i);
  }
  for (const auto &o : net.outputs) last[o.second] = nv;
  std::vector<std::vector<double>> val(nv);
  for (size_t i = 0; i < nv; ++i) {
    const ir_op &o = net.ops[i];
    eval_op(net, o, o.in0 >= 0 ? &val[o.in0] : nullptr, o.in1 >= 0 ? &val[o.in1] : nullptr, planes, &val[i]);
    if (max_abs)
      for (double v : val[i]) (*max_abs)[i] = std::max((*max_abs)[i], fabs(v));
    if (o.in0 >= 0 && last[o.in0] == i) std::vector<double>().swap(val[o.in0]);
    if (o.in1 >= 0 && last[o.in1] == i) std::vector<double>().swap(val[o.in1]);
  }
  if (outputs) {
    outputs->clear();
    for (const auto &o : net.outputs) outputs->push_back(val[o.second]);
  }
}

std::vector<std::vector<interval>> weight_bounds(const ir_net &net) {
  std::vector<std::vector<interval>> b(net.ops.size());
  auto widen = [](interval i) { return interval{std::min(i.lo, 0.0), std::max(i.hi, 0.0)}; };
  auto scaled = [](interval i, double k) {
    return k >= 0 ? interval{i.lo * k, i.hi * k} : interval{i.hi * k, i.lo * k};
  };
  for (size_t v = 0; v < net.ops.size(); ++v) {
    const ir_op &o = net.ops[v];
    const std::vector<interval> *x = o.in0 >= 0 ? &b[o.in0] : nullptr;
    std::vector<interval> &r = b[v];
    r.assign(o.c, interval{0, 0});
    switch (o.kind) {
      case IR_INPUT:
        for (interval &i : r) i = interval{0, 255};
        break;
      case IR_NORM:
        for (uint32_t c = 0; c < o.c; ++c) r[c] = scaled(interval{0 - o.a[c], 255 - o.a[c]}, o.g[c]);
        break;
      case IR_CONV: {
        const uint32_t icg = net.ops[o.in0].c / o.groups, ocg = o.c / o.groups, kk = o.k * o.k;
        for (uint32_t oc = 0; oc < o.c; ++oc) {
          interval s{o.bias[oc], o.bias[oc]};
          for (uint32_t i = 0; i < icg; ++i) {
            const interval in = (*x)[oc / ocg * icg + i];
            for (uint32_t t = 0; t < kk; ++t) {
              const interval p = scaled(in, o.wt[(static_cast<size_t>(oc) * icg + i) * kk + t]);
              s.lo += p.lo;
              s.hi += p.hi;
            }
          }
          r[oc] = s;
        }
        break;
      }
      case IR_RELU:
        for (uint32_t c = 0; c < o.c; ++c) r[c] = interval{0, std::max((*x)[c].hi, 0.0)};
        break;
      case IR_LEAKY:
        for (uint32_t c = 0; c < o.c; ++c) r[c] = interval{std::min((*x)[c].lo, 0.0) * o.alpha, (*x)[c].hi};
        break;
      case IR_MAXPOOL:
      case IR_AVGPOOL:
      case IR_UPSAMPLE:
      case IR_RESIZE:
        r = *x;
        break;
      case IR_CONCAT:
        r = *x;
        r.insert(r.end(), b[o.in1].begin(), b[o.in1].end());
        break;
      case IR_ADD:
        for (uint32_t c = 0; c < o.c; ++c) r[c] = interval{(*x)[c].lo + b[o.in1][c].lo, (*x)[c].hi + b[o.in1][c].hi};
        break;
      case IR_RESHAPE: {
        interval all{0, 0};
        for (const interval &i : *x) all = interval{std::min(all.lo, i.lo), std::max(all.hi, i.hi)};
        for (interval &i : r) i = all;
        break;
      }
      case IR_CLIP:
        for (uint32_t c = 0; c < o.c; ++c)
          r[c] = interval{std::min(std::max((*x)[c].lo, o.lo), o.hi), std::min(std::max((*x)[c].hi, o.lo), o.hi)};
        break;
      case IR_MUL:
        for (uint32_t c = 0; c < o.c; ++c) r[c] = scaled((*x)[c], o.mul);
        break;
      case IR_AFFINE:
        for (uint32_t c = 0; c < o.c; ++c) {
          const interval s = scaled((*x)[c], o.g[c]);
          r[c] = interval{s.lo + o.a[c], s.hi + o.a[c]};
        }
        break;
      case IR_PRELU:
        for (uint32_t c = 0; c < o.c; ++c) {
          const double neg = std::min((*x)[c].lo, 0.0) * o.g[c];
          r[c] = interval{std::min(neg, 0.0), std::max((*x)[c].hi, neg)};
        }
        break;
      case IR_SIGMOID:
      case IR_SOFTMAX:
        for (interval &i : r) i = interval{0, 1};
        break;
      case IR_PRODUCT:
        for (uint32_t c = 0; c < o.c; ++c) {
          const interval p = (*x)[c], q = b[o.in1][c];
          const double e[4] = {p.lo * q.lo, p.lo * q.hi, p.hi * q.lo, p.hi * q.hi};
          r[c] = interval{*std::min_element(e, e + 4), *std::max_element(e, e + 4)};
        }
        break;
    }
    for (interval &i : r) i = widen(i);
  }
  return b;
}

namespace {

// The coarsest scale is a step of 2^60: the weights' bound of a deep network
// grows by the sum of each layer's weights, and such a network still runs
// (coarsely) rather than being refused; calibration narrows the ranges.
const int F_MIN = -60, F_MAX = 30;
const int32_t LIM16 = 32767, LIM32 = INT32_MAX;

// floor(log2(x)) for x > 0, clamped to +-2000 (no conversion of an
// infinity or NaN to int).
int floor_log2(double x) {
  const double l = floor(log2(x));
  if (!(l > -2000)) return -2000;
  return l < 2000 ? static_cast<int>(l) : 2000;
}

// The largest f with r x 2^f <= lim, within [F_MIN - 1, F_MAX].
int fbits(double r, int32_t lim) {
  if (r == 0) return F_MAX;
  if (!(r < 1e300)) return F_MIN - 1;  // infinite or NaN: beyond any scale
  int f = floor_log2(lim / r);
  while (f > F_MIN - 1 && ldexp(r, f) > lim) --f;
  return std::min(std::max(f, F_MIN - 1), F_MAX);
}

double half_step(int f) { return ldexp(0.5, -f); }

// A value as the engine holds it: tensor, fractional bits, error bound.
struct held {
  zn::tensor t{-1, 0, 0, 0};
  int f = 0;
  double e = 0;
  std::vector<double> mag;  // per channel, the weights' bound of |value|
};

class lowering {
 public:
  lowering(const ir_net &net, const std::vector<std::vector<interval>> &bounds, const std::vector<double> &range)
      : net_(net), bounds_(bounds), range_(range), held_(net.ops.size()) {}
  std::vector<uint8_t> run(report *rep);

 private:
  const ir_net &net_;
  const std::vector<std::vector<interval>> &bounds_;
  const std::vector<double> &range_;
  zn::builder b_;
  bool uses_ms_ = false;  // a layer takes a version-3 op (the per-channel multiplier, the logistic)
  std::vector<held> held_;
  std::vector<int> group_;       // union-find parent
  std::vector<int> pref_;        // per group root: preferred fractional bits
  std::vector<int32_t> lim_;     // per group root: 16- or 32-bit values
  std::vector<bool> is_output_;

  // Union-find root, by a loop (a chain of thousands of layers sharing a
  // scale would make a recursive walk as deep), compressing the path.
  int root(int v) {
    int r = v;
    while (group_[r] != r) r = group_[r];
    while (group_[v] != r) {
      const int next = group_[v];
      group_[v] = r;
      v = next;
    }
    return r;
  }
  void unite(int a, int b) { group_[root(a)] = root(b); }
  [[noreturn]] void fail(const ir_op &o, const std::string &why) { throw lowering_error{o.label + ": " + why}; }
  void check(const ir_op &o, const zn::tensor &t) {
    if (t.id < 0) fail(o, "the network does not fit the engine's limits (more than " +
                              std::to_string(zn::V2_MAX_LAYERS) + " layers or tensors)");
  }
  std::vector<double> mags(int v) const {
    std::vector<double> m;
    for (const interval &i : bounds_[v]) m.push_back(std::max(fabs(i.lo), fabs(i.hi)));
    return m;
  }
  // `x` at f with limit lim (a rescale by a power of two when it differs).
  held align(const ir_op &o, held x, int f, int32_t lim);
  // Quantised convolution of `x` into f_pref (or coarser) with limit lim.
  held qconv(const ir_op &o, const held &x, const zn::qconv_params &p, const std::vector<double> &w,
             const std::vector<double> &bias, int f_pref, int32_t lim);
  // The same layer with a multiplier per output channel into f_y, taken
  // (written into *out, true) when the error it adds (its weights', bias'
  // and roundings' part of the bound) is below own_pow2, the power-of-two
  // form's.
  bool qconv_ms(const ir_op &o, const held &x, const zn::qconv_params &p, const std::vector<double> &w,
                const std::vector<double> &bias, int f_y, int32_t lim, double own_pow2, held *out);
  // Rescale by real factor k into f_pref (or coarser).
  held scale_by(const ir_op &o, const held &x, double k, int f_pref, int32_t lim);
  held depthwise(const ir_op &o, const held &x, const std::vector<double> &g, const std::vector<double> &a, int f_pref,
                 int32_t lim) {
    zn::qconv_params p;
    p.out_chn = x.t.c;
    p.groups = x.t.c;
    return qconv(o, x, p, g, a, f_pref, lim);
  }
  held relu(const ir_op &o, const held &x) {
    held r = x;
    r.t = b_.relu(x.t);
    check(o, r.t);
    return r;
  }
  void lower(int v);
};

held lowering::align(const ir_op &o, held x, int f, int32_t lim) {
  while (x.f != f) {
    held r = x;
    if (x.f > f) {
      const int d = std::min(x.f - f, static_cast<int>(zn::MAX_QSHIFT));
      r.t = b_.rescale(x.t, 1, static_cast<uint32_t>(d), lim);
      r.f = x.f - d;
      r.e = x.e + half_step(r.f);
    } else {
      const int d = std::min(f - x.f, 30);
      r.t = b_.rescale(x.t, 1 << d, 0, lim);
      r.f = x.f + d;
    }
    check(o, r.t);
    x = r;
  }
  return x;
}

held lowering::qconv(const ir_op &o, const held &x, const zn::qconv_params &p, const std::vector<double> &w,
                     const std::vector<double> &bias, int f_pref, int32_t lim) {
  const uint32_t icg = x.t.c / p.groups, ocg = p.out_chn / p.groups, kk = p.kernel * p.kernel;
  const size_t per = static_cast<size_t>(icg) * kk;
  std::vector<int> fw(p.out_chn);
  int f_y = f_pref;
  for (uint32_t oc = 0; oc < p.out_chn; ++oc) {
    double wmax = 0;
    for (size_t t = 0; t < per; ++t) wmax = std::max(wmax, fabs(w[oc * per + t]));
    int f = wmax > 0 ? std::min(floor_log2(127.0 / wmax), 62) : 62;
    while (wmax > 0 && floor(ldexp(wmax, f) + 0.5) > 127) --f;
    // The bias at the accumulator's scale stays within 32 bits.
    while (fabs(floor(ldexp(bias[oc], x.f + f) + 0.5)) > 2147483647.0 && f > F_MIN - 64) --f;
    f = std::min(f, 62);
    fw[oc] = f;
    f_y = std::min(f_y, x.f + f);
  }
  if (f_y < F_MIN) fail(o, "its weights or bias are beyond the engine's fixed-point range");
  std::vector<int32_t> qw(static_cast<size_t>(p.out_chn) * per), qb(p.out_chn), sh(p.out_chn);
  double e = 0, own = 0;  // the bound, and the part this layer adds (its roundings)
  const std::vector<double> &m = x.mag;
  for (uint32_t oc = 0; oc < p.out_chn; ++oc) {
    const int f = std::min(fw[oc], f_y + static_cast<int>(zn::MAX_QSHIFT) - x.f);
    sh[oc] = x.f + f - f_y;
    double sw = 0, werr = 0;
    for (size_t t = 0; t < per; ++t) {
      const double wv = w[oc * per + t];
      const double q = std::min(127.0, std::max(-127.0, floor(ldexp(wv, f) + 0.5)));
      qw[oc * per + t] = static_cast<int32_t>(q);
      const double wq = ldexp(q, -f);
      sw += fabs(wq);
      werr += fabs(wq - wv) * m[oc / ocg * icg + t / kk];
    }
    const double qbias = floor(ldexp(bias[oc], x.f + f) + 0.5);
    qb[oc] = static_cast<int32_t>(qbias);
    const double berr = fabs(ldexp(qbias, -(x.f + f)) - bias[oc]);
    e = std::max(e, sw * x.e + werr + berr + (sh[oc] > 0 ? half_step(f_y) : 0.0));
    own = std::max(own, werr + berr + (sh[oc] > 0 ? half_step(f_y) : 0.0));
  }
  held r;
  if (qconv_ms(o, x, p, w, bias, f_y, lim, own, &r)) return r;
  r.t = b_.qconv(x.t, p, qw, qb, sh, lim);
  check(o, r.t);
  r.f = f_y;
  r.e = e;
  return r;
}

bool lowering::qconv_ms(const ir_op &o, const held &x, const zn::qconv_params &p, const std::vector<double> &w,
                        const std::vector<double> &bias, int f_y, int32_t lim, double own_pow2, held *out) {
  const uint32_t icg = x.t.c / p.groups, ocg = p.out_chn / p.groups, kk = p.kernel * p.kernel;
  const size_t per = static_cast<size_t>(icg) * kk;
  std::vector<int32_t> qw(static_cast<size_t>(p.out_chn) * per), qb(p.out_chn), pre(p.out_chn), mult(p.out_chn),
      sh(p.out_chn);
  const std::vector<double> &m = x.mag;
  double e = 0, own = 0;
  for (uint32_t oc = 0; oc < p.out_chn; ++oc) {
    double wmax = 0;
    for (size_t t = 0; t < per; ++t) wmax = std::max(wmax, fabs(w[oc * per + t]));
    // A channel without weights (padding channels) holds its bias alone.
    double sw = wmax > 0 ? 127.0 / wmax : 1.0;
    // The bias at the accumulator's scale 2^f_x s_w stays within 32 bits.
    const double bmax = 2147483647.0 - 1.0;
    if (fabs(bias[oc]) * ldexp(sw, x.f) > bmax) sw = bmax / (fabs(bias[oc]) * ldexp(1.0, x.f));
    if (!(sw > 0) || !std::isfinite(sw)) return false;
    double qsum = 0;
    for (size_t t = 0; t < per; ++t) {
      const double q = std::min(127.0, std::max(-127.0, floor(w[oc * per + t] * sw + 0.5)));
      qw[oc * per + t] = static_cast<int32_t>(q);
      qsum += fabs(q);
    }
    const double qbias = floor(bias[oc] * ldexp(sw, x.f) + 0.5);
    if (fabs(qbias) > 2147483647.0) return false;
    qb[oc] = static_cast<int32_t>(qbias);
    // The pre-shift keeps the first step within 32 bits (no clamp).
    const double acc_max = qsum * 32767.0 + fabs(qbias);
    int ps = 0;
    while (ps < zn::MAX_QSHIFT && ldexp(acc_max, -ps) + 1 > 2147483647.0) ++ps;
    // out = r m / 2^s with m / 2^s ~ k = 2^(f_y - f_x + ps) / s_w.
    const double k = ldexp(1.0, f_y - x.f + ps) / sw;
    if (!(k > 0) || !std::isfinite(k)) return false;
    int s = 14 - floor_log2(k);
    double mq = floor(ldexp(k, s) + 0.5);
    if (mq > zn::MAX_QMULT) {
      --s;
      mq = floor(ldexp(k, s) + 0.5);
    }
    if (s < 0 || s > zn::MAX_QMS_SHIFT || mq < 1 || mq > zn::MAX_QMULT) return false;
    pre[oc] = ps;
    mult[oc] = static_cast<int32_t>(mq);
    sh[oc] = s;
    // Error bound with the effective weights q m 2^(f_x - f_y - s - ps).
    const double unit = mq * ldexp(1.0, x.f - f_y - s - ps);
    double sw_eff = 0, werr = 0;
    for (size_t t = 0; t < per; ++t) {
      const double wq = qw[oc * per + t] * unit;
      sw_eff += fabs(wq);
      werr += fabs(wq - w[oc * per + t]) * m[oc / ocg * icg + t / kk];
    }
    const double berr = fabs(qbias * ldexp(unit, -x.f) - bias[oc]);
    const double round_pre = ps > 0 ? ldexp(mq, ps - 1 - s - f_y) : 0.0;
    e = std::max(e, sw_eff * x.e + werr + berr + round_pre + (s > 0 ? half_step(f_y) : 0.0));
    own = std::max(own, werr + berr + round_pre + (s > 0 ? half_step(f_y) : 0.0));
  }
  if (!(own < own_pow2)) return false;
  zn::qconv_shape qs{};
  qs.in_c = x.t.c;
  qs.out_c = p.out_chn;
  qs.kernel = p.kernel;
  qs.groups = p.groups;
  std::vector<int32_t> block(qw);
  for (const std::vector<int32_t> *v : {&qb, &pre, &mult, &sh}) block.insert(block.end(), v->begin(), v->end());
  block.push_back(lim);
  // The engine's own check of the block (the loader refuses what fails it).
  if (!zn::qconv_ms_block_valid(qs, block.data())) fail(o, "its per-channel multipliers are beyond the engine's range");
  out->t = b_.qconv_ms(x.t, p, qw, qb, pre, mult, sh, lim);
  check(o, out->t);
  out->f = f_y;
  out->e = e;
  uses_ms_ = true;
  return true;
}

held lowering::scale_by(const ir_op &o, const held &x, double k, int f_pref, int32_t lim) {
  // q_y = q_x m / 2^s with m / 2^s ~ k 2^(f_y - f_x), |m| < 2^31.
  int f_y = f_pref, s = 0;
  double m = 0;
  for (;; --f_y) {
    if (f_y < F_MIN) fail(o, "its factor is beyond the engine's fixed-point range");
    for (s = static_cast<int>(zn::MAX_QSHIFT); s >= 0; --s) {
      m = floor(ldexp(fabs(k), f_y - x.f + s) + 0.5);
      if (m <= 2147483647.0) break;
    }
    if (s >= 0) break;
  }
  const double kq = (k < 0 ? -m : m) * ldexp(1.0, x.f - f_y - s);
  double mx = 0;
  for (double v : x.mag) mx = std::max(mx, v);
  held r;
  r.t = b_.rescale(x.t, static_cast<int32_t>(k < 0 ? -m : m), static_cast<uint32_t>(s), lim);
  check(o, r.t);
  r.f = f_y;
  r.e = fabs(kq) * x.e + fabs(kq - k) * mx + (s > 0 ? half_step(f_y) : 0.0);
  return r;
}

void lowering::lower(int v) {
  const ir_op &o = net_.ops[v];
  const int g = root(v);
  const int f_t = pref_[g];
  const int32_t lim = is_output_[v] ? LIM32 : lim_[g];
  held &h = held_[v];
  auto in = [&](int which) { return held_[which]; };
  switch (o.kind) {
    case IR_INPUT:
      h.t = b_.input("data", o.c, o.h, o.w);
      check(o, h.t);
      h.f = 0;
      h.e = 0;
      break;
    case IR_NORM: {
      std::vector<double> w(static_cast<size_t>(o.c) * o.c, 0.0), bias(o.c);
      for (uint32_t c = 0; c < o.c; ++c) {
        w[static_cast<size_t>(c) * o.c + o.src[c]] = o.g[c];
        bias[c] = -o.a[c] * o.g[c];
      }
      zn::qconv_params p;
      p.out_chn = o.c;
      h = qconv(o, in(o.in0), p, w, bias, f_t, lim);
      break;
    }
    case IR_CONV: {
      zn::qconv_params p;
      p.out_chn = o.c;
      p.kernel = o.k;
      p.stride = o.stride;
      p.pad = o.pad;
      p.groups = o.groups;
      p.dilation = o.dil;
      h = qconv(o, in(o.in0), p, o.wt, o.bias, f_t, lim);
      break;
    }
    case IR_AFFINE:
      h = depthwise(o, in(o.in0), o.g, o.a, f_t, lim);
      break;
    case IR_PRELU: {
      // a x + (1 - a) relu(x) over [x, relu(x)] by a 1 x 1 convolution.
      const held x = in(o.in0);
      held r = relu(o, x);
      held cat = x;
      cat.t = b_.concat(x.t, r.t);
      check(o, cat.t);
      cat.mag.insert(cat.mag.end(), x.mag.begin(), x.mag.end());
      const uint32_t c = o.c;
      std::vector<double> w(static_cast<size_t>(c) * 2 * c, 0.0);
      for (uint32_t i = 0; i < c; ++i) {
        w[static_cast<size_t>(i) * 2 * c + i] = o.g[i];
        w[static_cast<size_t>(i) * 2 * c + c + i] = 1.0 - o.g[i];
      }
      zn::qconv_params p;
      p.out_chn = c;
      h = qconv(o, cat, p, w, std::vector<double>(c, 0.0), f_t, lim);
      break;
    }
    case IR_CLIP: {
      const held x = in(o.in0);
      const bool lo_inf = std::isinf(o.lo), hi_inf = std::isinf(o.hi);
      // y at f, clamped to +-limit_value by a rescale (the limit rounded to the grid).
      auto clamp_at = [&](held y, double limit_value, int f) {
        if (y.f - f > static_cast<int>(zn::MAX_QSHIFT)) y = align(o, y, f + static_cast<int>(zn::MAX_QSHIFT), LIM32);
        if (f - y.f > 30) y = align(o, y, f - 30, LIM32);
        const double lv = std::min(std::max(floor(ldexp(limit_value, f) + 0.5), 1.0), static_cast<double>(lim));
        held r = y;
        if (y.f >= f) {
          r.t = b_.rescale(y.t, 1, static_cast<uint32_t>(y.f - f), static_cast<int32_t>(lv));
          r.e += y.f > f ? half_step(f) : 0.0;
        } else {
          r.t = b_.rescale(y.t, 1 << (f - y.f), 0, static_cast<int32_t>(lv));
        }
        check(o, r.t);
        r.e += half_step(f);
        r.f = f;
        return r;
      };
      if (!lo_inf && !hi_inf && o.lo == -o.hi) {
        h = clamp_at(x, o.hi, f_t);
      } else if (o.lo == 0 && !hi_inf) {
        h = clamp_at(relu(o, x), o.hi, f_t);
      } else {
        // Shift, clamp, shift back: lo + relu(x - lo), hi - relu(hi - x), or
        // c + clamp(x - c, +-h) for c, h the centre and half-width.
        double mx = 0;
        for (double v : x.mag) mx = std::max(mx, v);
        const std::vector<double> one(o.c, 1.0), minus(o.c, -1.0);
        if (hi_inf) {
          const double r0 = mx + fabs(o.lo);
          held a = depthwise(o, x, one, std::vector<double>(o.c, -o.lo), fbits(r0, LIM16), LIM16);
          a.mag.assign(o.c, r0);
          a = relu(o, a);
          h = depthwise(o, a, one, std::vector<double>(o.c, o.lo), f_t, lim);
        } else if (lo_inf) {
          const double r0 = mx + fabs(o.hi);
          held a = depthwise(o, x, minus, std::vector<double>(o.c, o.hi), fbits(r0, LIM16), LIM16);
          a.mag.assign(o.c, r0);
          a = relu(o, a);
          h = depthwise(o, a, minus, std::vector<double>(o.c, o.hi), f_t, lim);
        } else {
          const double c0 = (o.lo + o.hi) / 2, half = (o.hi - o.lo) / 2;
          held a = depthwise(o, x, one, std::vector<double>(o.c, -c0), fbits(std::max(half, 1e-30), LIM16), LIM32);
          // The clamp: the convolution's own limit, at its output scale.
          a = clamp_at(a, half, a.f);
          a.mag.assign(o.c, half);
          h = depthwise(o, a, one, std::vector<double>(o.c, c0), f_t, lim);
        }
      }
      break;
    }
    case IR_MUL:
      h = scale_by(o, in(o.in0), o.mul, f_t, lim);
      break;
    case IR_PRODUCT: {
      // q_y = q_a q_b m / 2^s at f_y: m / 2^s = 2^(f_y - f_a - f_b), a
      // shift (or a power-of-two multiplier when f_y is the finer).
      const held a = in(o.in0), c = in(o.in1);
      int d = a.f + c.f - f_t;
      d = std::min(std::max(d, -30), static_cast<int>(zn::MAX_QMS_SHIFT));
      h.t = b_.product(a.t, c.t, d < 0 ? 1 << -d : 1, static_cast<uint32_t>(std::max(d, 0)), lim);
      check(o, h.t);
      uses_ms_ = true;  // a version-3 op
      h.f = a.f + c.f - d;
      double ma = 0, mc = 0;
      for (double v : a.mag) ma = std::max(ma, v);
      for (double v : c.mag) mc = std::max(mc, v);
      h.e = ma * c.e + mc * a.e + a.e * c.e + (d > 0 ? half_step(h.f) : 0.0);
      break;
    }
    case IR_SOFTMAX: {
      const held x = align(o, in(o.in0), std::min(std::max(in(o.in0).f, 0), 24), LIM32);
      h.t = b_.softmax(x.t, static_cast<uint32_t>(x.f));
      check(o, h.t);
      uses_ms_ = true;  // a version-3 op
      h.f = zn::SOFTMAX_OUT_BITS;
      // Each output moves by at most a factor e^(2 e) with inputs off by e
      // (the input's error, and its rounding to 12 bits); the table's 1.6
      // steps per channel and the quotient's half step (test_nnie_v3_fast
      // checks both); 1 / 2^15 for a reader that saturates 1.
      const double ein = x.e + (x.f > 12 ? ldexp(0.5, -12) : 0.0);
      h.e = std::min(1.0, expm1(2 * ein)) + (1.6 * (o.c + 1) + 0.5) / 32768 + ldexp(1.0, -15);
      break;
    }
    case IR_SIGMOID: {
      // The engine's logistic reads 0 ... 31 fractional bits (finer ones
      // would be rounded to 12 anyway) and gives 15.
      const held x = align(o, in(o.in0), std::min(std::max(in(o.in0).f, 0), 24), LIM32);
      h.t = b_.sigmoid(x.t, static_cast<uint32_t>(x.f));
      check(o, h.t);
      uses_ms_ = true;  // a version-3 op
      h.f = zn::SIGMOID_OUT_BITS;
      // 1/4-Lipschitz; the input rounded to 12 bits, the table's 6.8e-5
      // (every input checked by the engine's tests) taken as 1.1e-4, and 1 /
      // 2^15 for a reader that saturates 1 to 32767.
      h.e = 0.25 * (x.e + (x.f > 12 ? ldexp(0.5, -12) : 0.0)) + 1.1e-4 + ldexp(1.0, -15);
      break;
    }
    case IR_RELU:
    case IR_LEAKY:
    case IR_MAXPOOL:
    case IR_AVGPOOL:
    case IR_UPSAMPLE:
    case IR_RESIZE:
    case IR_RESHAPE: {
      held x = align(o, in(o.in0), f_t, lim_[g]);
      h = x;
      switch (o.kind) {
        case IR_RELU: h.t = b_.relu(x.t); break;
        case IR_LEAKY: {
          const int32_t sq = zn::q12(o.alpha);
          h.t = b_.leaky_relu(x.t, sq);
          double mx = 0;
          for (double m : x.mag) mx = std::max(mx, m);
          const double a = sq / 4096.0;
          h.e = std::max(x.e, a * x.e + fabs(a - o.alpha) * mx + half_step(x.f));
          break;
        }
        case IR_MAXPOOL: h.t = b_.max_pool(x.t, o.k, o.stride, o.pad, o.ceil); break;
        case IR_AVGPOOL:
          h.t = b_.avg_pool(x.t, o.k, o.stride, o.pad, o.ceil);
          h.e = x.e + half_step(x.f);
          break;
        case IR_UPSAMPLE: h.t = b_.upsample(x.t, o.factor); break;
        case IR_RESIZE: {
          // Weights in 15 bits: each off by at most 2^-16, on a difference
          // of two values of at most 2M, per axis; the rounding at the end.
          std::vector<int32_t> rows, cols;
          bool exact = true, whole = true;  // weights held exactly; all of them 0 or 1 (no rounding)
          for (uint32_t i = 0; i < o.h + o.w; ++i) {
            const double q = floor(o.g[i] * 32768 + 0.5);
            exact = exact && q == o.g[i] * 32768;
            whole = whole && (q == 0 || q == 32768);
            std::vector<int32_t> &t = i < o.h ? rows : cols;
            t.push_back(o.src[2 * i]);
            t.push_back(o.src[2 * i + 1]);
            t.push_back(static_cast<int32_t>(q));
          }
          h.t = b_.resize(x.t, o.h, o.w, rows, cols);
          uses_ms_ = true;  // a version-3 op
          double mx = 0;
          for (double m : x.mag) mx = std::max(mx, m);
          h.e = x.e + (exact ? 0.0 : 2 * ldexp(1.0, -16) * 2 * mx) + (whole ? 0.0 : half_step(x.f));
          break;
        }
        default: h.t = b_.reshape(x.t, o.c, o.h, o.w, o.hwc); break;
      }
      check(o, h.t);
      break;
    }
    case IR_CONCAT:
    case IR_ADD: {
      const held a = align(o, in(o.in0), f_t, lim_[g]), c = align(o, in(o.in1), f_t, lim_[g]);
      h = a;
      h.t = o.kind == IR_CONCAT ? b_.concat(a.t, c.t) : o.per_chn ? b_.add_per_channel(a.t, c.t) : b_.add(a.t, c.t);
      if (o.per_chn) uses_ms_ = true;  // a version-3 form
      check(o, h.t);
      h.e = o.kind == IR_CONCAT ? std::max(a.e, c.e) : a.e + c.e;
      break;
    }
  }
  if (h.t.c != o.c || h.t.h != o.h || h.t.w != o.w) fail(o, "the engine's output shape differs from the model's");
  h.mag = mags(v);
}

std::vector<uint8_t> lowering::run(report *rep) {
  const int nv = static_cast<int>(net_.ops.size());
  group_.resize(nv);
  for (int v = 0; v < nv; ++v) group_[v] = v;
  is_output_.assign(nv, false);
  for (const auto &o : net_.outputs) is_output_[o.second] = true;
  // Only what the outputs depend on (and the input) becomes layers.
  std::vector<bool> live(nv, false);
  live[0] = true;
  for (const auto &o : net_.outputs) live[o.second] = true;
  for (int v = nv - 1; v >= 0; --v)
    if (live[v]) {
      if (net_.ops[v].in0 >= 0) live[net_.ops[v].in0] = true;
      if (net_.ops[v].in1 >= 0) live[net_.ops[v].in1] = true;
    }
  std::vector<bool> qread(nv, false);  // read through a quantised convolution (16 bits)
  for (int v = 0; v < nv; ++v) {
    if (!live[v]) continue;
    const ir_op &o = net_.ops[v];
    switch (o.kind) {
      case IR_RELU: case IR_LEAKY: case IR_MAXPOOL: case IR_AVGPOOL: case IR_UPSAMPLE: case IR_RESHAPE: case IR_RESIZE:
        unite(v, o.in0);
        break;
      case IR_CONCAT: case IR_ADD:
        unite(v, o.in0);
        unite(v, o.in1);
        break;
      case IR_NORM: case IR_CONV: case IR_AFFINE: case IR_PRELU: case IR_CLIP:
        qread[o.in0] = true;
        break;
      case IR_PRODUCT:  // both operands read at 16 bits
        qread[o.in0] = true;
        qread[o.in1] = true;
        break;
      default:
        break;
    }
  }
  pref_.assign(nv, F_MAX);
  lim_.assign(nv, LIM32);
  std::vector<bool> has_out(nv, false);
  for (int v = 0; v < nv; ++v) {
    if (qread[v]) lim_[root(v)] = LIM16;
    if (is_output_[v]) has_out[root(v)] = true;
  }
  for (int v = 0; v < nv; ++v) {
    if (!live[v]) continue;
    const int g = root(v);
    const int f = fbits(range_[v], lim_[g]);
    if (f < F_MIN) {
      char num[32];
      snprintf(num, sizeof num, "%g", range_[v]);
      fail(net_.ops[v], std::string("its values reach ") + num + ", beyond the engine's fixed-point range" +
                            (rep->calibrated ? " even on the calibration pictures"
                                             : " (a bound from the weights alone; --calibrate DIR with pictures like "
                                               "those the network will see sets the scales from the ranges it shows)"));
    }
    pref_[g] = std::min(pref_[g], f);
    if (range_[v] > rep->widest_range) {
      rep->widest_range = range_[v];
      rep->widest_tensor = net_.ops[v].tensor.empty() ? net_.ops[v].label : net_.ops[v].tensor;
    }
  }
  for (int v = 0; v < nv; ++v)
    if (root(v) == v && has_out[v] && lim_[v] == LIM32) pref_[v] = std::min(pref_[v], 12);
  for (int v = 0; v < nv; ++v)
    if (live[v]) lower(v);
  // Outputs: Q12, the full 32-bit limit.
  rep->outputs.clear();
  for (const auto &out : net_.outputs) {
    const ir_op &o = net_.ops[out.second];
    held h = held_[out.second];
    if (h.f != 12) h = align(o, h, 12, LIM32);
    b_.output(h.t, out.first);
    if (!b_.ok()) fail(o, "output \"" + out.first + "\" could not be bound");
    report::output r;
    r.name = out.first;
    r.bound = h.e;
    rep->outputs.push_back(r);
  }
  rep->bits.clear();
  rep->coarsest_bits = F_MAX;
  for (int v = 0; v < nv; ++v)
    if (live[v]) {
      rep->coarsest_bits = std::min(rep->coarsest_bits, held_[v].f);
      if (!net_.ops[v].tensor.empty()) rep->bits.emplace_back(net_.ops[v].tensor, held_[v].f);
    }
  b_.set_version(uses_ms_ ? zn::IMAGE_VERSION_3 : zn::IMAGE_VERSION_2);
  std::vector<uint8_t> image = b_.image();
  if (image.empty()) throw lowering_error{"the network does not fit the engine's limits"};
  return image;
}

}  // namespace

std::vector<uint8_t> lower_v2(const ir_net &net, const std::vector<std::vector<interval>> &bounds,
                              const std::vector<double> &range, report *rep) {
  lowering l(net, bounds, range);
  return l.run(rep);
}

}  // namespace model_import
