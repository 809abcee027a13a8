// Digit display tool: parse, check, open and set up the controller, work out
// one glyph and one decimal-point flag per digit, send one command per digit.
#include "digit_display.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace digit_display {

namespace {

const char kDevice[] = "/dev/ch455";

// Write of one 32-bit command word: bits 15..8 command byte, 7..0 data byte.
const unsigned long kCmdRequest = 0x40044902UL;
static_assert(kCmdRequest == static_cast<unsigned long>(_IOW('I', 2, int)),
              "CH455 command request");

const uint32_t kCmdSystem = 0x0401;   // system parameters: display on
const uint32_t kCmdDigit0 = 0x1400;   // digit n is 0x1400 + (n << 8)

// Segment patterns by glyph number: bit 0 segment a ... bit 6 segment g,
// bit 7 the decimal point.
const uint8_t BCD_decode_tab[32] = {
    0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F, // 0 ... 9
    0x77, 0x7C, 0x58, 0x5E, 0x79, 0x71,                         // A b c d E F
    0x00,                                                       // blank
    0x40,                                                       // minus
    0xFF,                                                       // everything
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

const uint8_t g_dp = 0x80;
uint32_t g_luma = kCmdSystem;
int g_fd = -1;

struct special_window {
  double lo;
  double hi;
};
// 99999 dashes, 88888 everything lit, 77777 blank.
const special_window kSpecial[] = {
    {99998.999, 99999.001}, {88887.999, 88888.001}, {77776.999, 77777.001}};

bool in_special_window(double v) {
  for (const special_window &w : kSpecial) {
    if (v >= w.lo && v <= w.hi) return true;
  }
  return false;
}

bool band_holds(const dd_band &b, double v) {
  if (v < b.lo) return false;
  return b.hi_inclusive ? v <= b.hi : v < b.hi;
}

int decimal_digits(int n) {
  int count = 1;
  while (n >= 10) {
    n /= 10;
    ++count;
  }
  return count;
}

// _round without its trace lines.
float round_half_up(float value, int scale, int *n_integer, float *decimals, int *n_value) {
  const float scaled = static_cast<float>(scale) * value;
  const int nInteger = static_cast<int>(scaled);
  const float fDecimals = scaled - static_cast<float>(nInteger);
  float fValueRet = static_cast<float>(static_cast<double>(nInteger) / scale);
  const int nValue = static_cast<int>(fDecimals * 10);
  if (nValue > 4) {
    fValueRet = static_cast<float>(static_cast<double>(fValueRet) + 1.0 / scale + 0.000005);
  }
  *n_integer = nInteger;
  *decimals = fDecimals;
  *n_value = nValue;
  return fValueRet;
}

// Fills glyphs and point flags for value v with band index bi, rounding
// with _round (traced) or, with `traced` false, silently. Returns 0, or -1
// when the value cannot be shown (its rounding carried past every band). (D-193, D-194)
int format_band(const dd_build &build, int bi, float value, int *glyph, int *dp, bool traced) {
  const dd_band &b = build.bands[bi];
  const int last = build.digits - 1;
  switch (b.kind) {
  case BAND_ZERO:
    glyph[last] = 0;
    return 0;
  case BAND_FILL:
    for (int i = 0; i < build.digits; ++i) glyph[i] = b.fill_glyph;
    return 0;
  case BAND_NUMBER:
    break;
  }

  const float magnitude = (b.negative && value < 0) ? -value : value;
  float r;
  if (traced) {
    r = _round(magnitude, b.scale);
  } else {
    int n_integer, n_value;
    float decimals;
    r = round_half_up(magnitude, b.scale, &n_integer, &decimals, &n_value);
  }
  const int n = static_cast<int>(r);
  if (decimal_digits(n) > b.int_width) {
    // The rounding carried into the band above: show it the way that band
    // shows its values.
    if (b.promote < 0) return -1;
    return format_band(build, b.promote, value, glyph, dp, traced);
  }

  int rest = n;
  for (int k = 0; k < b.int_width; ++k) {
    if (k > 0 && rest == 0) break; // leading zeros stay blank
    glyph[b.int_end - k] = rest % 10;
    rest /= 10;
  }
  if (b.scale == 10) {
    // Tenths: the fraction in single precision, the rest in double.
    const float fraction = r - static_cast<float>(n);
    const int t = static_cast<int>((static_cast<double>(fraction) + 0.05) * 10);
    if (t <= 9) glyph[b.int_end + 1] = t;
    dp[b.int_end] = 1;
  }
  if (b.negative) glyph[b.minus_pos] = kGlyphMinus;
  return 0;
}

int send_command(uint32_t word) {
  uint32_t cmd = word;
  return ioctl(g_fd, kCmdRequest, &cmd) < 0 ? -1 : 0;
}

void close_device() {
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
}

} // namespace

float _round(float value, int scale) {
  int nInteger, nValue;
  float fDecimals;
  const float fValueRet = round_half_up(value, scale, &nInteger, &fDecimals, &nValue);
  puts("-----------");
  printf("nInteger=%d\n", nInteger);
  printf("fDecimals=%f\n", static_cast<double>(fDecimals));
  printf("nValue=%d\n", nValue);
  printf("fValueRet=%f\n", static_cast<double>(fValueRet));
  return fValueRet;
}

int dd_run(const dd_build &build, int argc, char **argv) {
  printf("Usage: %s [display_value] [luma_level 1~8]\n", argv[0]);
  if (argc < 2) return -1;

  const float value = static_cast<float>(atof(argv[1]));
  int luma_level = 8;
  if (argc > 2) {
    luma_level = atoi(argv[2]);
    if (luma_level <= 0) luma_level = 1;
    if (luma_level > 8) luma_level = 8;
  }
  if (luma_level < 8) {
    g_luma = 0x0400u | (static_cast<uint32_t>(luma_level) << 4) | 0x01u;
  }
  printf("[%s %d]display_value: %f, luma_level: %d\n", "main", 66,
         static_cast<double>(value), luma_level);

  const double v = value;
  if ((v > build.range_hi || v < build.range_lo) && !in_special_window(v)) {
    puts("display value is out of the range.[-99, 999]");
    return -1;
  }

  int glyph[kMaxDigits];
  int dp[kMaxDigits];
  int band = -1;
  for (int i = 0; i < build.band_count; ++i) {
    if (band_holds(build.bands[i], v)) {
      band = i;
      break;
    }
  }
  // A value whose rounding carries past the last band (9999.5 and above in
  // the 4-digit build) has no digits to show: it is refused like a value out
  // of range, before the device is touched, so the display is left as it was.
  if (band >= 0 && format_band(build, band, value, glyph, dp, false) != 0) {
    puts("display value is out of the range.[-99, 999]");
    return -1;
  }

  if (g_fd == -1) {
    g_fd = open(kDevice, O_RDWR);
    if (g_fd < 0) {
      printf("open %s failed: %s\n", kDevice, strerror(errno));
      g_fd = -1;
      return -1;
    }
    if (send_command(kCmdSystem) != 0) {
      printf("[%s %d]ioctl failed\n", "main", 103);
      close_device();
      return -1;
    }
    if (send_command(g_luma) != 0) {
      printf("[%s %d]ioctl failed\n", "main", 110);
      close_device();
      return -1;
    }
    usleep(100 * 1000);
  }

  for (int i = 0; i < kMaxDigits; ++i) {
    glyph[i] = kGlyphBlank;
    dp[i] = 0;
  }
  if (band < 0 || format_band(build, band, value, glyph, dp, true) != 0) {
    printf("[%s %d]: error with: %f\n", "main", build.line_no_band, v);
    close_device();
    return -1;
  }

  printf("[%s %d]: idx:", "main", build.line_idx);
  for (int i = 0; i < build.digits; ++i) printf(" %d", glyph[i]);
  printf("\n[%s %d]: dpFlag:", "main", build.line_dp);
  for (int i = 0; i < build.digits; ++i) printf(" %d", dp[i]);
  printf("\n");

  for (int i = 0; i < build.digits; ++i) {
    uint32_t pattern = BCD_decode_tab[glyph[i] & 31];
    if (dp[i]) pattern |= g_dp;
    const uint32_t word = (kCmdDigit0 + (static_cast<uint32_t>(i) << 8)) | pattern;
    if (send_command(word) != 0) {
      printf("[%s %d]: ioctl failed\n", "main", build.line_digit[i]);
    }
  }

  close_device();
  return 0;
}

} // namespace digit_display
