#include "fp_detect/detect/fixed_exp.h"

namespace ZELK_NS {

// exp_table_pos[j][k] = exp(k * 16^j / 4096), exp_table_neg[j][k] = exp(-k * 16^j / 4096),
// each the single-precision exponential written with six significant digits.
// Beyond the float range: the positive row 4 repeats exp(80) from k = 6 on;
// the negative row 4 holds the subnormal 2.03e-42 at k = 6 and 0 after it.
const float exp_table_pos[5][16] = {
    {1.0f, 1.00024f, 1.00049f, 1.00073f, 1.00098f, 1.00122f, 1.00147f, 1.00171f,
     1.00196f, 1.0022f, 1.00244f, 1.00269f, 1.00293f, 1.00318f, 1.00342f, 1.00367f},
    {1.0f, 1.00391f, 1.00784f, 1.01179f, 1.01575f, 1.01972f, 1.02371f, 1.02772f,
     1.03174f, 1.03578f, 1.03984f, 1.04391f, 1.04799f, 1.05209f, 1.05621f, 1.06034f},
    {1.0f, 1.06449f, 1.13315f, 1.20623f, 1.28403f, 1.36684f, 1.45499f, 1.54883f,
     1.64872f, 1.75505f, 1.86825f, 1.98874f, 2.117f, 2.25353f, 2.39888f, 2.55359f},
    {1.0f, 2.71828f, 7.38906f, 20.0855f, 54.5981f, 148.413f, 403.429f, 1096.63f,
     2980.96f, 8103.08f, 22026.5f, 59874.1f, 162755.0f, 442413.0f, 1.2026e+06f, 3.26902e+06f},
    {1.0f, 8.88611e+06f, 7.8963e+13f, 7.01674e+20f, 6.23515e+27f, 5.54062e+34f, 5.54062e+34f, 5.54062e+34f,
     5.54062e+34f, 5.54062e+34f, 5.54062e+34f, 5.54062e+34f, 5.54062e+34f, 5.54062e+34f, 5.54062e+34f, 5.54062e+34f}
};

const float exp_table_neg[5][16] = {
    {1.0f, 0.999756f, 0.999512f, 0.999268f, 0.999024f, 0.99878f, 0.998536f, 0.998292f,
     0.998049f, 0.997805f, 0.997562f, 0.997318f, 0.997075f, 0.996831f, 0.996588f, 0.996345f},
    {1.0f, 0.996101f, 0.992218f, 0.98835f, 0.984496f, 0.980658f, 0.976835f, 0.973027f,
     0.969233f, 0.965455f, 0.961691f, 0.957941f, 0.954207f, 0.950487f, 0.946781f, 0.94309f},
    {1.0f, 0.939413f, 0.882497f, 0.829029f, 0.778801f, 0.731616f, 0.687289f, 0.645649f,
     0.606531f, 0.569783f, 0.535261f, 0.502832f, 0.472367f, 0.443747f, 0.416862f, 0.391606f},
    {1.0f, 0.367879f, 0.135335f, 0.0497871f, 0.0183156f, 0.00673795f, 0.00247875f, 0.000911882f,
     0.000335463f, 0.00012341f, 4.53999e-05f, 1.67017e-05f, 6.14421e-06f, 2.26033e-06f, 8.31529e-07f, 3.05902e-07f},
    {1.0f, 1.12535e-07f, 1.26642e-14f, 1.42516e-21f, 1.60381e-28f, 1.80485e-35f, 2.03e-42f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}
};

namespace {

// Product of the five table entries selected by the nibbles of u, taken as
// row 1 times row 0, then rows 2, 3 and 4. Magnitudes of 2^20 and more
// saturate at the largest the tables cover instead of wrapping around. (D-096)
inline float exp_product(const float (*t)[16], uint32_t u) {
  u = u > EXP_Q12_MAX_MAGNITUDE ? EXP_Q12_MAX_MAGNITUDE : u;
  float r = t[1][(u >> 4) & 15u] * t[0][u & 15u];
  r *= t[2][(u >> 8) & 15u];
  r *= t[3][(u >> 12) & 15u];
  r *= t[4][(u >> 16) & 15u];
  return r;
}

// |v| without a branch: m is all ones for negative v.
inline uint32_t magnitude(int32_t v) {
  const uint32_t m = 0u - static_cast<uint32_t>(v < 0);
  return (static_cast<uint32_t>(v) ^ m) - m;
}

// The tables by sign, indexed by a comparison rather than chosen by a branch:
// signs mixed at random would make the branch mispredict half the time.
const float (*const kTables[2])[16] = {exp_table_pos, exp_table_neg};

}  // namespace

// The definition: the sign's tables chosen by a branch, the magnitude by negation.
float exp_q12_reference(int32_t v) {
  const float(*t)[16] = v >= 0 ? exp_table_pos : exp_table_neg;
  const uint32_t u = v >= 0 ? static_cast<uint32_t>(v) : 0u - static_cast<uint32_t>(v);
  return exp_product(t, u);
}

float sigmoid_q12_reference(int32_t v) {
  // E = exp(-v / 4096): the positive tables for v <= 0, the negative ones for v > 0.
  const float(*t)[16] = v <= 0 ? exp_table_pos : exp_table_neg;
  const uint32_t u = v >= 0 ? static_cast<uint32_t>(v) : 0u - static_cast<uint32_t>(v);
  return 1.0f / (exp_product(t, u) + 1.0f);
}

float exp_q12(int32_t v) { return exp_product(kTables[v < 0], magnitude(v)); }

float sigmoid_q12(int32_t v) {
  const float e = exp_product(kTables[v > 0], magnitude(v));
  return 1.0f / (e + 1.0f);
}

}  // namespace ZELK_NS
