/* A consumer written from the installed headers alone: both analysis
 * libraries' headers in one unit, their records at the sizes the headers
 * pin, and one call into each library. Prints "kit: zelk v1.0.0 zelk v1.1.1". */
#include <stdio.h>

#include "zelk_face_mask.h"
#include "zelk_fp_detect.h"

int main(void) {
  fp_version fp;
  fm_version fm;
  if (zelk_fp_detect_get_version(&fp) != FP_OK) return 1;
  if (ZELK_FaceMask_GetVersion(&fm) != 0) return 1;
  /* Before initialisation every channel call is refused with 2. */
  if (zelk_fp_detect_stop(0) != FP_ERR_NOT_INIT) return 1;
  printf("kit: %s %s %s %s\n", fp.tag, fp.version, fm.tag, fm.version);
  return 0;
}
