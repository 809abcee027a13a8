/* The face-mask header on its own in C99: it brings its coordinate records. */
#include "zelk_face_mask.h"

int fm_c_header_alone(void);

int fm_c_header_alone(void) {
  mask_face f = {{{1, 2}, {3, 4}, {5, 6}, {7, 8}}, {{{0, 1}, {0, 1}}}, {0}};
  return (int)sizeof(f) == 64 && f.rect.h.denominator == 8 ? 0 : 1;
}
