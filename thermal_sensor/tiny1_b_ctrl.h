/* Control of the tiny1_b thermal core: the control table `gst_tiny1_b_ctrl`
 * the host framework calls, and the defect-pixel request. Every entry takes
 * the pipe (or sensor index) first. */
#ifndef TINY1_B_CTRL_H
#define TINY1_B_CTRL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defect-pixel request (8 bytes). */
#define DEFECT_PIXEL_MARK 0  /* mark the pixel, then the final command */
/* x and y must still lie inside the sensor resolution, although this mode does not send them. */
#define DEFECT_PIXEL_FINAL 1 /* the final command only */
/* The fields add up to 8 bytes without padding (4 + 2 + 2), which the assertion below enforces. */
typedef struct {
  /* Any value other than the two modes above sends nothing and returns 0. */
  int32_t mode;
  /* Column and row, counted from 0 and below the sensor's width and height. */
  uint16_t x;
  uint16_t y;
} defect_pixel_req;

/* Shared type of the unused slots, which ignore both arguments and return 0. */
typedef int (*tiny1_b_ctrl_noop)(int pipe, int arg);
typedef int (*tiny1_b_ctrl_u8)(int pipe, uint8_t value);

/* Control table (38 slots). */
typedef struct tiny1_b_ctrl_table {
  /* Blocks the caller for about 20 seconds while the core is power cycled, then returns the result
     of reopening it. */
  int (*pfnReset)(int pipe);                                         /* 0 */
  /* Must be polled regularly: the start-up configuration and the requested resets run inside this
     call, so it can block for seconds. Returns 0, or a negative link status that is cleared by
     being read. */
  int (*pfnStatusGet)(int pipe);                                     /* 1 */
  tiny1_b_ctrl_noop pfnNoop2;                                        /* 2 */
  tiny1_b_ctrl_u8 pfnBrightnessSet;                                  /* 3 */
  tiny1_b_ctrl_noop pfnNoop4, pfnNoop5;                              /* 4, 5 */
  tiny1_b_ctrl_u8 pfnContrastSet;                                    /* 6 */
  tiny1_b_ctrl_noop pfnNoop7, pfnNoop8;                              /* 7, 8 */
  tiny1_b_ctrl_u8 pfnSharpnessSet;                                   /* 9 */
  tiny1_b_ctrl_noop pfnNoop10, pfnNoop11;                            /* 10, 11 */
  tiny1_b_ctrl_u8 pfn2dNrSet;                                        /* 12 */
  tiny1_b_ctrl_noop apfnNoop13[9];                                   /* 13 ... 21 */
  /* Returns 0 both when the command fails and when it is skipped because the link is not ready. */
  tiny1_b_ctrl_u8 pfnShutterAdjustSet;                               /* 22 */
  int (*pfnTemperatureGet)(int pipe, float *celsius);                /* 23 */
  tiny1_b_ctrl_noop pfnNoop24, pfnNoop25;                            /* 24, 25 */
  int (*pfnDefectPixelProcess)(int pipe, const defect_pixel_req *);  /* 26 */
  /* Writes exactly 16 bytes with no terminator, so the buffer cannot be used as a C string as it
     stands. A return of 0 can also mean the link was not ready and nothing was written. */
  int (*pfnMcuSerialGet)(int pipe, uint8_t *serial16);               /* 27 */
  /* Same rules as the serial number, with 7 bytes. */
  int (*pfnMcuVersionGet)(int pipe, uint8_t *version7);              /* 28 */
  tiny1_b_ctrl_noop pfnNoop29, pfnNoop30;                            /* 29, 30 */
  const void *pRsv31;                                                /* 31 */
  tiny1_b_ctrl_noop pfnNoop32;                                       /* 32 */
  /* Data pointers that keep the later slots at their numbers; removing one would move the frame
     entry away from slot 36. */
  const void *apRsv33[3];                                            /* 33 ... 35 */
  /* Returns 0 for a good frame, -1 otherwise. These calls also advance the link state, so without
     them the link never becomes ready. */
  int (*pfnUvcFrmGet)(int pipe, void *frame);                        /* 36 */
  const void *pRsv37;                                                /* 37 */
} tiny1_b_ctrl_table;

/* The control table, and the defect-pixel entry exported on its own. */
extern tiny1_b_ctrl_table gst_tiny1_b_ctrl;
int thermal_defect_pixel_process(int pipe, const defect_pixel_req *req);

#if defined(__cplusplus)
static_assert(sizeof(defect_pixel_req) == 8, "defect-pixel request is 8 bytes");
#else
_Static_assert(sizeof(defect_pixel_req) == 8, "defect-pixel request is 8 bytes");
#endif
#if UINTPTR_MAX == 0xFFFFFFFFu
#if defined(__cplusplus)
/* Slots are 4 bytes on a 32-bit target: 38 * 4 = 152, and slot 22 starts at 22 * 4 = 88. With
   wider pointers these numbers do not hold, hence the UINTPTR_MAX condition. */
static_assert(sizeof(tiny1_b_ctrl_table) == 152, "control table is 38 slots");
static_assert(__builtin_offsetof(tiny1_b_ctrl_table, pfnShutterAdjustSet) == 88, "slot 22");
static_assert(__builtin_offsetof(tiny1_b_ctrl_table, pfnDefectPixelProcess) == 104, "slot 26");
static_assert(__builtin_offsetof(tiny1_b_ctrl_table, pfnUvcFrmGet) == 144, "slot 36");
#else
_Static_assert(sizeof(tiny1_b_ctrl_table) == 152, "control table is 38 slots");
_Static_assert(__builtin_offsetof(tiny1_b_ctrl_table, pfnShutterAdjustSet) == 88, "slot 22");
_Static_assert(__builtin_offsetof(tiny1_b_ctrl_table, pfnDefectPixelProcess) == 104, "slot 26");
_Static_assert(__builtin_offsetof(tiny1_b_ctrl_table, pfnUvcFrmGet) == 144, "slot 36");
#endif
#endif
#ifdef __cplusplus
}
#endif

#endif
