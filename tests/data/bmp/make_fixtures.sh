#!/bin/sh
# Regenerates the BMP fixtures of this folder. The reference pictures (PGM/PPM)
# are written by the few lines of python3 below; ImageMagick (Debian package
# imagemagick, `convert`) turns them into BMP files, so the reader is tested on
# files another program made. The tests compare what the reader gives with the
# reference pictures. Not needed by the build or by CI: the files are committed.
set -eu
cd "$(dirname "$0")"
python3 - <<'PY'
def pgm(name, w, h, px):
    open(name, 'wb').write(b'P5\n%d %d\n255\n' % (w, h) + bytes(px))
def ppm(name, w, h, px):
    open(name, 'wb').write(b'P6\n%d %d\n255\n' % (w, h) + bytes(px))
# 18 x 15 gray holding every level 0..255 (so the palette is the full ramp).
w, h = 18, 15
pgm('gray_18x15.pgm', w, h, [(i * 37 + 11) % 256 for i in range(w * h)])
# 13 x 6 colours: odd width, rows of 39 bytes padded to 40.
w, h = 13, 6
ppm('colour_13x6.ppm', w, h, [((x * 19 + y * 53 + c * 80) * 7) % 256 for y in range(h) for x in range(w) for c in range(3)])
# 4 x 272: every row differs (R = row & 255, G = row >> 8, B = column * 60).
w, h = 4, 272
ppm('rows_4x272.ppm', w, h, [v for y in range(h) for x in range(w) for v in (y & 255, y >> 8, x * 60)])
# 7 x 5 with 16 colours, for the 4-bit file.
w, h = 7, 5
ppm('few_7x5.ppm', w, h, [((x + y * w) % 16) * 16 for y in range(h) for x in range(w) for c in range(3)])
PY
convert gray_18x15.pgm +dither -type Palette -compress None BMP3:gray8_18x15.bmp
convert gray_18x15.pgm +dither -type Palette -compress RLE BMP3:gray8_rle_18x15.bmp
convert colour_13x6.ppm -type TrueColor -compress None BMP3:bgr24_13x6.bmp
convert rows_4x272.ppm -type TrueColor -compress None BMP3:bgr24_4x272.bmp
convert few_7x5.ppm -type Palette -colors 16 -compress None BMP3:pal4_7x5.bmp
convert few_7x5.ppm -monochrome -compress None BMP3:mono1_7x5.bmp
# ImageMagick's default BMP output: a 124-byte information header, so the rows
# start where the file header says (138, or 1162 after a palette).
convert colour_13x6.ppm -type TrueColor -compress None BMP:bgr24_v5_13x6.bmp
convert gray_18x15.pgm +dither -type Palette -compress None BMP:gray8_v5_18x15.bmp
