/* Detection library (libfp_detect.so): persons, vehicles and faces found in
 * video frames, tracked, and tested against rule areas and masks.
 *
 * Calling order:
 *   1. zelk_fp_detect_init(model_dir) once;
 *   2. zelk_fp_detect_start(&ch) per analysed stream (up to 64 at a time);
 *   3. optionally zelk_fp_detect_set_object_detect(ch, area, &rule) for areas
 *      0..3 and zelk_fp_detect_set_mask(ch, index, &mask) for masks 0..3, at
 *      any time while the channel runs;
 *   4. per frame: zelk_fp_detect_set_frame(ch, frame), then
 *      zelk_fp_detect_get_result_list / zelk_fp_detect_release_result_list;
 *      at will zelk_fp_detect_get_track_list / zelk_fp_detect_release_track_list
 *      and zelk_fp_detect_get_track_info;
 *   5. zelk_fp_detect_stop(ch) per channel;
 *   6. zelk_fp_detect_uninit(); init may be called again afterwards.
 *
 * Every function returns an int status (FP_OK = 0 or an FP_ERR_* code) and
 * may be called from any thread; calls on one channel are serialised. A
 * channel may be stopped (and its number started again) while other threads
 * call into that number: each such call either runs before the stop or
 * returns FP_ERR_NOT_STARTED. A result list is not valid after the stop, and
 * track lists must be released before it. zelk_fp_detect_init and
 * zelk_fp_detect_uninit must not overlap any other call. All records are
 * packed and little-endian; sizes in the comments are those of the 32-bit
 * camera (on a 64-bit host only the pointer fields widen).
 *
 * Coordinates are ratios: numerator / denominator of the picture width (x,
 * widths) or height (y, heights). A denominator equal to the picture size
 * means the numerator is in pixels. Mask vertices are the exception (see
 * "Masks" below).
 *
 * Analysis picture. A channel analyses a reduced copy of each frame: width
 * and height are halved together (w >> 1, h >> 1) until each side is at most
 * 480 and the area at most 230,400 pixels, at most three times; each side is
 * then rounded down to an even number. A frame that needs a fourth halving
 * is refused with FP_ERR_FRAME_SIZE (13). For example:
 *     640 x 480  -> 1 halving  -> 320 x 240
 *     960 x 540  -> 1 halving  -> 480 x 270
 *    1280 x 720  -> 2 halvings -> 320 x 180
 *    1920 x 1080 -> 2 halvings -> 480 x 270
 *    3840 x 2160 -> 3 halvings -> 480 x 270
 *    3848 x 2160 -> 13 (481 x 270 after three halvings)
 * Results and tracks come back in frame pixels.
 *
 * Masks. The vertices of an fp_mask are compared with positions in the
 * analysis picture by their numerators alone, as analysis-picture pixels;
 * the denominators are stored but not applied. To mask a region given in
 * frame pixels, shift its coordinates right by the number of halvings: in a
 * 960 x 540 frame (one halving) a mask over frame x 0 .. 400 has x numerators
 * 0 .. 200; a numerator of 400 would reach frame x 800 and hide, for
 * example, a person at frame x 384 .. 575. Rule areas (fp_rule) are ratios
 * as everywhere else.
 *
 * Events only inside areas. The result list holds the events of the
 * channel's rule areas: an object or face is reported only when it lies in
 * one of the areas set with zelk_fp_detect_set_object_detect (its reference
 * point inside the polygon, see fp_rule.center_point), passes that area's
 * filters (object types, sizes, sensitivity, moving_only) and its box is not
 * wholly inside a mask. A channel without an area detects and tracks (track
 * list, track info) but its result list stays empty.
 *
 * Frame memory. The chip's image engine reads a frame plane through its
 * physical address whenever the plane suits the engine: a stride that is a
 * multiple of 16, 32 to 1920 bytes of pixels per row (the width for IMG_GRAY
 * and for both IMG_YVU420SP planes, 3 x width for IMG_RGB888 / IMG_BGR888)
 * and at most 1080 rows. Such a frame must lie in chip memory (MMZ) with
 * phys[] set: in ordinary memory (phys 0) the engine cannot read it and
 * zelk_fp_detect_set_frame fails with FP_ERR_FAIL (1) after the engine's
 * error line ("HI_MPI_IVE_DMA failed, ret = ..."), and the previous results
 * stay. So an IMG_YVU420SP or IMG_GRAY frame of up to 1920 x 1080, and a
 * packed colour frame up to 640 pixels wide, must be in chip memory. Larger
 * planes (a 3840 x 2160 frame; packed colour wider than 640 pixels) are
 * sub-sampled by the CPU through virt[] and may also lie in ordinary memory.
 * The frames of the camera's video pipeline are in chip memory.
 *
 * Threads. No call starts a thread for its work: each runs in the thread
 * of its caller (a started channel has one thread of its own, which returns
 * list nodes to the channel's pool). Per call:
 *   zelk_fp_detect_init, zelk_fp_detect_uninit: from any thread, but never
 *     while another call into the library runs;
 *   zelk_fp_detect_get_version: any thread, any time, also uninitialised;
 *   zelk_fp_detect_start, zelk_fp_detect_stop: any thread;
 *   zelk_fp_detect_set_frame, _set_object_detect, _set_mask,
 *   _get_result_list, _release_result_list, _get_track_list,
 *   _release_track_list, _get_track_info: any thread; calls on different
 *     channels run in parallel, calls on one channel are serialised by the
 *     channel's lock, which zelk_fp_detect_set_frame holds for the whole
 *     detection cycle;
 *   a result list (the channel's) may be read from any thread until it is
 *     released or the next zelk_fp_detect_set_frame on that channel begins:
 *     not while another thread sets a frame on that channel;
 *   track-list nodes are the caller's until released, to be read from any
 *     thread, and are released before the channel stops. */
#ifndef ZELK_FP_DETECT_H
#define ZELK_FP_DETECT_H

#include <stdint.h>

#include "hisi_image.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZELK_FP_API __attribute__((visibility("default")))
#else
#define ZELK_FP_API
#endif

/* Status codes. Codes of the image operations (6: no engine or CPU path,
 * 7: engine time-out) pass through zelk_fp_detect_set_frame unchanged. */
enum {
  FP_OK = 0,
  FP_ERR_FAIL = 1,         /* a platform call or an internal step failed; several tracks carry the asked id */
  FP_ERR_NOT_INIT = 2,     /* the library is not initialised */
  FP_ERR_EXIST = 3,        /* already initialised; a channel, lock or thread already exists */
  FP_ERR_NOT_STARTED = 4,  /* the channel number is not in use; an area cleared on a channel without rules */
  FP_ERR_PARAM = 8,        /* invalid argument (null pointer, value out of range) */
  FP_ERR_CHANNEL = 9,      /* channel number outside 0..63 */
  FP_ERR_RESOURCE = 10,    /* the detectors could not be started; a node pool could not grow */
  FP_ERR_NO_CHANNEL = 11,  /* all 64 channel numbers are in use */
  FP_ERR_FRAME_SIZE = 13,  /* the frame needs more than three halvings to fit the analysis size */
  FP_ERR_NOT_FOUND = 19    /* no reportable track carries the asked identifier */
};

/* Object-type bits: detection labels, track types, area filters, event types. */
enum {
  OBJ_FACE = 1,
  OBJ_PERSON = 2,
  OBJ_BICYCLE = 4,
  OBJ_MOTORBIKE = 8,
  OBJ_CAR = 16,
  OBJ_BUS = 32,
  OBJ_TRUCK = 64
};

#define FP_MAX_CHANNELS 64
#define FP_MAX_AREAS 4
#define FP_MAX_MASKS 4
#define FP_MAX_POINTS 20
#define FP_TRACK_POINTS 30

#pragma pack(push, 4)

/* The ratio records are shared with the face-mask library's header, which
 * may come first (D-183). */
#ifndef ZELK_FP_RATIO_TYPES
#define ZELK_FP_RATIO_TYPES 1
/* 4 bytes: a position or length as numerator / denominator of a reference size. */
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
#endif /* ZELK_FP_RATIO_TYPES */

/* 192 bytes: one rule area (zelk_fp_detect_set_object_detect). */
typedef struct fp_rule {
  cordi points[FP_MAX_POINTS]; /* polygon vertices in order; the first point_count are used */
  int32_t point_count;         /* 3..20 */
  int32_t sensitivity;         /* 0..4: selects the object score threshold */
  uint32_t object_types;       /* OBJ_* bits the area reports */
  fp_ratio min_width;          /* smallest object width reported */
  fp_ratio min_height;
  fp_ratio max_width;          /* largest object width reported; 0 rejects every object */
  fp_ratio max_height;
  /* A size limit whose denominator is 0 or negative counts as 0 pixels. */
  uint8_t moving_only;         /* non-zero: only tracks whose speed reaches the threshold */
  uint8_t center_point;        /* 0: reference point near the box bottom; else the box centre */
  uint8_t reserved[2];
} fp_rule;

/* 164 bytes: one mask polygon (zelk_fp_detect_set_mask). Objects whose box
 * lies wholly inside a mask (edges count as inside) are not reported. The
 * vertices are compared with analysis-picture pixel positions by their
 * numerators alone; the denominators are stored but not applied: give
 * frame pixels shifted right by the frame's halvings (see "Masks" above). */
typedef struct fp_mask {
  cordi points[FP_MAX_POINTS];
  uint32_t point_count; /* 3 or 4 */
} fp_mask;

/* Object event payload (bytes 20..71 of fp_result when type != OBJ_FACE). */
typedef struct fp_object_event {
  uint32_t class_bits; /* same value as type */
  uint32_t score;      /* object confidence in thousandths */
  int32_t track_id;
  uint8_t unset[40];
} fp_object_event;

/* Face event payload (bytes 20..71 of fp_result when type == OBJ_FACE). */
typedef struct fp_face_event {
  cordi landmarks[5]; /* relative to the face box's top-left corner, frame pixels */
  uint32_t score;     /* face confidence in thousandths */
  int32_t track_id;
  uint8_t unset[4];
} fp_face_event;

/* 76 bytes: one node of the result list, owned by the channel. rect is in
 * frame pixels (denominators: frame width for x and w, height for y and h). */
typedef struct fp_result {
  uint32_t type; /* OBJ_FACE for a face event; else the track's type bits without OBJ_FACE */
  fp_rect rect;  /* the face box (face event) or the object box (object event) */
  union {
    fp_object_event object;
    fp_face_event face;
  } u;
  struct fp_result *next; /* null at the end */
} fp_result;

/* 496 bytes: one node of the track list, owned by the caller until released. */
typedef struct fp_track {
  int32_t track_id;
  uint32_t type;                    /* OBJ_* bits; OBJ_FACE set = a face is attached */
  fp_rect points[FP_TRACK_POINTS];  /* smoothed boxes, oldest first, frame pixels */
  int32_t point_count;              /* 0..30 */
  struct fp_track *next;            /* null at the end */
} fp_track;

/* 492 bytes: the first 492 bytes of fp_track. */
typedef struct fp_track_info {
  int32_t track_id;
  uint32_t type;
  fp_rect points[FP_TRACK_POINTS];
  int32_t point_count;
} fp_track_info;

/* 64 bytes: "zelk" and "v1.0.0", NUL-terminated, other bytes zero. */
typedef struct fp_version {
  char tag[32];
  char version[32];
} fp_version;

#pragma pack(pop)

#if defined(__cplusplus)
#define ZELK_FP_STATIC_ASSERT static_assert
#else
#define ZELK_FP_STATIC_ASSERT _Static_assert
#endif
ZELK_FP_STATIC_ASSERT(sizeof(fp_ratio) == 4, "fp_ratio");
ZELK_FP_STATIC_ASSERT(sizeof(cordi) == 8, "cordi");
ZELK_FP_STATIC_ASSERT(sizeof(fp_rect) == 16, "fp_rect");
ZELK_FP_STATIC_ASSERT(sizeof(fp_rule) == 192, "fp_rule");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_rule, point_count) == 160, "fp_rule.point_count");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_rule, sensitivity) == 164, "fp_rule.sensitivity");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_rule, object_types) == 168, "fp_rule.object_types");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_rule, min_width) == 172, "fp_rule.min_width");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_rule, max_height) == 184, "fp_rule.max_height");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_rule, moving_only) == 188, "fp_rule.moving_only");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_rule, center_point) == 189, "fp_rule.center_point");
ZELK_FP_STATIC_ASSERT(sizeof(fp_mask) == 164, "fp_mask");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_mask, point_count) == 160, "fp_mask.point_count");
ZELK_FP_STATIC_ASSERT(sizeof(fp_object_event) == 52, "object event bytes 20..71");
ZELK_FP_STATIC_ASSERT(sizeof(fp_face_event) == 52, "face event bytes 20..71");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_result, rect) == 4, "fp_result.rect");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_result, u) == 20, "fp_result.u");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_result, u.object.score) == 24, "fp_result object score");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_result, u.object.track_id) == 28, "fp_result object track_id");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_result, u.face.score) == 60, "fp_result face score");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_result, u.face.track_id) == 64, "fp_result face track_id");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_result, next) == 72, "fp_result.next");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_track, points) == 8, "fp_track.points");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_track, point_count) == 488, "fp_track.point_count");
ZELK_FP_STATIC_ASSERT(__builtin_offsetof(fp_track, next) == 492, "fp_track.next");
ZELK_FP_STATIC_ASSERT(sizeof(fp_track_info) == 492, "fp_track_info");
ZELK_FP_STATIC_ASSERT(sizeof(fp_version) == 64, "fp_version");
#if UINTPTR_MAX == 0xFFFFFFFFu
ZELK_FP_STATIC_ASSERT(sizeof(fp_result) == 76, "fp_result");
ZELK_FP_STATIC_ASSERT(sizeof(fp_track) == 496, "fp_track");
#else
ZELK_FP_STATIC_ASSERT(sizeof(fp_result) == 80, "fp_result: only next widens");
ZELK_FP_STATIC_ASSERT(sizeof(fp_track) == 500, "fp_track: only next widens");
#endif

/* Initialises the library with the directory of "face_detect.bin" and
 * "obj_detect.bin". 3 when already initialised. A model that cannot be
 * loaded does not fail the call; starting a channel then fails with 10. */
ZELK_FP_API int zelk_fp_detect_init(const char *model_dir);
/* Stops every channel, unloads the models; 2 when not initialised. */
ZELK_FP_API int zelk_fp_detect_uninit(void);
/* Fills *ver ("zelk", "v1.0.0"); needs no initialisation; 8 for null. */
ZELK_FP_API int zelk_fp_detect_get_version(fp_version *ver);
/* Starts a channel and stores its number (lowest free of 0..63) in *channel;
 * 11 when all 64 are in use, 10 when the detectors cannot start. */
ZELK_FP_API int zelk_fp_detect_start(int *channel);
/* Stops and destroys a channel; a number not in use also gives 0. */
ZELK_FP_API int zelk_fp_detect_stop(int channel);
/* Runs one detection cycle on the frame, in the caller's thread. 8 for a
 * null plane 0 or a width or height of 0 or less, a plane-0 stride shorter
 * than a row (width bytes, 3 x width for IMG_RGB888 and IMG_BGR888), and,
 * for IMG_YVU420SP and every type other than 1 to 3, a plane-1 stride
 * under width or a plane 1 without the address its reader uses (virt[1]
 * where the CPU sub-samples it, phys[1] where the image engine does, see
 * "Frame memory" above); 13 for a frame larger than 8 times the analysis
 * size; 4 for a channel not started; 1 for a frame the image engine must
 * read that is not in chip memory. A failed platform call (an image-engine
 * task, a cache flush, an inference; 7 when the engine kept timing out)
 * fails the cycle with its code: the previous result list and the tracks
 * stay as they were. A frame whose analysis image is under 2 x 2 pixels
 * (1 pixel wide or high, or thinned to nothing by the halvings) gives 0
 * and an empty result list, and leaves the tracks as they were. */
ZELK_FP_API int zelk_fp_detect_set_frame(int channel, hisi_image frame);
/* Sets rule area `area` (0..3) from *rule, or clears it when rule is null
 * (4 when the channel has no rule). 8 for point_count outside 3..20 or
 * sensitivity above 4. */
ZELK_FP_API int zelk_fp_detect_set_object_detect(int channel, int area, const fp_rule *rule);
/* Stores the head of the current result list (null when empty) and, when
 * count is not null, its length. The list stays the channel's, valid until
 * released or until the next frame. */
ZELK_FP_API int zelk_fp_detect_get_result_list(int channel, fp_result **list, int *count);
/* Gives the channel's current result list back. */
ZELK_FP_API int zelk_fp_detect_release_result_list(int channel, fp_result *list);
/* Copies *mask into slot `index` (0..3), or clears the slot for a null mask;
 * 8 for point_count other than 3 or 4. */
ZELK_FP_API int zelk_fp_detect_set_mask(int channel, int index, const fp_mask *mask);
/* Builds a new list with one node per reportable track of the last cycle;
 * the nodes are the caller's until zelk_fp_detect_release_track_list, which
 * must come before the channel stops. */
ZELK_FP_API int zelk_fp_detect_get_track_list(int channel, fp_track **list, int *count);
/* Gives every node of `list` back to the channel. */
ZELK_FP_API int zelk_fp_detect_release_track_list(int channel, fp_track *list);
/* Fills *info for the track `track_id` matched in the last cycle; 19 when
 * there is none, 1 when several carry it, 8 for a null info or negative id. */
ZELK_FP_API int zelk_fp_detect_get_track_info(int channel, int track_id, fp_track_info *info);

#ifdef __cplusplus
}
#endif

#endif
