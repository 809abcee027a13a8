/* The public header from a C99 program, also together with the detection
 * library's header, against the shared library itself. */
#include "zelk_fp_detect.h"
#include "zelk_face_mask.h"

#include <stdio.h>
#include <string.h>

int fm_c_header_alone(void);
int fm_c_headers_fm_first(void);

int main(void) {
  if (fm_c_header_alone() != 0) return 1;
  if (fm_c_headers_fm_first() != 0) return 1;
  fm_version v;
  mask_face f;
  int h = 5;
  memset(&f, 0, sizeof(f));
  f.rect.w.numerator = 1;
  f.landmarks[4].y.denominator = 2;
  if (ZELK_FaceMask_GetVersion(&v) != 0 || strcmp(v.tag, "zelk") != 0 || strcmp(v.version, "v1.1.1") != 0) {
    fprintf(stderr, "version\n");
    return 1;
  }
  if (ZELK_FaceMask_Start(&h) != 2 || h != 5 || ZELK_FaceMask_Predict(0, NULL, &f, 1, &h, 1) != 2) {
    fprintf(stderr, "uninitialised library\n");
    return 1;
  }
  if (sizeof(mask_face) != 64 || sizeof(fm_version) != 64) return 1;
  return 0;
}
