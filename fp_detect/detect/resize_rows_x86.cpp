// SSE4.1 rows of the resizer for x86, compiled for that extension function
// by function and picked only when the CPU reports it (resize_row_variants).
// Each takes a multiple of RESIZE_ROW_WIDTH values (the caller runs the
// reference rows on the tail).
#include "fp_detect/detect/resize_rows.h"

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

const resize_rows kSse41Rows = rows_with_tails<split3_sse41, widen3_sse41, widen1_sse41, blend_sse41>::set("sse4.1");

}  // namespace

const resize_rows *resize_rows_sse41() { return &kSse41Rows; }
#else
const resize_rows *resize_rows_sse41() { return nullptr; }
#endif

}  // namespace ZELK_NS
