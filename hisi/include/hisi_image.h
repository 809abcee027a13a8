/* The image record both analysis libraries take as a frame or picture.
 *
 * Thirteen consecutive 32-bit words on the camera (52 bytes); on a 64-bit
 * host only the three CPU addresses widen. A hisi_image never owns memory: it
 * describes chip memory (physical and CPU addresses) or ordinary CPU memory
 * (physical addresses 0). Rows are aligned to 16 bytes: the aligned row of a
 * width w is w rounded up to a multiple of 16. */
#ifndef HISI_IMAGE_H
#define HISI_IMAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  IMG_YVU420SP = 0, /* plane 0 luma; plane 1 height/2 rows of interleaved V,U pairs, same stride */
  IMG_GRAY = 1,     /* plane 0 only, one byte per pixel */
  IMG_RGB888 = 2,   /* packed R,G,B; planes 1, 2 are views at +1, +2 of plane 0 */
  IMG_BGR888 = 3    /* packed B,G,R; planes as for IMG_RGB888 */
} hisi_image_type;

#pragma pack(push, 4)
typedef struct hisi_image {
  uint32_t type;      /* hisi_image_type */
  int32_t width;      /* pixels per row (bytes per row for the copy operations) */
  int32_t height;     /* rows */
  uint32_t phys[3];   /* physical address of planes 0..2; 0 = not in chip memory */
  int32_t reserved;   /* read by no operation */
  uint8_t *virt[3];   /* CPU address of planes 0..2 */
  uint32_t stride[3]; /* bytes from one row start to the next, per plane */
} hisi_image;
#pragma pack(pop)

#if defined(__cplusplus)
#define HISI_IMAGE_STATIC_ASSERT static_assert
#else
#define HISI_IMAGE_STATIC_ASSERT _Static_assert
#endif
#if UINTPTR_MAX == 0xFFFFFFFFu
HISI_IMAGE_STATIC_ASSERT(sizeof(hisi_image) == 52, "hisi_image is 13 words");
HISI_IMAGE_STATIC_ASSERT(__builtin_offsetof(hisi_image, virt) == 28, "virt at word 7");
HISI_IMAGE_STATIC_ASSERT(__builtin_offsetof(hisi_image, stride) == 40, "stride at word 10");
#else
HISI_IMAGE_STATIC_ASSERT(sizeof(hisi_image) == 64, "hisi_image: only the pointers widen");
HISI_IMAGE_STATIC_ASSERT(__builtin_offsetof(hisi_image, virt) == 28, "virt at word 7");
#endif

#ifdef __cplusplus
}
#endif

#endif
