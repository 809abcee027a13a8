// Face-mask preprocessing of one face, behind a plain interface: the
// benchmark program keeps the detection library's settings, this part is
// built with the face-mask library's.
#ifndef BENCH_CPU_PATH_FM_CASE_H
#define BENCH_CPU_PATH_FM_CASE_H

#include <stdint.h>

namespace bench_fm {

struct face_case;

// One face of 100 x 120 pixels in a picture of `width` x `height` (`type` a
// hisi_image type; the bytes, rows `stride` apart, are copied into chip
// memory), the face's lower region resampled into a `side` x `side` slot.
// Null when chip memory runs out.
face_case *face_case_new(uint32_t type, const uint8_t *pixels, int32_t width, int32_t height, int32_t stride,
                         int32_t side);
void face_case_free(face_case *c);
// Runs the library's preprocessing into `slot` (side x side bytes); its status.
int face_case_run(face_case *c, uint8_t *slot);
// Where the face's crop and region lie in picture pixels: crop origin
// (left, top), and the region's inclusive corners in the crop.
void face_case_region(face_case *c, int32_t *left, int32_t *top, int32_t region[4]);

}  // namespace bench_fm

#endif
