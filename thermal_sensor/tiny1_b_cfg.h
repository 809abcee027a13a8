/* Objects of the thermal sensor library that describe the tiny1_b core to
 * the host's ISP sensor framework: the sensor descriptor `gst_sensor`, the
 * ISP sensor object `stSnsTiny1_bObj`, the image description `gstTiny1_b`,
 * the image-pipe tables `gst_tiny1_b_ipipe` and the module adjustment map
 * `gst_tiny1_b_modules_adj_map`.
 *
 * The host finds the objects by name. Records are little-endian 32-bit words
 * with the sizes pinned below on the camera (32-bit); on a 64-bit host only
 * the pointer fields widen. */
#ifndef TINY1_B_CFG_H
#define TINY1_B_CFG_H

#include <stdint.h>

#include "hi_mpi_isp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tiny1_b_ctrl_table;

/* Curve of the image pipe: 1025 values rising to 4095, then 0. */
#define TINY1_B_CURVE_LEN 1026
typedef struct {
  uint16_t au16Value[TINY1_B_CURVE_LEN];
} tiny1_b_curve;

/* Parameter table A of the ISP defaults: per-level byte rows. */
typedef struct {
  int32_t s32Enable;
  uint8_t au8Rsv[13];
  uint8_t au8Row[3][16];
  uint8_t au8Rest[399];
} tiny1_b_param_table_a;

/* Parameter table B of the ISP defaults: header bytes, then 16-bit rows. */
typedef struct {
  uint8_t au8Head[4];
  uint8_t au8Run[32];
  uint16_t au16Scale[2];
  uint16_t au16Row[93][16];
  uint16_t au16Tail[8];
} tiny1_b_param_table_b;

/* Further tables of the image pipe, reached through its entries. */
typedef struct {
  uint16_t au16Value[1480];
} tiny1_b_table_2960;
typedef struct {
  uint8_t au8Value[1456];
} tiny1_b_table_1456;
typedef struct {
  uint8_t au8Value[1120];
} tiny1_b_table_1120;

/* Configuration words of the sensor (208 bytes). */
typedef struct {
  int32_t as32Rsv0[5];
  int32_t s32ParamA;        /* 20 */
  int32_t s32ParamB;        /* 24 */
  int32_t s32FrameRate;     /* 28: frames per second */
  int32_t as32Rsv1[12];
  int32_t s32FramePeriodUs; /* 80: frame period in microseconds */
  int32_t as32Rsv2[31];
} tiny1_b_sensor_cfg;

/* Module adjustment map: the gain steps, then one record per module. */
#define TINY1_B_GAIN_STEPS 16
#define TINY1_B_ADJ_MODULES 19
typedef struct {
  int32_t s32Module;
  int32_t as32Strength[TINY1_B_GAIN_STEPS];
  int32_t as32Limit[TINY1_B_GAIN_STEPS];
} tiny1_b_module_adj;
typedef struct {
  int32_t as32GainStep[TINY1_B_GAIN_STEPS];
  tiny1_b_module_adj astModule[TINY1_B_ADJ_MODULES];
} tiny1_b_modules_adj_map;

/* Picture of the core as the host sees it. */
typedef struct {
  int32_t s32X;
  int32_t s32Y;
  uint32_t u32Width;
  uint32_t u32Height;
  uint32_t u32OutWidth;
  uint32_t u32OutHeight;
  float f32Fps;
} tiny1_b_picture;
typedef struct {
  int32_t s32Enable;
  uint32_t u32Width;
  uint32_t u32Height;
  int32_t s32Mirror;
  int32_t s32Flip;
} tiny1_b_input_size;
typedef struct {
  int32_t as32Flag[10];
  const tiny1_b_picture *pstPicture;
  const tiny1_b_input_size *pstInput;
  uint32_t u32Width;
  uint32_t u32Height;
  uint32_t u32Fps;
  int32_t as32Rsv[65];
} tiny1_b_image_desc;

/* ISP sensor object (18 slots). */
typedef struct {
  HI_S32 (*pfnRegisterCallback)(VI_PIPE pipe, const HI_VOID *arg1, const HI_VOID *arg2);
  HI_S32 (*pfnUnregisterCallback)(VI_PIPE pipe, const HI_VOID *arg1, const HI_VOID *arg2);
  const HI_VOID *apRsv2[7];
  HI_S32 (*pfnSlot9)(VI_PIPE pipe);
  const HI_VOID *apRsv10[8];
} tiny1_b_isp_obj;

/* Image-pipe tables (17 slots). */
typedef const HI_VOID *(*tiny1_b_table_get)(VI_PIPE pipe);
typedef struct {
  const tiny1_b_curve *pstCurve0;
  const HI_VOID *pRsv1;
  const tiny1_b_curve *pstCurve2;
  const HI_VOID *pRsv3;
  const tiny1_b_curve *pstCurve4;
  const HI_VOID *pRsv5;
  const tiny1_b_curve *pstCurve6;
  const tiny1_b_curve *pstCurve7;
  const HI_VOID *pRsv8;
  const tiny1_b_curve *pstCurve9;
  const HI_VOID *pRsv10;
  tiny1_b_table_get pfnTable11;
  tiny1_b_table_get pfnTable12;
  tiny1_b_table_get pfnTable13;
  const HI_VOID *pRsv14;
  const HI_VOID *pRsv15;
  struct tiny1_b_ctrl_table *pstCtrl;
} tiny1_b_ipipe;

/* Sensor descriptor (48 bytes). */
typedef struct {
  int32_t s32Id;
  tiny1_b_sensor_cfg *pstCfg;
  int (*pfnInit)(int pipe);
  int (*pfnExit)(int pipe);
  int (*pfnVersionGet)(char *platform, char *sensor, char *version, char *build);
  int (*pfnPlatCheck)(const char *platform, const char *version);
  int (*pfnParamSet)(int a, int b);
  int (*pfnDeinit)(int pipe);
  tiny1_b_modules_adj_map *pstAdjMap;
  tiny1_b_image_desc *pstImage;
  tiny1_b_isp_obj *pstIspObj;
  tiny1_b_ipipe *pstIpipe;
} tiny1_b_sensor;

/* The objects the host finds by name. */
extern tiny1_b_sensor gst_sensor;
extern tiny1_b_isp_obj stSnsTiny1_bObj;
extern tiny1_b_image_desc gstTiny1_b;
extern tiny1_b_ipipe gst_tiny1_b_ipipe;
extern tiny1_b_modules_adj_map gst_tiny1_b_modules_adj_map;
/* Bus information of the ISP object: nothing to set for a USB core; 0. */
int tiny1_b_set_bus_info(int pipe, int bus);

#if defined(__cplusplus)
#define TINY1_B_STATIC_ASSERT static_assert
#else
#define TINY1_B_STATIC_ASSERT _Static_assert
#endif

TINY1_B_STATIC_ASSERT(sizeof(tiny1_b_curve) == 2052, "curve is 2052 bytes");
TINY1_B_STATIC_ASSERT(sizeof(tiny1_b_param_table_a) == 464, "table a is 464 bytes");
TINY1_B_STATIC_ASSERT(sizeof(tiny1_b_param_table_b) == 3032, "table b is 3032 bytes");
TINY1_B_STATIC_ASSERT(__builtin_offsetof(tiny1_b_param_table_b, au16Scale) == 36, "rows at 36");
TINY1_B_STATIC_ASSERT(sizeof(tiny1_b_table_2960) == 2960, "2960");
TINY1_B_STATIC_ASSERT(sizeof(tiny1_b_table_1456) == 1456, "1456");
TINY1_B_STATIC_ASSERT(sizeof(tiny1_b_table_1120) == 1120, "1120");
TINY1_B_STATIC_ASSERT(sizeof(tiny1_b_sensor_cfg) == 208, "sensor_cfg is 208 bytes");
TINY1_B_STATIC_ASSERT(__builtin_offsetof(tiny1_b_sensor_cfg, s32ParamA) == 20, "20");
TINY1_B_STATIC_ASSERT(__builtin_offsetof(tiny1_b_sensor_cfg, s32FrameRate) == 28, "28");
TINY1_B_STATIC_ASSERT(__builtin_offsetof(tiny1_b_sensor_cfg, s32FramePeriodUs) == 80, "80");
TINY1_B_STATIC_ASSERT(sizeof(tiny1_b_modules_adj_map) == 2572, "adjustment map is 2572 bytes");
TINY1_B_STATIC_ASSERT(sizeof(tiny1_b_picture) == 28, "picture record");
#if UINTPTR_MAX == 0xFFFFFFFFu
TINY1_B_STATIC_ASSERT(sizeof(tiny1_b_image_desc) == 320, "image description is 320 bytes");
TINY1_B_STATIC_ASSERT(sizeof(tiny1_b_isp_obj) == 72, "ISP object is 18 slots");
TINY1_B_STATIC_ASSERT(__builtin_offsetof(tiny1_b_isp_obj, pfnSlot9) == 36, "slot 9");
TINY1_B_STATIC_ASSERT(sizeof(tiny1_b_ipipe) == 68, "image pipe is 17 slots");
TINY1_B_STATIC_ASSERT(__builtin_offsetof(tiny1_b_ipipe, pfnTable11) == 44, "slot 11");
TINY1_B_STATIC_ASSERT(__builtin_offsetof(tiny1_b_ipipe, pstCtrl) == 64, "slot 16");
TINY1_B_STATIC_ASSERT(sizeof(tiny1_b_sensor) == 48, "sensor descriptor is 48 bytes");
TINY1_B_STATIC_ASSERT(__builtin_offsetof(tiny1_b_sensor, pstAdjMap) == 32, "32");
TINY1_B_STATIC_ASSERT(__builtin_offsetof(tiny1_b_sensor, pstIpipe) == 44, "44");
#endif

#ifdef __cplusplus
}
#endif

#endif
