// SSE2 and AVX2 inner loops of the quantised convolution, compiled for those
// extensions function by function and picked only when the CPU reports them
// (qconv_kernel_variants).
// SSE2 already has every instruction the loops need (pmaddwd, packssdw,
// punpck); SSSE3 and SSE4.1 add none that shortens them.
#include "nnie_qconv_fast.h"

#include <string.h>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
// Set only where the compiler offers both the x86 intrinsics and the GNU target attribute used
// below; elsewhere the two getters at the end return null and nothing else in this file is built.
#define ZELK_QCONV_X86 1
#endif

namespace zelk_nnie {

#ifdef ZELK_QCONV_X86
namespace {

// An intrinsic compiles only inside a function whose target includes its instruction set, so each
// vector function carries one of these. The AVX2 functions may hand their tails to the SSE2 ones,
// since a CPU with AVX2 also has SSE2.
#define ZELK_SSE2 __attribute__((target("sse2")))
#define ZELK_AVX2 __attribute__((target("avx2")))

// Reads two neighbouring 16-bit weights as one 32-bit value, through memcpy because the address
// need not be 4-byte aligned and a cast would break aliasing rules. On little-endian x86 a[0]
// lands in the low half, so broadcasting the value puts a[0] against the even and a[1] against the
// odd element of each interleaved pair.
inline int32_t pair_at(const int16_t *a) {
  int32_t v;
  memcpy(&v, a, sizeof v);
  return v;
}

// ---- SSE2: tiles of 4 x 8 ----

ZELK_SSE2 void tile_sse2(const int16_t *a, const int16_t *b, size_t bstride, uint32_t pairs, int32_t *c) {
  // cMH holds row M of the tile, positions 0-3 for H = 0 and 4-7 for H = 1. They start at zero and
  // are stored over c at the end, so c is overwritten, not added to, and pairs = 0 yields zeros.
  __m128i c00 = _mm_setzero_si128(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00;
  for (uint32_t kp = 0; kp < pairs; ++kp) {
    // bstride counts int16 values, not bytes or pairs; 16 of them are read per step, two for each
    // of the 8 positions.
    const int16_t *bk = b + kp * bstride;
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bk));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bk + 8));
    const int16_t *ak = a + 2 * QCONV_MR * kp;
    __m128i w = _mm_set1_epi32(pair_at(ak));
    // pmaddwd gives, per 32-bit lane, b[2n] * w0 + b[2n + 1] * w1. With inputs (3, -2) and weights
    // (5, 4) the lane gains 15 - 8 = 7. The additions wrap silently, so the caller must keep pairs
    // within QCONV_PAIRS_PER_BLOCK.
    c00 = _mm_add_epi32(c00, _mm_madd_epi16(b0, w));
    c01 = _mm_add_epi32(c01, _mm_madd_epi16(b1, w));
    w = _mm_set1_epi32(pair_at(ak + 2));
    c10 = _mm_add_epi32(c10, _mm_madd_epi16(b0, w));
    c11 = _mm_add_epi32(c11, _mm_madd_epi16(b1, w));
    w = _mm_set1_epi32(pair_at(ak + 4));
    c20 = _mm_add_epi32(c20, _mm_madd_epi16(b0, w));
    c21 = _mm_add_epi32(c21, _mm_madd_epi16(b1, w));
    w = _mm_set1_epi32(pair_at(ak + 6));
    c30 = _mm_add_epi32(c30, _mm_madd_epi16(b0, w));
    c31 = _mm_add_epi32(c31, _mm_madd_epi16(b1, w));
  }
  __m128i *o = reinterpret_cast<__m128i *>(c);
  // The store order is the c[m * 8 + n] layout: two registers per row, hence 32 values in all.
  _mm_storeu_si128(o + 0, c00);
  _mm_storeu_si128(o + 1, c01);
  _mm_storeu_si128(o + 2, c10);
  _mm_storeu_si128(o + 3, c11);
  _mm_storeu_si128(o + 4, c20);
  _mm_storeu_si128(o + 5, c21);
  _mm_storeu_si128(o + 6, c30);
  _mm_storeu_si128(o + 7, c31);
}

ZELK_SSE2 void zip_sse2(const int16_t *r0, const int16_t *r1, uint32_t n, int16_t *dst) {
  uint32_t i = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r0 + i));
    // A null r1 stands for the missing partner of an odd last tap; zeros there make its product
    // vanish whatever the weight.
    const __m128i b = r1 ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(r1 + i)) : zero;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * i), _mm_unpacklo_epi16(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * i + 8), _mm_unpackhi_epi16(a, b));
  }
  // The null test is repeated so that a null r1 stays null instead of becoming an offset from
  // null, which the reference loop would take for a real row.
  qconv_kernels_reference.zip(r0 + i, r1 ? r1 + i : nullptr, n - i, dst + 2 * i);
}

ZELK_SSE2 void sat16_sse2(const int32_t *src, int16_t *dst, uint32_t n) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 4));
    // packssdw saturates as signed: 40000 becomes 32767 and -40000 becomes -32768. Values of a
    // fill the low half, so order is kept.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packs_epi32(a, b));
  }
  qconv_kernels_reference.sat16(src + i, dst + i, n - i);
}

// Four values' even and odd halves: [a0 a2 a1 a3] by a dword shuffle, then
// 64-bit unpacks of two such; packssdw saturates them to 16 bits.
ZELK_SSE2 inline void deal8(const int32_t *src, __m128i &e, __m128i &o) {
  const __m128i s0 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src)), _MM_SHUFFLE(3, 1, 2, 0));
  const __m128i s1 =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4)), _MM_SHUFFLE(3, 1, 2, 0));
  // For src = 0..7, s0 is [0 2 1 3] and s1 is [4 6 5 7], so e becomes [0 2 4 6] and o [1 3 5 7],
  // still 32 bits wide.
  e = _mm_unpacklo_epi64(s0, s1);
  o = _mm_unpackhi_epi64(s0, s1);
}

ZELK_SSE2 void deal2_sse2(const int32_t *src, int16_t *even, int16_t *odd, uint32_t n) {
  uint32_t i = 0;
  // Eight outputs per row consume 16 inputs, so src advances twice as fast as even and odd; n
  // counts outputs of one row, and src must hold 2n values.
  for (; i + 8 <= n; i += 8) {
    __m128i e0, o0, e1, o1;
    deal8(src + 2 * i, e0, o0);
    deal8(src + 2 * i + 8, e1, o1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(even + i), _mm_packs_epi32(e0, e1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(odd + i), _mm_packs_epi32(o0, o1));
  }
  qconv_kernels_reference.deal2(src + 2 * i, even + i, odd + i, n - i);
}

ZELK_SSE2 void taps_sse2(const int16_t *const *rows, const int16_t *w, uint32_t taps, uint32_t n, int32_t *acc) {
  uint32_t x = 0;
  const __m128i zero = _mm_setzero_si128();
  // Columns are the outer loop and taps the inner one, so the sums of eight columns stay in two
  // registers and acc is written once per block, replacing what it held.
  for (; x + 8 <= n; x += 8) {
    __m128i lo = zero, hi = zero;
    uint32_t t = 0;
    for (; t + 2 <= taps; t += 2) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[t] + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[t + 1] + x));
      const __m128i wv = _mm_set1_epi32(pair_at(w + t));
      // Interleaving two rows puts both taps of a column side by side, so one pmaddwd adds them.
      // The low unpack covers columns 0-3 and the high one columns 4-7.
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), wv));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), wv));
    }
    if (t < taps) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[t] + x));
      // The odd last tap has no partner weight; pair_at here would read one value past the taps of
      // this call. Zero extension leaves the upper weight 0, while pmaddwd still reads the low
      // half as signed: -3 becomes 0x0000FFFD and multiplies as -3.
      const __m128i wv = _mm_set1_epi32(static_cast<uint16_t>(w[t]));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, zero), wv));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, zero), wv));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(acc + x), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(acc + x + 4), hi);
  }
  if (x < n) {
    // The row pointers are moved to column x for the reference loop. The array's size is a second
    // reason for the limit of 2 * QCONV_PAIRS_PER_BLOCK taps, which is not checked here.
    const int16_t *tail[2 * QCONV_PAIRS_PER_BLOCK];
    for (uint32_t t = 0; t < taps; ++t) tail[t] = rows[t] + x;
    qconv_kernels_reference.taps(tail, w, taps, n - x, acc + x);
  }
}

// The last step in double precision, exact: acc + bias + 2^(shift-1) is an
// integer below 2^33 in magnitude (53-bit mantissa), the product by
// 2^-shift only moves the exponent, and clamping to the integer limit
// commutes with floor. So the bits are those of the integer definition.
ZELK_SSE2 void finish_sse2(const int32_t *acc, uint32_t n, int32_t bias, int32_t shift, int32_t limit, int32_t *out) {
  // Half of 2^shift is added so that the later floor rounds to nearest, halves upward. Shift 0
  // needs no rounding term, and 1 << -1 would be undefined. With bias 10 and shift 3, add is 10 +
  // 4 = 14.
  const double add = static_cast<double>(bias) + (shift > 0 ? static_cast<double>(int64_t(1) << (shift - 1)) : 0.0);
  const __m128d vadd = _mm_set1_pd(add), scale = _mm_set1_pd(1.0 / static_cast<double>(int64_t(1) << shift));
  const __m128d hi = _mm_set1_pd(limit), lo = _mm_set1_pd(-static_cast<double>(limit));
  const __m128i one = _mm_set1_epi32(1);
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(acc + i));
    __m128d x0 = _mm_mul_pd(_mm_add_pd(_mm_cvtepi32_pd(a), vadd), scale);
    // The conversion reads only the two low integers, so the upper two are moved down first.
    __m128d x1 = _mm_mul_pd(_mm_add_pd(_mm_cvtepi32_pd(_mm_srli_si128(a, 8)), vadd), scale);
    // The clamp must precede the conversion: cvttpd returns 0x80000000 for anything outside 32
    // bits, which would turn a large positive sum into a negative one.
    x0 = _mm_min_pd(_mm_max_pd(x0, lo), hi);
    x1 = _mm_min_pd(_mm_max_pd(x1, lo), hi);
    // Truncation, then one down where it rounded a negative value up.
    const __m128i t = _mm_unpacklo_epi64(_mm_cvttpd_epi32(x0), _mm_cvttpd_epi32(x1));
    // Example: acc = -6, bias 0, shift 1 gives (-6 + 1) / 2 = -2.5; truncation yields -2, which is
    // greater than -2.5, so 1 is subtracted and the result is -3, the floor.
    const __m128d b0 = _mm_cmpgt_pd(_mm_cvtepi32_pd(t), x0);
    const __m128d b1 = _mm_cmpgt_pd(_mm_cvtepi32_pd(_mm_srli_si128(t, 8)), x1);
    // Each comparison fills 64-bit lanes with ones or zeros; taking the low dword of each packs
    // four such masks into the lane order of t.
    const __m128i up =
        _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(b0), _mm_castpd_ps(b1), _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_sub_epi32(t, _mm_and_si128(up, one)));
  }
  qconv_kernels_reference.finish(acc + i, n - i, bias, shift, limit, out + i);
}

// ---- AVX2: tiles of 4 x 16 ----

ZELK_AVX2 void tile_avx2(const int16_t *a, const int16_t *b, size_t bstride, uint32_t pairs, int32_t *c) {
  __m256i c00 = _mm256_setzero_si256(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00;
  for (uint32_t kp = 0; kp < pairs; ++kp) {
    const int16_t *bk = b + kp * bstride;
    // b0 holds positions 0-7 and b1 positions 8-15. pmaddwd stays within each 32-bit lane, so the
    // sums come out in order and need no permute, unlike the unpacking loops below.
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bk));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bk + 16));
    const int16_t *ak = a + 2 * QCONV_MR * kp;
    __m256i w = _mm256_set1_epi32(pair_at(ak));
    c00 = _mm256_add_epi32(c00, _mm256_madd_epi16(b0, w));
    c01 = _mm256_add_epi32(c01, _mm256_madd_epi16(b1, w));
    w = _mm256_set1_epi32(pair_at(ak + 2));
    c10 = _mm256_add_epi32(c10, _mm256_madd_epi16(b0, w));
    c11 = _mm256_add_epi32(c11, _mm256_madd_epi16(b1, w));
    w = _mm256_set1_epi32(pair_at(ak + 4));
    c20 = _mm256_add_epi32(c20, _mm256_madd_epi16(b0, w));
    c21 = _mm256_add_epi32(c21, _mm256_madd_epi16(b1, w));
    w = _mm256_set1_epi32(pair_at(ak + 6));
    c30 = _mm256_add_epi32(c30, _mm256_madd_epi16(b0, w));
    c31 = _mm256_add_epi32(c31, _mm256_madd_epi16(b1, w));
  }
  __m256i *o = reinterpret_cast<__m256i *>(c);
  // Two registers of eight sums per row give the c[m * 16 + n] layout, 64 values in all.
  _mm256_storeu_si256(o + 0, c00);
  _mm256_storeu_si256(o + 1, c01);
  _mm256_storeu_si256(o + 2, c10);
  _mm256_storeu_si256(o + 3, c11);
  _mm256_storeu_si256(o + 4, c20);
  _mm256_storeu_si256(o + 5, c21);
  _mm256_storeu_si256(o + 6, c30);
  _mm256_storeu_si256(o + 7, c31);
}

// 256-bit unpacks work within 128-bit halves: lo holds pairs 0-3 and 8-11,
// hi 4-7 and 12-15; the permutes put them back in order.
ZELK_AVX2 void zip_avx2(const int16_t *r0, const int16_t *r1, uint32_t n, int16_t *dst) {
  uint32_t i = 0;
  const __m256i zero = _mm256_setzero_si256();
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r0 + i));
    const __m256i b = r1 ? _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r1 + i)) : zero;
    const __m256i lo = _mm256_unpacklo_epi16(a, b), hi = _mm256_unpackhi_epi16(a, b);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 2 * i), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 2 * i + 16), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  // Fewer than 16 values are left; the SSE2 loop takes eight of them if it can and passes the rest
  // to the reference loop.
  zip_sse2(r0 + i, r1 ? r1 + i : nullptr, n - i, dst + 2 * i);
}

ZELK_AVX2 void sat16_avx2(const int32_t *src, int16_t *dst, uint32_t n) {
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 8));
    // The 256-bit pack also works per 128-bit half, leaving a0-3, b0-3, a4-7, b4-7. 0xD8 picks the
    // 64-bit quarters 0, 2, 1, 3, which restores a0-7, b0-7.
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8));
  }
  sat16_sse2(src + i, dst + i, n - i);
}

ZELK_AVX2 void taps_avx2(const int16_t *const *rows, const int16_t *w, uint32_t taps, uint32_t n, int32_t *acc) {
  uint32_t x = 0;
  const __m256i zero = _mm256_setzero_si256();
  for (; x + 16 <= n; x += 16) {
    __m256i lo = zero, hi = zero;
    uint32_t t = 0;
    for (; t + 2 <= taps; t += 2) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[t] + x));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[t + 1] + x));
      const __m256i wv = _mm256_set1_epi32(pair_at(w + t));
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), wv));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), wv));
    }
    if (t < taps) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[t] + x));
      const __m256i wv = _mm256_set1_epi32(static_cast<uint16_t>(w[t]));
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, zero), wv));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, zero), wv));
    }
    // During the sums lo holds columns 0-3 and 8-11, hi 4-7 and 12-15. The order does not matter
    // while adding, so one pair of permutes per block suffices instead of one per tap pair.
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(acc + x), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(acc + x + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  if (x < n) {
    const int16_t *tail[2 * QCONV_PAIRS_PER_BLOCK];
    for (uint32_t t = 0; t < taps; ++t) tail[t] = rows[t] + x;
    // With n = 30, 16 columns are done above, 8 in the SSE2 loop and the last 6 in the reference
    // loop.
    taps_sse2(tail, w, taps, n - x, acc + x);
  }
}

ZELK_AVX2 void finish_avx2(const int32_t *acc, uint32_t n, int32_t bias, int32_t shift, int32_t limit, int32_t *out) {
  const double add = static_cast<double>(bias) + (shift > 0 ? static_cast<double>(int64_t(1) << (shift - 1)) : 0.0);
  const __m256d vadd = _mm256_set1_pd(add), scale = _mm256_set1_pd(1.0 / static_cast<double>(int64_t(1) << shift));
  const __m256d hi = _mm256_set1_pd(limit), lo = _mm256_set1_pd(-static_cast<double>(limit));
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(acc + i));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(acc + i + 4));
    __m256d x0 = _mm256_mul_pd(_mm256_add_pd(_mm256_cvtepi32_pd(a0), vadd), scale);
    __m256d x1 = _mm256_mul_pd(_mm256_add_pd(_mm256_cvtepi32_pd(a1), vadd), scale);
    // AVX has a floor instruction, so the compare-and-subtract step of finish_sse2 is not needed.
    // The limits are integers, so flooring after the clamp cannot leave the range, and the
    // conversion below then meets whole numbers and is exact.
    x0 = _mm256_floor_pd(_mm256_min_pd(_mm256_max_pd(x0, lo), hi));
    x1 = _mm256_floor_pd(_mm256_min_pd(_mm256_max_pd(x1, lo), hi));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm256_cvttpd_epi32(x0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i + 4), _mm256_cvttpd_epi32(x1));
  }
  finish_sse2(acc + i, n - i, bias, shift, limit, out + i);
}

// The entries are positional and must follow the field order of qconv_kernels. The second one must
// equal the tile's width, because it fixes both the panel's pairs per step and the row length of
// c.
const qconv_kernels kSse2 = {"sse2", 8, tile_sse2, zip_sse2, sat16_sse2, deal2_sse2, taps_sse2, finish_sse2};
// deal2 is shared with the SSE2 set; its results do not depend on nr, so mixing widths within a
// set is harmless.
const qconv_kernels kAvx2 = {"avx2", 16, tile_avx2, zip_avx2, sat16_avx2, deal2_sse2, taps_avx2, finish_avx2};

}  // namespace

// Non-null means only that the code was built; the CPU must still be checked before a function of
// the set is called.
const qconv_kernels *qconv_kernels_sse2() { return &kSse2; }
const qconv_kernels *qconv_kernels_avx2() { return &kAvx2; }
#else
const qconv_kernels *qconv_kernels_sse2() { return nullptr; }
const qconv_kernels *qconv_kernels_avx2() { return nullptr; }
#endif

}  // namespace zelk_nnie
