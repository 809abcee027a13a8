#include "face_mask/detect/preprocess_rows.h"

#include "face_mask/detect/preprocess.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#define ZELK_LUMA_X86 1
#endif
#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#define ZELK_LUMA_NEON 1
#endif

namespace ZELK_NS {

void luma_row_reference(const uint8_t *src, uint8_t *dst, int32_t n, bool rgb) {
  const luma_tables &t = luma_table();
  const int ri = rgb ? 0 : 2, bi = rgb ? 2 : 0;
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t *p = src + 3 * i;
    const int32_t v = (t.tr[p[ri]] + t.tg[p[1]] + t.tb[p[bi]] + 1081344) >> 16;
    dst[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
}

namespace {

// The vector rows compute each table entry as the tables are built:
// nearbyintf(i * k * 65536) evaluates (i * k) in single precision, and
// scaling by 2^16 commutes with that rounding, so one product by the exact
// constant k * 65536 gives the same single-precision value; it is then
// rounded to the nearest integer, ties to even, as nearbyintf does in the
// default rounding mode. Every entry is below 2^24, so the integers are exact.
const float kR = 0.183f * 65536.0f, kG = 0.614f * 65536.0f, kB = 0.062f * 65536.0f;

}  // namespace

#ifdef ZELK_LUMA_X86
namespace {

#define ZELK_SSE41 __attribute__((target("sse4.1")))
#define ZELK_AVX2 __attribute__((target("avx2")))

// Byte shuffles gathering channel q of 16 packed pixels from the three
// 16-byte blocks they span (the resizer's split into planes).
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

// The entry of four bytes (the low four of v): cvtps rounds to nearest, ties
// to even, in the default rounding mode.
ZELK_SSE41 inline __m128i entry4(__m128i v, __m128 k) {
  return _mm_cvtps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(_mm_cvtepu8_epi32(v)), k));
}

ZELK_SSE41 void luma_sse41(const uint8_t *src, uint8_t *dst, int32_t n, bool rgb) {
  const __m128 kr = _mm_set1_ps(kR), kg = _mm_set1_ps(kG), kb = _mm_set1_ps(kB);
  const __m128i offset = _mm_set1_epi32(1081344);
  const int ri = rgb ? 0 : 2, bi = rgb ? 2 : 0;
  for (int32_t i = 0; i < n; i += 16) {
    const uint8_t *s = src + 3 * i;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 32));
    __m128i r = channel(a, b, c, ri), g = channel(a, b, c, 1), bl = channel(a, b, c, bi);
    __m128i y[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i sum = _mm_add_epi32(_mm_add_epi32(entry4(r, kr), entry4(g, kg)), _mm_add_epi32(entry4(bl, kb), offset));
      y[k] = _mm_srai_epi32(sum, 16);
      r = _mm_srli_si128(r, 4);
      g = _mm_srli_si128(g, 4);
      bl = _mm_srli_si128(bl, 4);
    }
    // Values 16 .. 236: the packs keep them.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i),
                     _mm_packus_epi16(_mm_packs_epi32(y[0], y[1]), _mm_packs_epi32(y[2], y[3])));
  }
}

ZELK_AVX2 inline __m256i entry8(__m128i v, __m256 k) {
  return _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v)), k));
}

// Sixteen pixels as two groups of eight lanes.
ZELK_AVX2 void luma_avx2(const uint8_t *src, uint8_t *dst, int32_t n, bool rgb) {
  const __m256 kr = _mm256_set1_ps(kR), kg = _mm256_set1_ps(kG), kb = _mm256_set1_ps(kB);
  const __m256i offset = _mm256_set1_epi32(1081344);
  const int ri = rgb ? 0 : 2, bi = rgb ? 2 : 0;
  for (int32_t i = 0; i < n; i += 16) {
    const uint8_t *s = src + 3 * i;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 32));
    const __m128i r = channel(a, b, c, ri), g = channel(a, b, c, 1), bl = channel(a, b, c, bi);
    const __m256i lo = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_add_epi32(entry8(r, kr), entry8(g, kg)), _mm256_add_epi32(entry8(bl, kb), offset)), 16);
    const __m256i hi = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_add_epi32(entry8(_mm_srli_si128(r, 8), kr), entry8(_mm_srli_si128(g, 8), kg)),
                         _mm256_add_epi32(entry8(_mm_srli_si128(bl, 8), kb), offset)),
        16);
    // 16-bit lanes [0..3 8..11 | 4..7 12..15]; bytes of the low halves in order after the permute.
    const __m256i p = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
    const __m128i w = _mm_packus_epi16(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), w);
  }
}

}  // namespace
#endif

#ifdef ZELK_LUMA_NEON
namespace {

// ARMv7 NEON converts to integers toward zero only: below 2^23, adding and
// taking away 2^23 rounds to the nearest integer, ties to even (NEON rounds
// to nearest); from 2^23 on every single-precision value is an integer.
inline int32x4_t entry4(uint16x4_t v, float k) {
  const float32x4_t x = vmulq_n_f32(vcvtq_f32_u32(vmovl_u16(v)), k);
  const float32x4_t big = vdupq_n_f32(8388608.0f);
  const float32x4_t r = vsubq_f32(vaddq_f32(x, big), big);
  return vcvtq_s32_f32(vbslq_f32(vcgeq_f32(x, big), x, r));
}

inline uint16x4_t luma4(uint16x4_t r, uint16x4_t g, uint16x4_t b) {
  const int32x4_t sum = vaddq_s32(vaddq_s32(entry4(r, kR), entry4(g, kG)), vaddq_s32(entry4(b, kB), vdupq_n_s32(1081344)));
  return vqmovun_s32(vshrq_n_s32(sum, 16));
}

void luma_neon(const uint8_t *src, uint8_t *dst, int32_t n, bool rgb) {
  const int ri = rgb ? 0 : 2, bi = rgb ? 2 : 0;
  for (int32_t i = 0; i < n; i += 16) {
    const uint8x16x3_t v = vld3q_u8(src + 3 * i);
    const uint16x8_t r[2] = {vmovl_u8(vget_low_u8(v.val[ri])), vmovl_u8(vget_high_u8(v.val[ri]))};
    const uint16x8_t g[2] = {vmovl_u8(vget_low_u8(v.val[1])), vmovl_u8(vget_high_u8(v.val[1]))};
    const uint16x8_t b[2] = {vmovl_u8(vget_low_u8(v.val[bi])), vmovl_u8(vget_high_u8(v.val[bi]))};
    uint8x8_t y[2];
    for (int h = 0; h < 2; ++h) {
      y[h] = vqmovn_u16(vcombine_u16(luma4(vget_low_u16(r[h]), vget_low_u16(g[h]), vget_low_u16(b[h])),
                                     luma4(vget_high_u16(r[h]), vget_high_u16(g[h]), vget_high_u16(b[h]))));
    }
    vst1q_u8(dst + i, vcombine_u8(y[0], y[1]));
  }
}

}  // namespace
#endif

const zelk_fastpath::variant<luma_row_fn> luma_row_variants[] = {
#ifdef ZELK_LUMA_NEON
    {"neon", zelk_fastpath::CPU_NEON, luma_row_with_tail<luma_neon>},
#else
    {"neon", zelk_fastpath::CPU_NEON, nullptr},
#endif
#ifdef ZELK_LUMA_X86
    {"avx2", zelk_fastpath::CPU_AVX2 | zelk_fastpath::CPU_SSE41, luma_row_with_tail<luma_avx2>},
    {"sse4.1", zelk_fastpath::CPU_SSE41, luma_row_with_tail<luma_sse41>},
#else
    {"avx2", zelk_fastpath::CPU_AVX2 | zelk_fastpath::CPU_SSE41, nullptr},
    {"sse4.1", zelk_fastpath::CPU_SSE41, nullptr},
#endif
};
const size_t luma_row_variant_count = sizeof luma_row_variants / sizeof luma_row_variants[0];

luma_row_fn luma_active_row() {
  return zelk_fastpath::pick<luma_row_fn>(luma_row_variants, luma_row_variant_count, luma_row_reference);
}

}  // namespace ZELK_NS
