// The engine's fast quantised convolution: the same bits as qconv_reference
// (nnie_qconv.h), computed as an integer matrix product of 16-bit inputs and
// 8-bit weights held as 16-bit pairs, split across the simulator's executor.
//
// Use:
//   at load    qconv_prepare(shape, block, &prepared)    packs the weights once and
//                                                        reserves the scratch it runs in
//   per run    qconv(prepared, in, out)                  allocates nothing, returns 0
// Callers that prefer their own scratch reserve a qconv_workspace at load and
// call qconv(prepared, in, out, ws). Wiring into the engine's run_layer:
//   parse:  qconv_prepared q; if (qconv_prepare(shape, weights + woff, &q) != 0) -> malformed;
//           kept with the segment, one per OP_QCONV layer
//   run:    qconv(q, in0, out)
// `in` is in_c x in_h x in_w int32 values, `out` out_c x out_h x out_w; they
// must not overlap.
//
// How it computes:
//   - the input is first saturated to 16 bits into padded planes (zero
//     borders), each padded row split into `stride` column phases so that
//     every kernel tap reads a contiguous run of input for an output row;
//   - general convolutions: per group, out[oc][p] = sum_t W[oc][t] X[t][p]
//     over the taps t = (ic, ky, kx), the columns X[.][p] gathered from the
//     planes in blocks of taps and positions (for 1 x 1 kernels the planes
//     themselves, no window gathering), pairs of taps interleaved so that
//     one pmaddwd-style step multiplies and adds two taps; groups are
//     separate products, never expanded into a dense one;
//   - depthwise-like convolutions (fewer than 4 output channels per group,
//     at most 512 taps): per output row (for stride 1 per plane, in one
//     run), the sum of the taps' weighted input rows;
//   - 32-bit lanes are widened into 64-bit sums every QCONV_PAIRS_PER_BLOCK
//     pairs (bound in nnie_qconv_fast.cpp), then bias, rounding shift and
//     clamp as the definition says (the vector loops in doubles or 64-bit
//     lanes, exactly).
// Each output value is computed whole by one piece of the split, with exact
// integer sums, so results do not depend on the split or on the kernels.
#ifndef ZELK_SIM_NNIE_QCONV_FAST_H
#define ZELK_SIM_NNIE_QCONV_FAST_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "nnie_qconv.h"
#include "zelk_fastpath.h"

namespace zelk_nnie {

// Rows of output channels and columns of positions of one product tile.
const uint32_t QCONV_MR = 4;
// Tap pairs summed in 32-bit lanes before they are widened (see the bound in
// nnie_qconv_fast.cpp).
const uint32_t QCONV_PAIRS_PER_BLOCK = 256;

// The inner loops. Every set computes the same values; the plain C set is
// the reference, the others are variants by instruction set (qconv_kernel_variants),
// picked by CPU (x86, at run time) or by build (NEON on ARM) through the
// shared probe, and never when the references are forced (zelk_fastpath).
struct qconv_kernels {
  const char *name;
  uint32_t nr;  // positions of a product tile (8 or 16)
  // c[m * nr + n] = sum over kp < pairs of a[kp][m] . b[kp][n], where
  // a holds QCONV_MR pairs of 16-bit weights per kp (a + 2 * QCONV_MR * kp)
  // and b the interleaved pairs of the panel (b + kp * bstride, 2 * nr values).
  // pairs <= QCONV_PAIRS_PER_BLOCK.
  void (*tile)(const int16_t *a, const int16_t *b, size_t bstride, uint32_t pairs, int32_t *c);
  // dst[2i] = r0[i], dst[2i + 1] = r1[i] (r1 null: 0), i < n.
  void (*zip)(const int16_t *r0, const int16_t *r1, uint32_t n, int16_t *dst);
  // dst[i] = src[i] saturated to 16 bits, i < n.
  void (*sat16)(const int32_t *src, int16_t *dst, uint32_t n);
  // even[i] = src[2i], odd[i] = src[2i + 1], saturated to 16 bits, i < n.
  void (*deal2)(const int32_t *src, int16_t *even, int16_t *odd, uint32_t n);
  // acc[x] = sum over t < taps of w[t] * rows[t][x], x < n (taps <= 2 * QCONV_PAIRS_PER_BLOCK).
  void (*taps)(const int16_t *const *rows, const int16_t *w, uint32_t taps, uint32_t n, int32_t *acc);
  // out[i] = clamp(floor((acc[i] + bias) / 2^shift + 1/2), -limit, limit), i < n
  // (the definition's last step on a sum that fits 32 bits).
  void (*finish)(const int32_t *acc, uint32_t n, int32_t bias, int32_t shift, int32_t limit, int32_t *out);
};

extern const qconv_kernels qconv_kernels_reference;
// Per instruction set, null when this build lacks it (whether the CPU runs
// it is the table's business).
const qconv_kernels *qconv_kernels_sse2();
const qconv_kernels *qconv_kernels_avx2();
const qconv_kernels *qconv_kernels_neon();
// The variant table, best first.
extern const zelk_fastpath::variant<const qconv_kernels *> qconv_kernel_variants[];
extern const size_t qconv_kernel_variant_count;
// The vector sets this build and CPU can run, best last (may be empty).
std::vector<const qconv_kernels *> qconv_kernel_sets();
// The set qconv() uses: the best of the vector sets, else (none, or the
// references forced) the reference set.
const qconv_kernels &qconv_best_kernels();

// A layer ready to run: its shape, the plan of its loops and its weights packed.
struct qconv_prepared {
  qconv_shape s;
  uint32_t gin, gout;      // input and output channels per group
  uint32_t taps;           // gin * kernel * kernel
  uint32_t pairs;          // (taps + 1) / 2
  bool direct;             // depthwise-like loops instead of the product
  // Padded planes: rows of `stride` phases of `phase_w` values.
  uint32_t pad_h, phase_w;
  size_t plane_words;      // int16 values of one padded channel plane
  uint32_t chunk;          // positions gathered at once (multiple of 16)
  // Weights: product form [group][oc tile][kp][QCONV_MR][2] (zero-filled past
  // the group's channels and taps); direct form [oc][taps].
  std::vector<int16_t> w;
  std::vector<int32_t> bias, shift;
  int32_t limit;
  // Offset of each tap (ic within the group, ky, kx) from the position's
  // origin in the padded planes.
  std::vector<uint32_t> tap_off;
  size_t shared_words;     // int16 values of the padded planes
  size_t part_bytes;       // scratch of one part
};

// Packs a layer and reserves the scratch qconv(p, in, out) needs (not for
// the hot path: it allocates). 0 on success, -1 when the shape or the block
// is not a valid layer (qconv_block_valid, group divisibility, output size).
int qconv_prepare(const qconv_shape &s, const int32_t *block, qconv_prepared *p);

// Scratch of one run split into `parts` parts (16-byte aligned base).
size_t qconv_scratch_bytes(const qconv_prepared &p, uint32_t parts);

// Grows the calling thread's own scratch (where qconv runs a layer alone when
// the pool and the scratch reserved at preparation are busy) to what the
// largest layer prepared so far needs, so that no call of this thread
// allocates for it later. Not for the hot path: it may allocate (the first
// time, and after a larger layer was prepared).
void qconv_reserve_thread();

// Workspace of a caller: scratch reserved at load, reused by every run.
class qconv_workspace {
 public:
  // Grows the scratch to what `p` needs with `parts` parts (0: the pool's
  // current worker count). Not for the hot path: it may allocate.
  void reserve(const qconv_prepared &p, uint32_t parts = 0);
  void grow(size_t bytes);
  void *data() { return reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(buf_.data()) + 15) & ~uintptr_t(15)); }
  size_t bytes() const { return buf_.size() < 16 ? 0 : buf_.size() - 15; }

 private:
  std::vector<unsigned char> buf_;
};

// The convolution with the best kernels, split across the pool (as many parts
// as workers, fewer for a small layer), in the scratch qconv_prepare
// reserved. Thread-safe: a call that finds the pool busy runs alone on its
// own thread (two such callers in scratch reserved at preparation, further
// ones in scratch of their thread's own, reserved by qconv_reserve_thread or
// grown on first need). 0, or -1 for a null pointer or a layer not prepared
// by qconv_prepare (nothing written).
int qconv(const qconv_prepared &p, const int32_t *in, int32_t *out);

// The same in the caller's workspace (as many parts as it holds): calls from
// several threads, each with its own workspace, take turns on the pool; a
// call that finds it busy runs alone. 0, or -1 when `ws` was not reserved
// for this layer or a pointer is null (nothing written).
int qconv(const qconv_prepared &p, const int32_t *in, int32_t *out, qconv_workspace &ws);

// The same with chosen kernels and split: `parts` parts (>= 1, capped at
// what is useful), `scratch` qconv_scratch_bytes(p, parts) bytes; with
// `pooled` the parts run on the pool (at most its worker count, waiting
// for it when busy), else one after another on this thread. 0, or -1 for a
// null pointer or no part.
int qconv_run(const qconv_prepared &p, const int32_t *in, int32_t *out, const qconv_kernels &k, uint32_t parts,
              void *scratch, bool pooled);

// Parts a layer is split into, the caller's included (the executor grows to
// as many threads). Default: the executor's size, ZELK_SIM_WORKERS from the
// environment, else the cores (the network engine's rule).
// The engine calls qconv_set_workers when its own worker count changes.
void qconv_set_workers(uint32_t n);
uint32_t qconv_workers();

}  // namespace zelk_nnie

#endif
