/* Both public headers in C99, the face-mask header first: the shared
 * coordinate records are defined once. */
#include "zelk_face_mask.h"
#include "zelk_fp_detect.h"

int fm_c_headers_fm_first(void);

int fm_c_headers_fm_first(void) {
  mask_face f = {{{1, 2}, {3, 4}, {5, 6}, {7, 8}}, {{{0, 1}, {0, 1}}}, {0}};
  fp_result r;
  r.rect = f.rect;
  return r.rect.w.numerator == 5 && (int)sizeof(fp_rect) == 16 ? 0 : 1;
}
