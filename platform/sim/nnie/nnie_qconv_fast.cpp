#include "nnie_qconv_fast.h"

#include "../engine/executor.h"
#include "../engine/guarded.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>

// Why 32-bit lanes are safe for QCONV_PAIRS_PER_BLOCK pairs:
//   inputs are saturated to 16 bits, |x| <= 32768; weights |w| <= 127;
//   so |x * w| <= 32768 * 127 = 4161536.
//   A lane (of a pmaddwd-style pair step, a NEON widening multiply-add or the
//   plain loop) adds at most 2 * 256 = 512 such products before it is widened
//   to 64 bits, and every partial sum on the way is a sum of some of them:
//   |lane| <= 512 * 4161536 = 2130706432 <= 2^31 - 1 = 2147483647.
//   One pair step alone is at most 2 * 4161536 = 8323072, far inside.
// The depthwise-like loops sum at most 512 taps per output in 32 bits: the
// same bound. Bias, rounding and shift are then applied in 64 bits.
static_assert(2ull * zelk_nnie::QCONV_PAIRS_PER_BLOCK * 32768ull * 127ull <= 2147483647ull,
              "32-bit lanes of a block cannot overflow");

namespace zelk_nnie {

namespace {

const uint32_t MAX_NR = 16;       // widest tile of any kernel set
const uint32_t CHUNK = 128;       // positions gathered at once
const uint64_t MIN_PART_PRODUCTS = 1u << 17;
const size_t ALIGN = 64;

size_t round_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

int16_t sat16(int32_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

// floor((acc + bias) / 2^shift + 1/2) clamped to [-limit, limit]. Shifts of
// non-negative values only, so nothing rests on how negative numbers shift.
inline int32_t finish(int64_t acc, int32_t bias, int32_t shift, int64_t limit) {
  const int64_t t = acc + bias + (shift > 0 ? (int64_t(1) << (shift - 1)) : 0);
  int64_t r = t >= 0 ? (t >> shift) : ~((~t) >> shift);
  if (r > limit) r = limit;
  if (r < -limit) r = -limit;
  return static_cast<int32_t>(r);
}

// ---- plain kernels ----

void tile_c(const int16_t *a, const int16_t *b, size_t bstride, uint32_t pairs, int32_t *c) {
  const uint32_t nr = 8;
  int32_t acc[QCONV_MR][8] = {};
  for (uint32_t kp = 0; kp < pairs; ++kp) {
    const int16_t *ak = a + 2 * QCONV_MR * kp;
    const int16_t *bk = b + kp * bstride;
    for (uint32_t m = 0; m < QCONV_MR; ++m)
      for (uint32_t n = 0; n < nr; ++n) acc[m][n] += ak[2 * m] * bk[2 * n] + ak[2 * m + 1] * bk[2 * n + 1];
  }
  for (uint32_t m = 0; m < QCONV_MR; ++m)
    for (uint32_t n = 0; n < nr; ++n) c[m * nr + n] = acc[m][n];
}

void zip_c(const int16_t *r0, const int16_t *r1, uint32_t n, int16_t *dst) {
  if (r1 == nullptr) {
    for (uint32_t i = 0; i < n; ++i) {
      dst[2 * i] = r0[i];
      dst[2 * i + 1] = 0;
    }
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    dst[2 * i] = r0[i];
    dst[2 * i + 1] = r1[i];
  }
}

void sat16_c(const int32_t *src, int16_t *dst, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) dst[i] = sat16(src[i]);
}

void taps_c(const int16_t *const *rows, const int16_t *w, uint32_t taps, uint32_t n, int32_t *acc) {
  for (uint32_t x = 0; x < n; ++x) acc[x] = 0;
  for (uint32_t t = 0; t < taps; ++t) {
    const int32_t wt = w[t];
    const int16_t *r = rows[t];
    for (uint32_t x = 0; x < n; ++x) acc[x] += wt * r[x];
  }
}

void deal2_c(const int32_t *src, int16_t *even, int16_t *odd, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    even[i] = sat16(src[2 * i]);
    odd[i] = sat16(src[2 * i + 1]);
  }
}

void finish_c(const int32_t *acc, uint32_t n, int32_t bias, int32_t shift, int32_t limit, int32_t *out) {
  for (uint32_t i = 0; i < n; ++i) out[i] = finish(acc[i], bias, shift, limit);
}

// ---- the pool ----

// The convolution's share of the simulator's executor: one layer at a time
// is split across its threads (the caller of run() holding `split`), into
// as many parts as `workers`. The threads linger about 0.1 ms after a part
// before they sleep: a network's layers follow each other within
// microseconds, and a wake-up from sleep costs about as much as a small layer.
class pool {
 public:
  pool() : target_(zelk_sim_engine::executor::shared().size()) {}

  // The pool's own scratch; its lock is taken by the caller of run() for its
  // whole convolution.
  using scratch = zelk_sim_engine::guarded<qconv_workspace, std::mutex>;
  scratch split;

  // Scratch of callers that run a layer alone while another has the pool.
  static const int SOLOS = 2;
  scratch solos[SOLOS];

  uint32_t workers() { return target_.load(); }

  // fn(ctx, part) for part < parts (<= workers()), part 0 on the calling
  // thread, the others on the executor's threads as they come to them; fn
  // takes its work from the context until none is left, so the run ends
  // once the caller's own call returned and the parts that began have.
  void run(void (*fn)(void *, uint32_t), void *ctx, uint32_t parts) {
    zelk_sim_engine::executor::shared().run_parts(parts, fn, ctx, LINGER_US);
  }

  // Changes the split; waits for a running convolution to end.
  void set(uint32_t n) {
    scratch::locked r = split.lock();
    target_.store(n);
    // As many threads as parts, whatever the size the process started with.
    zelk_sim_engine::executor::shared().reserve(n);
  }

 private:
  static const uint32_t LINGER_US = 100;
  std::atomic<uint32_t> target_;
};

pool &the_pool() {
  static pool p;
  return p;
}

// Scratch one run alone needs for the largest layer prepared so far: what a
// thread's own scratch (below) is grown to before its first task.
std::atomic<size_t> g_lone_bytes{0};

// Scratch of a thread's own, for a call that finds the pool and the reserved
// scratch busy (the engine runs tasks of many channels side by side).
qconv_workspace &thread_own() {
  static thread_local qconv_workspace own;
  return own;
}

// ---- the split ----

struct split {
  uint32_t parts;
  bool by_positions;  // else by output-channel tiles (product) or groups (direct)
  uint32_t units;     // chunks of positions, tiles or groups
};

uint32_t chunks_of(const qconv_prepared &p) {
  const uint32_t n = p.s.out_h * p.s.out_w;
  return (n + p.chunk - 1) / p.chunk;
}

uint32_t tiles_of(const qconv_prepared &p) { return p.s.groups * ((p.gout + QCONV_MR - 1) / QCONV_MR); }

// The split of `want` parts: the one of the shorter estimated time, counted
// in units of one output row's products over one chunk (gathering a column
// value counted as 6 products).
split plan_split(const qconv_prepared &p, uint32_t want) {
  split sp;
  if (want < 1) want = 1;
  if (p.direct) {
    sp.by_positions = false;
    sp.units = p.s.groups;  // each part packs the planes of its own groups
    sp.parts = std::min(want, sp.units);
    return sp;
  }
  const uint64_t cn = chunks_of(p), tm = tiles_of(p), g = p.s.groups, gather = 6;
  const uint64_t pn = std::min<uint64_t>(want, cn), pm = std::min<uint64_t>(want, tm);
  const uint64_t time_n = (cn + pn - 1) / pn * (tm * QCONV_MR + g * gather);
  const uint64_t time_m = cn * ((tm + pm - 1) / pm * QCONV_MR + std::max<uint64_t>(1, (g + pm - 1) / pm) * gather);
  sp.by_positions = time_n <= time_m;
  sp.units = static_cast<uint32_t>(sp.by_positions ? cn : tm);
  sp.parts = static_cast<uint32_t>(sp.by_positions ? pn : pm);
  return sp;
}

// The parts qconv() uses of `workers`: each of at least about
// MIN_PART_PRODUCTS products, since a smaller share costs less than handing
// it to another thread.
uint32_t useful_parts(const qconv_prepared &p, uint32_t workers) {
  const uint64_t products = uint64_t(p.s.out_c) * p.taps * p.s.out_h * p.s.out_w;
  return static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(workers, products / MIN_PART_PRODUCTS)));
}

size_t shared_bytes(const qconv_prepared &p) { return round_up(p.shared_words * sizeof(int16_t), ALIGN); }

// ---- running ----

struct job {
  const qconv_prepared *p;
  const qconv_kernels *k;
  const int32_t *in;
  int32_t *out;
  int16_t *planes;
  unsigned char *scratch;  // slot i (the thread running part i) at scratch + i * part_bytes
  split sp;
  // A run hands out pieces (contiguous ranges of the split's units, or of
  // input channels when packing) to whichever of its threads asks first, so
  // a thread that starts late or is preempted delays no one.
  uint32_t pieces;
  std::atomic<uint32_t> next;
};

const uint32_t PIECES_PER_PART = 3;

// One input row of n values into the two phases of a padded row of stride
// 2: padded column x + pad goes to phase (x + pad) % 2, entry (x + pad) / 2
// (entries below pw only); the rest of both phases is zero.
void deal_row2(const qconv_kernels &k, const int32_t *src, uint32_t n, uint32_t pad, uint32_t pw, int16_t *ph0,
               int16_t *ph1) {
  memset(ph0, 0, sizeof(int16_t) * pw);
  memset(ph1, 0, sizeof(int16_t) * pw);
  int16_t *ph[2] = {ph0, ph1};
  uint64_t x = 0;
  auto one = [&](uint64_t col) {
    const uint64_t at = col + pad;
    if (at / 2 < pw) ph[at % 2][at / 2] = sat16(src[col]);
  };
  if (pad % 2 == 1 && x < n) one(x++);
  // Now x + pad is even: pairs (x, x + 1) fill entry (x + pad) / 2 of both phases.
  const uint64_t base = (x + pad) / 2;
  const uint64_t pairs = base >= pw ? 0 : std::min<uint64_t>((n - x) / 2, pw - base);
  k.deal2(src + x, ph0 + base, ph1 + base, static_cast<uint32_t>(pairs));
  for (x += 2 * pairs; x < n; ++x) one(x);
}

// Saturated, padded, phase-split planes of channels [c0, c1).
void pack_planes(const job &j, uint32_t c0, uint32_t c1) {
  const qconv_prepared &p = *j.p;
  const qconv_shape &s = p.s;
  const uint32_t st = s.stride, pw = p.phase_w;
  for (uint32_t c = c0; c < c1; ++c) {
    int16_t *plane = j.planes + c * p.plane_words;
    for (uint32_t r = 0; r < p.pad_h; ++r) {
      int16_t *row = plane + static_cast<size_t>(r) * st * pw;
      const int64_t iy = static_cast<int64_t>(r) - s.pad;
      if (iy < 0 || iy >= s.in_h) {
        memset(row, 0, sizeof(int16_t) * st * pw);
        continue;
      }
      const int32_t *src = j.in + (static_cast<size_t>(c) * s.in_h + iy) * s.in_w;
      if (st == 2) {
        deal_row2(*j.k, src, s.in_w, s.pad, pw, row, row + pw);
        continue;
      }
      for (uint32_t q = 0; q < st; ++q) {
        int16_t *dst = row + q * pw;
        // Phase q, entry i: padded column i * st + q, input column i * st + q - pad.
        const int64_t first = static_cast<int64_t>(s.pad) - q;
        int64_t i0 = first <= 0 ? 0 : (first + st - 1) / st;
        int64_t i1 = first + s.in_w <= 0 ? 0 : (first + s.in_w + st - 1) / st;
        i0 = std::min<int64_t>(i0, pw);
        i1 = std::min<int64_t>(std::max(i1, i0), pw);
        for (int64_t i = 0; i < i0; ++i) dst[i] = 0;
        if (i1 > i0) {
          const int32_t *sp = src + (i0 * st + q - s.pad);
          if (st == 1) {
            j.k->sat16(sp, dst + i0, static_cast<uint32_t>(i1 - i0));
          } else {
            for (int64_t i = i0; i < i1; ++i) dst[i] = sat16(sp[(i - i0) * st]);
          }
        }
        for (int64_t i = i1; i < pw; ++i) dst[i] = 0;
      }
    }
  }
}

void pack_part(void *ctx, uint32_t) {
  job &j = *static_cast<job *>(ctx);
  const uint32_t c = j.p->s.in_c, n = std::min(c, j.sp.parts * PIECES_PER_PART);
  for (uint32_t i = j.next.fetch_add(1); i < n; i = j.next.fetch_add(1))
    pack_planes(j, static_cast<uint32_t>(uint64_t(c) * i / n), static_cast<uint32_t>(uint64_t(c) * (i + 1) / n));
}

// Output channels [oc0, oc1), depthwise-like loops (their groups' planes packed).
void direct_part(const job &j, uint32_t oc0, uint32_t oc1, unsigned char *scratch) {
  const qconv_prepared &p = *j.p;
  const qconv_shape &s = p.s;
  const int16_t **rows = reinterpret_cast<const int16_t **>(scratch);
  int32_t *acc = reinterpret_cast<int32_t *>(scratch + round_up(sizeof(int16_t *) * p.taps, ALIGN));
  const size_t ystep = static_cast<size_t>(s.stride) * s.stride * p.phase_w;
  const size_t n = static_cast<size_t>(s.out_h) * s.out_w;
  for (uint32_t oc = oc0; oc < oc1; ++oc) {
    const int16_t *base = j.planes + static_cast<size_t>(oc / p.gout) * p.gin * p.plane_words;
    const int16_t *w = p.w.data() + static_cast<size_t>(oc) * p.taps;
    int32_t *dst = j.out + oc * n;
    if (s.stride == 1) {
      // Output rows follow each other in the planes phase_w apart: one run
      // over the whole plane, the columns between the rows' ends computed
      // and dropped (it ends with the last row, inside the planes).
      const uint32_t run = (s.out_h - 1) * p.phase_w + s.out_w;
      for (uint32_t t = 0; t < p.taps; ++t) rows[t] = base + p.tap_off[t];
      j.k->taps(rows, w, p.taps, run, acc);
      for (uint32_t y = 0; y < s.out_h; ++y)
        j.k->finish(acc + static_cast<size_t>(y) * p.phase_w, s.out_w, p.bias[oc], p.shift[oc], p.limit,
                    dst + static_cast<size_t>(y) * s.out_w);
      continue;
    }
    for (uint32_t y = 0; y < s.out_h; ++y) {
      for (uint32_t t = 0; t < p.taps; ++t) rows[t] = base + p.tap_off[t] + y * ystep;
      j.k->taps(rows, w, p.taps, s.out_w, acc);
      j.k->finish(acc, s.out_w, p.bias[oc], p.shift[oc], p.limit, dst);
      dst += s.out_w;
    }
  }
}

// Gathers the panel of tap pairs [kp0, kp1) of group g for positions
// [p0, p0 + np): panel[(kp - kp0) * bstride + 2 * (pos - p0) + e] = X[2 kp + e][pos],
// columns up to a multiple of 16 zero.
void gather(const job &j, uint32_t g, uint32_t kp0, uint32_t kp1, uint32_t p0, uint32_t np, int16_t *panel,
            size_t bstride) {
  const qconv_prepared &p = *j.p;
  const qconv_shape &s = p.s;
  const int16_t *base = j.planes + static_cast<size_t>(g) * p.gin * p.plane_words;
  const size_t ystep = static_cast<size_t>(s.stride) * s.stride * p.phase_w;
  const uint32_t npad = static_cast<uint32_t>(round_up(np, MAX_NR));
  // One run per output row, or one for the whole chunk when rows follow
  // each other in the planes (1 x 1 kernels of stride 1).
  const bool flat = ystep == s.out_w;
  for (uint32_t kp = kp0; kp < kp1; ++kp) {
    const int16_t *t0 = base + p.tap_off[2 * kp];
    const int16_t *t1 = 2 * kp + 1 < p.taps ? base + p.tap_off[2 * kp + 1] : nullptr;
    int16_t *dst = panel + (kp - kp0) * bstride;
    if (flat) {
      j.k->zip(t0 + p0, t1 ? t1 + p0 : nullptr, np, dst);
    } else {
      uint32_t pos = p0;
      const uint32_t end = p0 + np;
      while (pos < end) {
        const uint32_t y = pos / s.out_w, x = pos % s.out_w;
        const uint32_t len = std::min(end - pos, s.out_w - x);
        const size_t off = y * ystep + x;
        j.k->zip(t0 + off, t1 ? t1 + off : nullptr, len, dst + 2 * (pos - p0));
        pos += len;
      }
    }
    for (uint32_t i = 2 * np; i < 2 * npad; ++i) dst[i] = 0;
  }
}

// Product loops for tiles [t0, t1) (global over groups) and chunks [c0, c1).
void product_part(const job &j, uint32_t t0, uint32_t t1, uint32_t c0, uint32_t c1, unsigned char *scratch) {
  const qconv_prepared &p = *j.p;
  const qconv_shape &s = p.s;
  const qconv_kernels &k = *j.k;
  const uint32_t mt = (p.gout + QCONV_MR - 1) / QCONV_MR, nr = k.nr;
  const uint32_t n = s.out_h * s.out_w;
  const uint32_t kblock = std::min(p.pairs, QCONV_PAIRS_PER_BLOCK);
  const size_t bstride = 2 * static_cast<size_t>(p.chunk);
  int16_t *panel = reinterpret_cast<int16_t *>(scratch);
  int64_t *wide = reinterpret_cast<int64_t *>(scratch + round_up(sizeof(int16_t) * kblock * bstride, ALIGN));
  int32_t c32[QCONV_MR * MAX_NR];
  for (uint32_t g = t0 / mt; g < s.groups && g * mt < t1; ++g) {
    const uint32_t a0 = std::max(t0, g * mt) - g * mt, a1 = std::min(t1, (g + 1) * mt) - g * mt;
    for (uint32_t c = c0; c < c1; ++c) {
      const uint32_t p0 = c * p.chunk, np = std::min(p.chunk, n - p0);
      const uint32_t nsub = (np + nr - 1) / nr;
      for (uint32_t kp0 = 0; kp0 < p.pairs; kp0 += kblock) {
        const uint32_t kp1 = std::min(p.pairs, kp0 + kblock);
        const bool first = kp0 == 0, last = kp1 == p.pairs;
        gather(j, g, kp0, kp1, p0, np, panel, bstride);
        for (uint32_t a = a0; a < a1; ++a) {
          const int16_t *wa = p.w.data() + ((static_cast<size_t>(g) * mt + a) * p.pairs + kp0) * 2 * QCONV_MR;
          const uint32_t oc0 = g * p.gout + a * QCONV_MR, mr = std::min(QCONV_MR, p.gout - a * QCONV_MR);
          int64_t *wrow = wide + static_cast<size_t>(a - a0) * QCONV_MR * p.chunk;
          for (uint32_t sb = 0; sb < nsub; ++sb) {
            k.tile(wa, panel + 2 * sb * nr, bstride, kp1 - kp0, c32);
            const uint32_t x0 = sb * nr, xn = std::min(nr, np - x0);
            for (uint32_t m = 0; m < mr; ++m) {
              const int32_t *cm = c32 + m * nr;
              int64_t *wm = wrow + m * p.chunk + x0;
              if (last) {
                const uint32_t oc = oc0 + m;
                int32_t *dst = j.out + static_cast<size_t>(oc) * n + p0 + x0;
                const int32_t b = p.bias[oc], sh = p.shift[oc];
                if (first) {
                  k.finish(cm, xn, b, sh, p.limit, dst);
                } else {
                  for (uint32_t x = 0; x < xn; ++x) dst[x] = finish(wm[x] + cm[x], b, sh, p.limit);
                }
              } else if (first) {
                for (uint32_t x = 0; x < xn; ++x) wm[x] = cm[x];
              } else {
                for (uint32_t x = 0; x < xn; ++x) wm[x] += cm[x];
              }
            }
          }
        }
      }
    }
  }
}

void compute_part(void *ctx, uint32_t slot) {
  job &j = *static_cast<job *>(ctx);
  const split &sp = j.sp;
  unsigned char *scratch = j.scratch + slot * j.p->part_bytes;
  for (uint32_t i = j.next.fetch_add(1); i < j.pieces; i = j.next.fetch_add(1)) {
    const uint32_t u0 = static_cast<uint32_t>(uint64_t(sp.units) * i / j.pieces);
    const uint32_t u1 = static_cast<uint32_t>(uint64_t(sp.units) * (i + 1) / j.pieces);
    if (u0 >= u1) continue;
    if (j.p->direct) {
      pack_planes(j, u0 * j.p->gin, u1 * j.p->gin);
      direct_part(j, u0 * j.p->gout, u1 * j.p->gout, scratch);
    } else if (sp.by_positions) {
      product_part(j, 0, tiles_of(*j.p), u0, u1, scratch);
    } else {
      product_part(j, u0, u1, 0, chunks_of(*j.p), scratch);
    }
  }
}

void run_parts(job &j, bool pooled) {
  if (pooled && j.sp.parts > 1) {
    pool &pl = the_pool();
    if (!j.p->direct) {
      pl.run(pack_part, &j, j.sp.parts);
      j.next.store(0);
    }
    pl.run(compute_part, &j, j.sp.parts);
    return;
  }
  if (!j.p->direct) {
    pack_part(&j, 0);
    j.next.store(0);
  }
  compute_part(&j, 0);
}

void init_job(job &j, const qconv_prepared &p, const int32_t *in, int32_t *out, const qconv_kernels &k,
              uint32_t parts, void *scratch) {
  j.p = &p;
  j.k = &k;
  j.in = in;
  j.out = out;
  j.planes = static_cast<int16_t *>(scratch);
  j.scratch = static_cast<unsigned char *>(scratch) + shared_bytes(p);
  j.sp = plan_split(p, parts);
  // Pieces of output-channel tiles each gather their columns themselves:
  // no more of them than parts.
  const bool gathers = !p.direct && !j.sp.by_positions;
  j.pieces = std::min(j.sp.units, j.sp.parts * (gathers ? 1 : PIECES_PER_PART));
  j.next.store(0);
}

}  // namespace

namespace {
int prepare_layer(const qconv_shape &s, const int32_t *block, qconv_prepared *p);
}  // namespace

const qconv_kernels qconv_kernels_reference = {"reference", 8, tile_c, zip_c, sat16_c, deal2_c, taps_c, finish_c};

const zelk_fastpath::variant<const qconv_kernels *> qconv_kernel_variants[] = {
    {"avx2", zelk_fastpath::CPU_AVX2, qconv_kernels_avx2()},
    {"sse2", zelk_fastpath::CPU_SSE2, qconv_kernels_sse2()},
    {"neon", zelk_fastpath::CPU_NEON, qconv_kernels_neon()},
};
const size_t qconv_kernel_variant_count = sizeof qconv_kernel_variants / sizeof qconv_kernel_variants[0];

std::vector<const qconv_kernels *> qconv_kernel_sets() {
  std::vector<const qconv_kernels *> v;
  const uint32_t have = zelk_fastpath::cpu_features();
  for (size_t i = qconv_kernel_variant_count; i-- > 0;) {
    const auto &e = qconv_kernel_variants[i];
    if (e.fn != nullptr && (e.needs & have) == e.needs) v.push_back(e.fn);
  }
  return v;
}

const qconv_kernels &qconv_best_kernels() {
  return *zelk_fastpath::pick<const qconv_kernels *>(qconv_kernel_variants, qconv_kernel_variant_count,
                                                     &qconv_kernels_reference);
}

int qconv_prepare(const qconv_shape &s, const int32_t *block, qconv_prepared *p) {
  const int r = prepare_layer(s, block, p);
  if (r != 0) return r;
  // The scratch qconv(p, in, out) runs in: the pool's for all its workers,
  // and the lone callers' for one part.
  pool &pl = the_pool();
  {
    pool::scratch::locked g = pl.split.lock();
    g->grow(qconv_scratch_bytes(*p, pl.workers()));
  }
  // The threads a split of this layer runs on, ready before its first run.
  if (useful_parts(*p, pl.workers()) > 1) zelk_sim_engine::executor::shared().prepare_threads(pl.workers() - 1);
  const size_t lone = qconv_scratch_bytes(*p, 1);
  for (pool::scratch &so : pl.solos) {
    pool::scratch::locked g = so.lock();
    g->grow(lone);
  }
  size_t was = g_lone_bytes.load();
  while (was < lone && !g_lone_bytes.compare_exchange_weak(was, lone)) {
  }
  return 0;
}

void qconv_reserve_thread() { thread_own().grow(g_lone_bytes.load()); }

namespace {

int prepare_layer(const qconv_shape &s, const int32_t *block, qconv_prepared *p) {
  if (p == nullptr || block == nullptr) return -1;
  if (s.groups == 0 || s.in_c == 0 || s.out_c == 0 || s.in_c % s.groups != 0 || s.out_c % s.groups != 0) return -1;
  if (s.kernel == 0 || s.stride == 0 || s.dilation == 0 || s.in_h == 0 || s.in_w == 0) return -1;
  if (s.out_h == 0 || s.out_w == 0 || s.out_h != qconv_out_size(s.in_h, s.kernel, s.stride, s.pad, s.dilation) ||
      s.out_w != qconv_out_size(s.in_w, s.kernel, s.stride, s.pad, s.dilation))
    return -1;
  // Positions of a plane are counted in 32 bits.
  if (uint64_t(s.out_h) * s.out_w >= (1ull << 31) || uint64_t(s.in_h) * s.in_w >= (1ull << 31)) return -1;
  if (!qconv_block_valid(s, block)) return -1;
  const uint64_t gin = s.in_c / s.groups, gout = s.out_c / s.groups, k = s.kernel;
  const uint64_t taps = gin * k * k;
  const uint64_t span = static_cast<uint64_t>(k - 1) * s.dilation;
  const uint64_t pad_h = static_cast<uint64_t>(s.out_h - 1) * s.stride + span + 1;
  const uint64_t phase_w = s.out_w + span / s.stride;
  const uint64_t plane = pad_h * s.stride * phase_w;
  const uint64_t shared = plane * s.in_c;
  // Offsets are 32-bit; the planes of one group stay far below that.
  if (taps >= (1u << 30) || plane * gin >= (1ull << 31) || shared >= (1ull << 40)) return -1;

  qconv_prepared &q = *p;
  q.s = s;
  q.gin = static_cast<uint32_t>(gin);
  q.gout = static_cast<uint32_t>(gout);
  q.taps = static_cast<uint32_t>(taps);
  q.pairs = static_cast<uint32_t>((taps + 1) / 2);
  q.direct = gout < QCONV_MR && taps <= 2 * QCONV_PAIRS_PER_BLOCK;
  q.pad_h = static_cast<uint32_t>(pad_h);
  q.phase_w = static_cast<uint32_t>(phase_w);
  q.plane_words = static_cast<size_t>(plane);
  q.shared_words = static_cast<size_t>(shared);
  const uint32_t n = s.out_h * s.out_w;
  q.chunk = static_cast<uint32_t>(std::min<size_t>(CHUNK, round_up(n, MAX_NR)));

  q.tap_off.resize(q.taps);
  for (uint32_t i = 0; i < gin; ++i)
    for (uint32_t ky = 0; ky < k; ++ky)
      for (uint32_t kx = 0; kx < k; ++kx) {
        const uint64_t dx = static_cast<uint64_t>(kx) * s.dilation, dy = static_cast<uint64_t>(ky) * s.dilation;
        q.tap_off[(i * k + ky) * k + kx] = static_cast<uint32_t>(
            i * plane + dy * s.stride * phase_w + (dx % s.stride) * phase_w + dx / s.stride);
      }

  const size_t nw = static_cast<size_t>(s.out_c) * taps;
  q.bias.assign(block + nw, block + nw + s.out_c);
  q.shift.assign(block + nw + s.out_c, block + nw + 2 * s.out_c);
  q.limit = block[nw + 2 * s.out_c];
  if (q.direct) {
    q.w.resize(nw);
    for (size_t i = 0; i < nw; ++i) q.w[i] = static_cast<int16_t>(block[i]);
    // Stride 1 sums a whole plane in one run (direct_part).
    const size_t run = s.stride == 1 ? static_cast<size_t>(s.out_h - 1) * q.phase_w + s.out_w : s.out_w;
    q.part_bytes = round_up(sizeof(int16_t *) * q.taps, ALIGN) + round_up(sizeof(int32_t) * run, ALIGN);
  } else {
    const uint32_t mt = static_cast<uint32_t>((gout + QCONV_MR - 1) / QCONV_MR);
    q.w.assign(static_cast<size_t>(s.groups) * mt * q.pairs * QCONV_MR * 2, 0);
    for (uint32_t oc = 0; oc < s.out_c; ++oc) {
      const uint32_t g = static_cast<uint32_t>(oc / gout), lo = static_cast<uint32_t>(oc % gout);
      const uint32_t a = lo / QCONV_MR, m = lo % QCONV_MR;
      for (uint32_t t = 0; t < taps; ++t)
        q.w[(((static_cast<size_t>(g) * mt + a) * q.pairs + t / 2) * QCONV_MR + m) * 2 + t % 2] =
            static_cast<int16_t>(block[static_cast<size_t>(oc) * taps + t]);
    }
    const uint32_t kblock = std::min(q.pairs, QCONV_PAIRS_PER_BLOCK);
    q.part_bytes = round_up(sizeof(int16_t) * kblock * 2 * q.chunk, ALIGN);
    if (q.pairs > QCONV_PAIRS_PER_BLOCK) q.part_bytes += round_up(sizeof(int64_t) * mt * QCONV_MR * q.chunk, ALIGN);
  }
  return 0;
}

}  // namespace

size_t qconv_scratch_bytes(const qconv_prepared &p, uint32_t parts) {
  const split sp = plan_split(p, parts);
  return shared_bytes(p) + sp.parts * p.part_bytes;
}

void qconv_workspace::grow(size_t bytes) {
  if (buf_.size() < bytes + 15) buf_.resize(bytes + 15);
}

void qconv_workspace::reserve(const qconv_prepared &p, uint32_t parts) {
  grow(qconv_scratch_bytes(p, parts == 0 ? qconv_workers() : parts));
}

int qconv_run(const qconv_prepared &p, const int32_t *in, int32_t *out, const qconv_kernels &k, uint32_t parts,
              void *scratch, bool pooled) {
  if (in == nullptr || out == nullptr || scratch == nullptr || parts < 1) return -1;
  job j;
  init_job(j, p, in, out, k, pooled ? std::min(parts, qconv_workers()) : parts, scratch);
  if (pooled) {
    pool::scratch::locked g = the_pool().split.lock();
    run_parts(j, true);
  } else {
    run_parts(j, false);
  }
  return 0;
}

int qconv(const qconv_prepared &p, const int32_t *in, int32_t *out, qconv_workspace &ws) {
  if (in == nullptr || out == nullptr) return -1;
  pool &pl = the_pool();
  const qconv_kernels &k = qconv_best_kernels();
  const size_t room = ws.bytes() < shared_bytes(p) ? 0 : ws.bytes() - shared_bytes(p);
  if (ws.bytes() == 0 || room < p.part_bytes) return -1;  // no workspace reserved for this layer
  // As many parts as are worth it and the workspace holds; the pool only
  // for more than one, and only when no other caller has it.
  uint32_t parts = useful_parts(p, pl.workers());
  while (parts > 1 && qconv_scratch_bytes(p, parts) > ws.bytes()) --parts;
  pool::scratch::locked g = pl.split.try_lock(parts > 1);
  if (!g.owns()) parts = 1;
  job j;
  init_job(j, p, in, out, k, parts, ws.data());
  run_parts(j, g.owns());
  return 0;
}

int qconv(const qconv_prepared &p, const int32_t *in, int32_t *out) {
  if (in == nullptr || out == nullptr) return -1;
  pool &pl = the_pool();
  const qconv_kernels &k = qconv_best_kernels();
  const uint32_t want = useful_parts(p, pl.workers());
  auto on = [&](qconv_workspace &ws, uint32_t parts, bool pooled) {
    while (parts > 1 && qconv_scratch_bytes(p, parts) > ws.bytes()) --parts;
    if (qconv_scratch_bytes(p, parts) > ws.bytes()) return -1;  // not prepared by qconv_prepare
    job j;
    init_job(j, p, in, out, k, parts, ws.data());
    run_parts(j, pooled);
    return 0;
  };
  if (want > 1) {
    pool::scratch::locked g = pl.split.try_lock();
    if (g.owns()) return on(*g, want, true);
  }
  for (pool::scratch &so : pl.solos) {
    pool::scratch::locked g = so.try_lock();
    if (g.owns()) return on(*g, 1, false);
  }
  // More callers at once than the pool and the reserved scratch serve (the
  // engine runs tasks of many channels side by side): this thread runs the
  // layer alone in scratch of its own rather than wait. Reserved by
  // qconv_reserve_thread before the thread's first task; it grows here only
  // for a layer prepared after that, or in a thread that never reserved.
  qconv_workspace &own = thread_own();
  if (own.bytes() < qconv_scratch_bytes(p, 1)) own.reserve(p, 1);
  return on(own, 1, false);
}

void qconv_set_workers(uint32_t n) { the_pool().set(n < 1 ? 1 : (n > 256 ? 256 : n)); }

uint32_t qconv_workers() { return the_pool().workers(); }

}  // namespace zelk_nnie
