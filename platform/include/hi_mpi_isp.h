/* Sensor registration with the image signal processor (ISP) of the media
 * platform, and the records the ISP hands to a sensor's callbacks.
 *
 * A sensor library registers a table of callbacks for one ISP pipe; the ISP
 * then calls them with the pipe number first. On the camera (32-bit) the
 * records have the sizes and offsets pinned below; on a 64-bit host only the
 * pointer fields widen. */
#ifndef HI_MPI_ISP_H
#define HI_MPI_ISP_H

#include "hi_platform_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef HI_S32 VI_PIPE;
typedef HI_U32 SENSOR_ID;

/* Error code of the ISP for a null record. */
#define HI_ERR_ISP_NULL_PTR ((HI_S32)0xA01C8006)

/* Attribute record of a registration: the first word identifies the sensor. */
typedef struct {
  SENSOR_ID eSensorId;
} ISP_SNS_ATTR_INFO_S;

/* Noise calibration of the sensor: u32Count triples (level, two
 * coefficients) in ascending order of the level; unused triples are zero. */
#define ISP_NOISE_PROFILE_MAX 50
typedef struct {
  HI_U32 u32Count;
  HI_FLOAT afTriple[ISP_NOISE_PROFILE_MAX][3];
} ISP_NOISE_PROFILE_S;

/* Default parameters of the ISP for a sensor (784 bytes on the camera). The
 * sensor fills what it knows; everything else stays zero. */
typedef struct {
  HI_U8 au8Key[3];                   /* 0: bits naming the blocks given below */
  HI_U8 au8Rsv0[17];                 /* 3 */
  const HI_VOID *pGammaCurve;        /* 20: 1026 x HI_U16 curve */
  const HI_VOID *pParamTableB;       /* 24: 3032-byte parameter table */
  HI_U8 au8Rsv1[32];                 /* 28 */
  const HI_VOID *pParamTableA;       /* 60: 464-byte parameter table */
  HI_U8 au8Rsv2[24];                 /* 64 */
  ISP_NOISE_PROFILE_S stNoiseProfile; /* 88: 604 bytes */
  HI_U8 au8Rsv3[8];                  /* 692 */
  HI_S32 s32Enable700;               /* 700 */
  HI_U8 au8Rsv4[4];                  /* 704 */
  HI_S32 s32Enable708;               /* 708 */
  HI_U8 au8Order[4];                 /* 712 */
  HI_S32 s32Enable716;               /* 716 */
  HI_S16 as16Step720[2];             /* 720, 722 */
  HI_S32 s32Mask724;                 /* 724 */
  HI_S32 as32Enable728[4];           /* 728 ... 740 */
  HI_S16 as16Step744[2];             /* 744, 746 */
  HI_U8 au8Order748[4];              /* 748 */
  HI_U8 au8Rsv5[32];                 /* 752 */
} ISP_CMOS_DEFAULT_S;

/* Sensor-register record (1056 bytes): the registers the ISP writes to the
 * sensor on its behalf. */
typedef struct {
  HI_U32 au32Word[264];
} ISP_SNS_REGS_INFO_S;

/* The callback table a sensor registers (10 slots). */
typedef struct {
  HI_VOID (*pfnSensorInit)(VI_PIPE ViPipe);
  HI_VOID (*pfnSensorExit)(VI_PIPE ViPipe);
  HI_VOID (*pfnSensorGlobalInit)(VI_PIPE ViPipe);
  HI_S32 (*pfnSetImageMode)(VI_PIPE ViPipe, HI_VOID *pstMode);
  HI_S32 (*pfnSetMode)(VI_PIPE ViPipe, HI_U8 u8Mode);
  HI_S32 (*pfnGetIspDefault)(VI_PIPE ViPipe, ISP_CMOS_DEFAULT_S *pstDef);
  HI_S32 (*pfnGetRecord)(VI_PIPE ViPipe, HI_VOID *pstRecord);
  HI_S32 (*pfnGetSnsRegInfo)(VI_PIPE ViPipe, ISP_SNS_REGS_INFO_S *pstRegs);
  HI_VOID (*pfnSetFlag)(VI_PIPE ViPipe, HI_BOOL bFlag);
  HI_VOID (*pfnReserved)(VI_PIPE ViPipe);
} ISP_SENSOR_EXP_FUNC_S;

/* Registers the callbacks of a sensor for a pipe; the table is copied. */
HI_S32 HI_MPI_ISP_SensorRegCallBack(VI_PIPE ViPipe, ISP_SNS_ATTR_INFO_S *pstSnsAttrInfo,
                                    ISP_SENSOR_EXP_FUNC_S *pstRegister);
/* Removes the registration of a sensor for a pipe. */
HI_S32 HI_MPI_ISP_SensorUnRegCallBack(VI_PIPE ViPipe, SENSOR_ID SensorId);

#if defined(__cplusplus)
#define HI_ISP_STATIC_ASSERT static_assert
#else
#define HI_ISP_STATIC_ASSERT _Static_assert
#endif

HI_ISP_STATIC_ASSERT(sizeof(ISP_NOISE_PROFILE_S) == 604, "noise profile is 604 bytes");
HI_ISP_STATIC_ASSERT(sizeof(ISP_SNS_REGS_INFO_S) == 1056, "sensor-register record is 1056 bytes");
#if UINTPTR_MAX == 0xFFFFFFFFu
HI_ISP_STATIC_ASSERT(sizeof(ISP_CMOS_DEFAULT_S) == 784, "default record is 784 bytes");
HI_ISP_STATIC_ASSERT(__builtin_offsetof(ISP_CMOS_DEFAULT_S, pGammaCurve) == 20, "gamma at 20");
HI_ISP_STATIC_ASSERT(__builtin_offsetof(ISP_CMOS_DEFAULT_S, pParamTableB) == 24, "table b at 24");
HI_ISP_STATIC_ASSERT(__builtin_offsetof(ISP_CMOS_DEFAULT_S, pParamTableA) == 60, "table a at 60");
HI_ISP_STATIC_ASSERT(__builtin_offsetof(ISP_CMOS_DEFAULT_S, stNoiseProfile) == 88, "noise at 88");
HI_ISP_STATIC_ASSERT(__builtin_offsetof(ISP_CMOS_DEFAULT_S, s32Enable700) == 700, "700");
HI_ISP_STATIC_ASSERT(__builtin_offsetof(ISP_CMOS_DEFAULT_S, s32Enable708) == 708, "708");
HI_ISP_STATIC_ASSERT(__builtin_offsetof(ISP_CMOS_DEFAULT_S, au8Order) == 712, "712");
HI_ISP_STATIC_ASSERT(__builtin_offsetof(ISP_CMOS_DEFAULT_S, s32Enable716) == 716, "716");
HI_ISP_STATIC_ASSERT(__builtin_offsetof(ISP_CMOS_DEFAULT_S, as16Step720) == 720, "720");
HI_ISP_STATIC_ASSERT(__builtin_offsetof(ISP_CMOS_DEFAULT_S, s32Mask724) == 724, "724");
HI_ISP_STATIC_ASSERT(__builtin_offsetof(ISP_CMOS_DEFAULT_S, as32Enable728) == 728, "728");
HI_ISP_STATIC_ASSERT(__builtin_offsetof(ISP_CMOS_DEFAULT_S, as16Step744) == 744, "744");
HI_ISP_STATIC_ASSERT(__builtin_offsetof(ISP_CMOS_DEFAULT_S, au8Order748) == 748, "748");
HI_ISP_STATIC_ASSERT(sizeof(ISP_SENSOR_EXP_FUNC_S) == 40, "callback table is 10 slots");
#endif

#ifdef __cplusplus
}
#endif

#endif
