// SSE4.1 and AVX2 rows of the resizer for x86, compiled for that extension function
// by function and picked only when the CPU reports it (resize_row_variants).
// Each takes a multiple of RESIZE_ROW_WIDTH values (the caller runs the
// reference rows on the tail).
#include "fp_detect/detect/resize_rows.h"

#include <string.h>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#define ZELK_RESIZE_X86 1
#endif

namespace ZELK_NS {

#ifdef ZELK_RESIZE_X86
namespace {

#define ZELK_SSE41 __attribute__((target("sse4.1")))

// Byte shuffles that gather channel q of 16 packed pixels from each of the
// three 16-byte blocks they span (-1 gives 0, the other blocks' share).
alignas(16) const int8_t kSplit[3][3][16] = {
    {{0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13}},
    {{1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14}},
    {{2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15}}};

ZELK_SSE41 inline __m128i channel(__m128i a, __m128i b, __m128i c, int q) {
  const __m128i ma = _mm_load_si128(reinterpret_cast<const __m128i *>(kSplit[q][0]));
  const __m128i mb = _mm_load_si128(reinterpret_cast<const __m128i *>(kSplit[q][1]));
  const __m128i mc = _mm_load_si128(reinterpret_cast<const __m128i *>(kSplit[q][2]));
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, ma), _mm_shuffle_epi8(b, mb)), _mm_shuffle_epi8(c, mc));
}

ZELK_SSE41 inline void load48(const uint8_t *s, __m128i &a, __m128i &b, __m128i &c) {
  a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
  b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16));
  c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 32));
}

ZELK_SSE41 void split3_sse41(const uint8_t *src, uint8_t *d0, uint8_t *d1, uint8_t *d2, int32_t n) {
  for (int32_t i = 0; i < n; i += 16) {
    __m128i a, b, c;
    load48(src + 3 * i, a, b, c);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d0 + i), channel(a, b, c, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d1 + i), channel(a, b, c, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d2 + i), channel(a, b, c, 2));
  }
}

// 16 bytes as 2048 times their value in four groups of four 32-bit lanes.
ZELK_SSE41 inline void store_widened(__m128i v, int32_t *o) {
  for (int k = 0; k < 4; ++k) {
    const __m128i w = _mm_slli_epi32(_mm_cvtepu8_epi32(v), 11);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 4 * k), w);
    v = _mm_srli_si128(v, 4);
  }
}

ZELK_SSE41 void widen3_sse41(const uint8_t *src, int32_t *o0, int32_t *o1, int32_t *o2, int32_t n) {
  for (int32_t i = 0; i < n; i += 16) {
    __m128i a, b, c;
    load48(src + 3 * i, a, b, c);
    store_widened(channel(a, b, c, 0), o0 + i);
    store_widened(channel(a, b, c, 1), o1 + i);
    store_widened(channel(a, b, c, 2), o2 + i);
  }
}

ZELK_SSE41 void widen1_sse41(const uint8_t *src, int32_t *o, int32_t n) {
  for (int32_t i = 0; i < n; i += 16) store_widened(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)), o + i);
}

// Four sums, shifted with the rounding constant added; the shifted values
// lie within -2^10 .. 2^10, so the signed 16-bit pack keeps them and the
// unsigned 8-bit pack clamps them to 0..255.
ZELK_SSE41 inline __m128i blend4(const int32_t *hu, const int32_t *hl, __m128i w0, __m128i w1, __m128i half) {
  const __m128i a = _mm_mullo_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(hu)), w0);
  const __m128i b = _mm_mullo_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(hl)), w1);
  return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(a, b), half), 22);
}

ZELK_SSE41 void blend_sse41(const int32_t *hu, const int32_t *hl, int32_t wy0, int32_t wy1, uint8_t *dst,
                            int32_t n) {
  const __m128i w0 = _mm_set1_epi32(wy0), w1 = _mm_set1_epi32(wy1), half = _mm_set1_epi32(1 << 21);
  for (int32_t i = 0; i < n; i += 16) {
    const __m128i p0 = _mm_packs_epi32(blend4(hu + i, hl + i, w0, w1, half), blend4(hu + i + 4, hl + i + 4, w0, w1, half));
    const __m128i p1 =
        _mm_packs_epi32(blend4(hu + i + 8, hl + i + 8, w0, w1, half), blend4(hu + i + 12, hl + i + 12, w0, w1, half));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(p0, p1));
  }
}

// Horizontal pass. The weight pairs lie in xw as (w0, w1) 16-bit pairs, the
// layout of pmaddwd's operand; the source bytes are placed as (s0, s1)
// 16-bit pairs beside them, so one pmaddwd gives four sums w0 * s0 + w1 * s1.
// Weights are 16-bit and bytes at most 255, so |sum| < 2 * 2^15 * 2^8 = 2^24:
// exact in 32 bits for every weight the coefficients hold.

// Per 32-bit lane: byte 0 and byte 3 as two 16-bit values (channel 0 of
// [b0 g0 r0 b1], channel 2 of [r0 b1 g1 r1]); bytes 1 and 2 of two lanes
// for channel 1 ([b0 g0 r0 b1] gives g0 at 1, [r0 b1 g1 r1] g1 at 2).
alignas(16) const int8_t kPair03[16] = {0, -1, 3, -1, 4, -1, 7, -1, 8, -1, 11, -1, 12, -1, 15, -1};
alignas(16) const int8_t kPair1x[16] = {1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1};
alignas(16) const int8_t kPairx2[16] = {-1, -1, 2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1};

inline int32_t load32(const uint8_t *p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline int32_t load16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// Four destination positions of three channels: lanes [b0 g0 r0 b1] at s
// and [r0 b1 g1 r1] at s + 2 (both inside the pixel pair's six bytes).
ZELK_SSE41 inline void hpass3_4(const uint8_t *src, const int32_t *xofs, const int16_t *xw, int32_t *o0, int32_t *o1,
                                int32_t *o2, __m128i m03, __m128i m1x, __m128i mx2) {
  const uint8_t *s0 = src + xofs[0], *s1 = src + xofs[1], *s2 = src + xofs[2], *s3 = src + xofs[3];
  __m128i a = _mm_cvtsi32_si128(load32(s0));
  __m128i b = _mm_cvtsi32_si128(load32(s0 + 2));
  a = _mm_insert_epi32(a, load32(s1), 1);
  b = _mm_insert_epi32(b, load32(s1 + 2), 1);
  a = _mm_insert_epi32(a, load32(s2), 2);
  b = _mm_insert_epi32(b, load32(s2 + 2), 2);
  a = _mm_insert_epi32(a, load32(s3), 3);
  b = _mm_insert_epi32(b, load32(s3 + 2), 3);
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(xw));
  const __m128i c0 = _mm_shuffle_epi8(a, m03);
  const __m128i c1 = _mm_or_si128(_mm_shuffle_epi8(a, m1x), _mm_shuffle_epi8(b, mx2));
  const __m128i c2 = _mm_shuffle_epi8(b, m03);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(o0), _mm_madd_epi16(c0, w));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(o1), _mm_madd_epi16(c1, w));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(o2), _mm_madd_epi16(c2, w));
}

ZELK_SSE41 void hpass3_sse41(const uint8_t *src, const int32_t *xofs, const int16_t *xw, int32_t *o0, int32_t *o1,
                             int32_t *o2, int32_t n) {
  const __m128i m03 = _mm_load_si128(reinterpret_cast<const __m128i *>(kPair03));
  const __m128i m1x = _mm_load_si128(reinterpret_cast<const __m128i *>(kPair1x));
  const __m128i mx2 = _mm_load_si128(reinterpret_cast<const __m128i *>(kPairx2));
  for (int32_t i = 0; i < n; i += 4) hpass3_4(src, xofs + i, xw + 2 * i, o0 + i, o1 + i, o2 + i, m03, m1x, mx2);
}

// Eight positions of one channel: the byte pairs as 16-bit lanes, then
// widened to (s0, s1) pairs of 16-bit values.
ZELK_SSE41 void hpass1_sse41(const uint8_t *src, const int32_t *xofs, const int16_t *xw, int32_t *o, int32_t n) {
  const __m128i zero = _mm_setzero_si128();
  for (int32_t i = 0; i < n; i += 8) {
    const int32_t *x = xofs + i;
    __m128i v = _mm_cvtsi32_si128(load16(src + x[0]));
    v = _mm_insert_epi16(v, load16(src + x[1]), 1);
    v = _mm_insert_epi16(v, load16(src + x[2]), 2);
    v = _mm_insert_epi16(v, load16(src + x[3]), 3);
    v = _mm_insert_epi16(v, load16(src + x[4]), 4);
    v = _mm_insert_epi16(v, load16(src + x[5]), 5);
    v = _mm_insert_epi16(v, load16(src + x[6]), 6);
    v = _mm_insert_epi16(v, load16(src + x[7]), 7);
    const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(xw + 2 * i));
    const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(xw + 2 * i + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o + i), _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), w0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o + i + 4), _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), w1));
  }
}

const resize_rows kSse41Rows =
    rows_with_tails<split3_sse41, widen3_sse41, widen1_sse41, blend_sse41, hpass3_sse41, hpass1_sse41>::set("sse4.1");

// AVX2: the split into planes 32 pixels at a time and the vertical pass on
// eight lanes; the other rows are the SSE4.1 ones. (A horizontal pass by
// gathers of the same two lanes per position measured slower than the
// SSE4.1 lane inserts on an AMD Zen CPU, so the set keeps those.)
#define ZELK_AVX2 __attribute__((target("avx2")))

// Two 16-pixel blocks, one per 128-bit half: the SSE4.1 shuffles per half.
ZELK_AVX2 inline __m256i load2x16(const uint8_t *lo, const uint8_t *hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lo))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi)), 1);
}

ZELK_AVX2 inline __m256i channel2(__m256i a, __m256i b, __m256i c, int q) {
  const __m256i ma = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(kSplit[q][0])));
  const __m256i mb = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(kSplit[q][1])));
  const __m256i mc = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(kSplit[q][2])));
  return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, ma), _mm256_shuffle_epi8(b, mb)),
                         _mm256_shuffle_epi8(c, mc));
}

// n is a multiple of 16: pairs of 16-pixel blocks, and one block on the SSE4.1 row.
ZELK_AVX2 void split3_avx2(const uint8_t *src, uint8_t *d0, uint8_t *d1, uint8_t *d2, int32_t n) {
  int32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const uint8_t *s = src + 3 * i;
    const __m256i a = load2x16(s, s + 48), b = load2x16(s + 16, s + 64), c = load2x16(s + 32, s + 80);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d0 + i), channel2(a, b, c, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d1 + i), channel2(a, b, c, 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d2 + i), channel2(a, b, c, 2));
  }
  if (i < n) split3_sse41(src + 3 * i, d0 + i, d1 + i, d2 + i, n - i);
}

// Eight sums at a time, as blend_sse41: the shifted values lie within
// -2^10 .. 2^10, the signed 16-bit pack keeps them, the unsigned 8-bit pack
// clamps them; the packs work per 128-bit half, so a final permute puts the
// quarters in order.
ZELK_AVX2 inline __m256i blend8_avx2(const int32_t *hu, const int32_t *hl, __m256i w0, __m256i w1, __m256i half) {
  const __m256i a = _mm256_mullo_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(hu)), w0);
  const __m256i b = _mm256_mullo_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(hl)), w1);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(a, b), half), 22);
}

ZELK_AVX2 void blend_avx2(const int32_t *hu, const int32_t *hl, int32_t wy0, int32_t wy1, uint8_t *dst, int32_t n) {
  const __m256i w0 = _mm256_set1_epi32(wy0), w1 = _mm256_set1_epi32(wy1), half = _mm256_set1_epi32(1 << 21);
  for (int32_t i = 0; i < n; i += 16) {
    // 16-bit lanes: [0..3 8..11 | 4..7 12..15] of the 16 sums.
    const __m256i p = _mm256_packs_epi32(blend8_avx2(hu + i, hl + i, w0, w1, half),
                                         blend8_avx2(hu + i + 8, hl + i + 8, w0, w1, half));
    // Bytes: [0..3 8..11 0..3 8..11 | 4..7 12..15 4..7 12..15]; dwords 0, 4, 1, 5 are 0..15 in order.
    const __m256i q = _mm256_packus_epi16(p, p);
    const __m256i r = _mm256_permutevar8x32_epi32(q, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm256_castsi256_si128(r));
  }
}

const resize_rows kAvx2Rows =
    rows_with_tails<split3_avx2, widen3_sse41, widen1_sse41, blend_avx2, hpass3_sse41, hpass1_sse41>::set("avx2");

}  // namespace

const resize_rows *resize_rows_sse41() { return &kSse41Rows; }
const resize_rows *resize_rows_avx2() { return &kAvx2Rows; }
#else
const resize_rows *resize_rows_sse41() { return nullptr; }
const resize_rows *resize_rows_avx2() { return nullptr; }
#endif

}  // namespace ZELK_NS
