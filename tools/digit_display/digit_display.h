// Digit display tool: shows one number on the 7-segment display behind the
// CH455 LED controller ("/dev/ch455"). One design; each build (4 or 3 digits)
// describes itself with a dd_build record and hands it to dd_run().
#ifndef ZELK_TOOLS_DIGIT_DISPLAY_H
#define ZELK_TOOLS_DIGIT_DISPLAY_H

#include <stdint.h>

namespace digit_display {

enum { kMaxDigits = 4 };

// Glyph numbers of the segment table.
enum : int {
  kGlyphBlank = 16,
  kGlyphMinus = 17,
  kGlyphAll = 18,
};

enum band_kind : uint8_t {
  BAND_NUMBER, // rounded number, optional minus sign and tenths digit
  BAND_ZERO,   // a single 0 in the last position
  BAND_FILL,   // every position shows one glyph
};

// One band of values and how it fills the digit positions.
struct dd_band {
  double lo;         // lower limit, inclusive
  double hi;         // upper limit
  bool hi_inclusive; // false: hi itself is outside
  band_kind kind;
  bool negative;     // the magnitude is shown, with a minus sign at minus_pos
  int scale;         // 1: whole numbers, 10: one decimal (tenths after int_end)
  int minus_pos;     // position of the minus sign (negative bands)
  int int_end;       // position of the last digit of the integer part
  int int_width;     // digits the integer part may take (leading zeros blank)
  int fill_glyph;    // BAND_FILL glyph
  int promote;       // band that shows a value whose rounding carried past
                     // int_width digits, -1 when there is none
};

struct dd_build {
  int digits;        // 4 or 3
  double range_lo;   // accepted range (the special values aside)
  double range_hi;
  const dd_band *bands;
  int band_count;
  // Source lines named by the messages of this build.
  int line_no_band;
  int line_idx;
  int line_dp;
  int line_digit[kMaxDigits];
};

// Runs the tool; the return value is the process exit status.
int dd_run(const dd_build &build, int argc, char **argv);

// Rounds a non-negative value half up at 1/scale (scale 1 or 10), printing
// its five trace lines.
float _round(float value, int scale);

} // namespace digit_display

#endif
