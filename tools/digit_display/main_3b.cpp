// 3-digit build of the digit display tool: -99.9999 ... 999.9999.
#include "digit_display.h"

using namespace digit_display;

namespace {

// Fields: lo, hi, hi inclusive, kind, negative, scale, minus position,
// last integer position, integer width, fill glyph, band shown on carry.
const dd_band kBands[] = {
    {100, 999, true, BAND_NUMBER, false, 1, -1, 2, 3, 0, -1},               // 0
    {0.0001, 99.9999, true, BAND_NUMBER, false, 10, -1, 1, 2, 0, 0},        // 1
    {-0.00001, 0.00001, true, BAND_ZERO, false, 1, -1, 2, 1, 0, -1},        // 2
    {99998.999, 99999.001, true, BAND_FILL, false, 1, -1, 2, 1, kGlyphMinus, -1},
    {88887.999, 88888.001, true, BAND_FILL, false, 1, -1, 2, 1, kGlyphAll, -1},
    {77776.999, 77777.001, true, BAND_FILL, false, 1, -1, 2, 1, kGlyphBlank, -1},
    {-99.9999, -10, true, BAND_NUMBER, true, 1, 0, 2, 2, 0, -1},            // 6
    {-9.999, 0, false, BAND_NUMBER, true, 10, 0, 1, 1, 0, 6},               // 7
};

const dd_build kBuild = {
    3, -99.9999, 999.9999, kBands, static_cast<int>(sizeof kBands / sizeof kBands[0]),
    219, 223, 224, {240, 247, 254, 0},
};

} // namespace

int main(int argc, char **argv) { return dd_run(kBuild, argc, argv); }
