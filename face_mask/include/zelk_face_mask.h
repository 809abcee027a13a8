/* Face-mask library (libface_mask.so): classifies faces found in a picture
 * (box and five landmarks each, as the detection library reports them) into
 * one of three classes with a network run on the chip's NNIE engine.
 *
 * Calling order:
 *   1. ZELK_FaceMask_Init(model_dir) once (loads "face_mask.bin");
 *   2. ZELK_FaceMask_Start(&h) per independent user (up to 64 handles);
 *   3. any number of ZELK_FaceMask_Predict(h, ...);
 *   4. ZELK_FaceMask_Stop(h);
 *   5. ZELK_FaceMask_UnInit(); Init may be called again afterwards.
 *
 * Every function returns an int status: 0 success; 1 a platform call failed
 * or the engine refused the model; 2 not initialised; 3 already initialised;
 * 4 the handle is not in use; 8 invalid argument (also: model file missing
 * or short); 9 handle outside 0..63; 11 all 64 handles in use; codes of the
 * network runner pass through (21: the engine refused an inference).
 * Calls on different handles may run in parallel; calls on one handle are
 * serialised. Records are packed and little-endian; sizes are those of the
 * 32-bit camera.
 *
 * Threads. The library starts no thread: each call runs in its caller's.
 *   ZELK_FaceMask_Init, ZELK_FaceMask_UnInit: from any thread, but never
 *     while another call into the library runs;
 *   ZELK_FaceMask_GetVersion: any thread, any time, also uninitialised;
 *   ZELK_FaceMask_Start, ZELK_FaceMask_Stop: any thread. A handle may be
 *     stopped (and its number started again) while other threads call into
 *     that number: each such call either runs before the stop or returns 4;
 *   ZELK_FaceMask_Predict: any thread; calls on different handles run in
 *     parallel (one handle per thread for parallel work), calls on one
 *     handle wait for each other. The picture and the faces are read only
 *     during the call.
 *
 * Picture memory. The picture may lie in chip memory (MMZ, phys[] set), where
 * the image engine copies the face regions, or in ordinary memory (phys 0),
 * where the CPU copies them; both give the same classes.
 *
 * Coordinates. Face boxes and landmarks are ratios of the picture given to
 * ZELK_FaceMask_Predict (numerator / denominator of its width or height), as
 * the detection library reports them in frame pixels: its face events can be
 * passed on unchanged with the frame they came from. */
#ifndef ZELK_FACE_MASK_H
#define ZELK_FACE_MASK_H

#include <stdint.h>

#include "hisi_image.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZELK_FM_API __attribute__((visibility("default")))
#else
#define ZELK_FM_API
#endif

#define FM_MAX_HANDLES 64

#pragma pack(push, 4)

/* The coordinate records are shared with the detection library's header:
 * whichever of the two headers comes first defines them (D-183). */
#if !defined(ZELK_FP_DETECT_H) && !defined(ZELK_FP_RATIO_TYPES)
#define ZELK_FP_RATIO_TYPES 1
/* 4 bytes: a position or length as numerator / denominator of the picture
 * width (x, widths) or height (y, heights). */
typedef struct fp_ratio {
  int16_t numerator;
  int16_t denominator;
} fp_ratio;

/* 8 bytes: a point. */
typedef struct cordi {
  fp_ratio x;
  fp_ratio y;
} cordi;

/* 16 bytes: left, top, width, height. */
typedef struct fp_rect {
  fp_ratio x;
  fp_ratio y;
  fp_ratio w;
  fp_ratio h;
} fp_rect;
#endif

/* 64 bytes: one face to classify. */
typedef struct mask_face {
  fp_rect rect;         /* face box */
  cordi landmarks[5];   /* relative to the box's top-left corner: eyes, nose, mouth corners */
  uint8_t reserved[8];  /* not read */
} mask_face;

/* 64 bytes: "zelk" and "v1.1.1", NUL-terminated, other bytes zero. */
typedef struct fm_version {
  char tag[32];
  char version[32];
} fm_version;

#pragma pack(pop)

#if defined(__cplusplus)
#define ZELK_FM_STATIC_ASSERT static_assert
#else
#define ZELK_FM_STATIC_ASSERT _Static_assert
#endif
ZELK_FM_STATIC_ASSERT(sizeof(fp_ratio) == 4, "fp_ratio");
ZELK_FM_STATIC_ASSERT(sizeof(cordi) == 8, "cordi");
ZELK_FM_STATIC_ASSERT(sizeof(fp_rect) == 16, "fp_rect");
ZELK_FM_STATIC_ASSERT(sizeof(mask_face) == 64, "mask_face");
ZELK_FM_STATIC_ASSERT(__builtin_offsetof(mask_face, landmarks) == 16, "mask_face.landmarks");
ZELK_FM_STATIC_ASSERT(__builtin_offsetof(mask_face, reserved) == 56, "mask_face.reserved");
ZELK_FM_STATIC_ASSERT(sizeof(fm_version) == 64, "fm_version");
ZELK_FM_STATIC_ASSERT(__builtin_offsetof(fm_version, version) == 32, "fm_version.version");

/* Initialises the library and loads model_dir/face_mask.bin (null or "":
 * ./face_mask.bin). 3 when already initialised; 8 when the file is missing
 * or its header short; 1 when the engine refuses the network. */
ZELK_FM_API int ZELK_FaceMask_Init(const char *model_dir);
/* Stops every handle and unloads the model; 2 when not initialised. */
ZELK_FM_API int ZELK_FaceMask_UnInit(void);
/* Fills *ver; needs no initialisation; 8 for null. */
ZELK_FM_API int ZELK_FaceMask_GetVersion(fm_version *ver);
/* Opens a classifier handle (lowest free of 0..63) into *handle, which is
 * left alone on failure. 1 (and the model unloaded) for a network whose
 * input exceeds the resizer: width + height above 512 or width x channels
 * above 768. */
ZELK_FM_API int ZELK_FaceMask_Start(int *handle);
/* Closes a handle; a handle not in use also gives 0. */
ZELK_FM_API int ZELK_FaceMask_Stop(int handle);
/* Classifies faces[0 .. face_count-1] of `picture` (plane 0: packed colour
 * for IMG_RGB888 / IMG_BGR888, else 8-bit luma) into results[0 ..
 * face_count-1] (0, 1 or 2); later entries are not touched. 8 when picture,
 * its plane 0, faces or results is null, a side is not positive, the
 * plane-0 stride is shorter than a row (width bytes, 3 x width for packed
 * colour), face_count is not positive or result_capacity is below
 * face_count. A face that cannot be prepared (box outside the picture, zero
 * landmark denominator, too small) is classified from a black image. A
 * platform failure (chip memory, a cache flush, the inference; 7 when the
 * engine kept timing out) fails the call with its code, and the group of up
 * to 64 faces it met is not classified. */
ZELK_FM_API int ZELK_FaceMask_Predict(int handle, const hisi_image *picture, const mask_face *faces, int face_count,
                                      int *results, int result_capacity);

#ifdef __cplusplus
}
#endif

#endif
