// 4-digit build of the digit display tool: -999.9999 ... 9999.9999.
#include "digit_display.h"

using namespace digit_display;

namespace {

// Fields: lo, hi, hi inclusive, kind, negative, scale, minus position,
// last integer position, integer width, fill glyph, band shown on carry.
const dd_band kBands[] = {
    {1000, 9999.9999, true, BAND_NUMBER, false, 1, -1, 3, 4, 0, -1},        // 0
    {100, 999.9999, true, BAND_NUMBER, false, 10, -1, 2, 3, 0, 0},          // 1
    {0.0001, 99.9999, true, BAND_NUMBER, false, 10, -1, 2, 2, 0, 1},        // 2
    {-0.00001, 0.00001, true, BAND_ZERO, false, 1, -1, 3, 1, 0, -1},        // 3
    {99998.999, 99999.001, true, BAND_FILL, false, 1, -1, 3, 1, kGlyphMinus, -1},
    {88887.999, 88888.001, true, BAND_FILL, false, 1, -1, 3, 1, kGlyphAll, -1},
    {77776.999, 77777.001, true, BAND_FILL, false, 1, -1, 3, 1, kGlyphBlank, -1},
    {-999.9999, -100, true, BAND_NUMBER, true, 1, 0, 3, 3, 0, -1},          // 7
    {-99.9999, -10, true, BAND_NUMBER, true, 10, 0, 2, 2, 0, 7},            // 8
    {-9.999, 0, false, BAND_NUMBER, true, 10, 1, 2, 1, 0, 8},               // 9
};

const dd_build kBuild = {
    4, -999.9999, 9999.9999, kBands, static_cast<int>(sizeof kBands / sizeof kBands[0]),
    252, 256, 257, {276, 283, 290, 297},
};

} // namespace

int main(int argc, char **argv) { return dd_run(kBuild, argc, argv); }
