/* Image engine (IVE) services of the media platform.
 *
 * The engine reaches memory by physical address only: every descriptor gives
 * 64-bit physical addresses (and the matching CPU addresses, which the engine
 * does not read). Memory the CPU wrote through a cached mapping must be
 * flushed before an engine task reads it, and an engine result in cached
 * memory is visible to the CPU only after a flush (see hi_mpi_sys.h).
 *
 * Tasks. Every operation submits one task and hands back its handle. With
 * bInstant false the task is queued; the engine finishes tasks in submission
 * order, and a caller learns that a task has finished with HI_MPI_IVE_Query.
 * A result read before the task is known to have finished may be stale.
 *
 * Image strides are counted in pixels of the image type (for the packed
 * 3-channel type a pixel is 3 bytes, for the 32-bit type 4 bytes); DMA data
 * strides and widths are counted in bytes.
 *
 * Records have a fixed little-endian layout, the same on 32- and 64-bit
 * targets (every address field is 64 bits wide). */
#ifndef HI_MPI_IVE_H
#define HI_MPI_IVE_H

#include "hi_platform_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes of the image engine. */
#define HI_ERR_IVE_ILLEGAL_PARAM  ((HI_S32)0xA01D8003) /* size, type, alignment or mode the engine cannot take */
#define HI_ERR_IVE_NULL_PTR       ((HI_S32)0xA01D8006) /* a null argument */
#define HI_ERR_IVE_NOT_SUPPORT    ((HI_S32)0xA01D8008) /* a control value the engine does not implement */
#define HI_ERR_IVE_NOMEM          ((HI_S32)0xA01D800C) /* an address range outside chip memory */
#define HI_ERR_IVE_BUSY           ((HI_S32)0xA01D8012) /* too many tasks queued */
#define HI_ERR_IVE_SYS_TIMEOUT    ((HI_S32)0xA01D8040) /* the engine timed out: the task is lost, submit it again */
#define HI_ERR_IVE_QUERY_TIMEOUT  ((HI_S32)0xA01D8041) /* the query timed out: the task still runs */

typedef HI_S32 IVE_HANDLE;

/* Engine image types (the values the engine knows; only these are used). */
typedef enum {
  IVE_IMAGE_TYPE_U8C1 = 0,          /* one 8-bit channel, plane 0 */
  IVE_IMAGE_TYPE_YUV420SP = 2,      /* luma plane 0, interleaved chroma plane 1 (height / 2 rows) */
  IVE_IMAGE_TYPE_U8C3_PACKAGE = 10, /* three 8-bit channels packed in plane 0 */
  IVE_IMAGE_TYPE_U32C1 = 13         /* one unsigned 32-bit channel, plane 0 */
} IVE_IMAGE_TYPE_E;

/* Image descriptor. */
typedef struct {
  HI_U64 au64PhyAddr[3];
  HI_U64 au64VirAddr[3];
  HI_U32 au32Stride[3]; /* in pixels of enType */
  HI_U32 u32Width;
  HI_U32 u32Height;
  HI_U32 enType;        /* IVE_IMAGE_TYPE_E */
} IVE_IMAGE_S;

typedef IVE_IMAGE_S IVE_SRC_IMAGE_S;
typedef IVE_IMAGE_S IVE_DST_IMAGE_S;

/* Data descriptor of the DMA: one plane of bytes. */
typedef struct {
  HI_U64 u64PhyAddr;
  HI_U64 u64VirAddr;
  HI_U32 u32Stride; /* bytes */
  HI_U32 u32Width;  /* bytes */
  HI_U32 u32Height;
  HI_U32 u32Reserved;
} IVE_DATA_S;

typedef IVE_DATA_S IVE_SRC_DATA_S;
typedef IVE_DATA_S IVE_DST_DATA_S;

/* Memory descriptor: a block of chip memory. */
typedef struct {
  HI_U64 u64PhyAddr;
  HI_U64 u64VirAddr;
  HI_U32 u32Size;
  HI_U32 u32Reserved;
} IVE_MEM_INFO_S;

typedef IVE_MEM_INFO_S IVE_DST_MEM_INFO_S;

/* DMA. */
typedef enum {
  IVE_DMA_MODE_DIRECT_COPY = 0,   /* copy width x height bytes */
  IVE_DMA_MODE_INTERVAL_COPY = 1, /* of every u8VerSegRows-th row, the first u8ElemSize bytes of every
                                     u8HorSegSize-byte segment */
  IVE_DMA_MODE_SET_3BYTE = 2,     /* fill with the low 3 bytes of u64Val, repeated */
  IVE_DMA_MODE_SET_8BYTE = 3      /* fill with the 8 bytes of u64Val (little-endian), repeated */
} IVE_DMA_MODE_E;

typedef struct {
  HI_U32 enMode; /* IVE_DMA_MODE_E */
  HI_U32 u32Reserved;
  HI_U64 u64Val;
  HI_U8 u8HorSegSize;
  HI_U8 u8ElemSize;
  HI_U8 u8VerSegRows;
  HI_U8 au8Reserved[5];
} IVE_DMA_CTRL_S;

/* Colour space conversion of YUV 4:2:0 semi-planar (studio range, BT.709). */
typedef enum {
  IVE_CSC_MODE_PIC_BT709_YUV2RGB = 3, /* packed output, bytes B, G, R */
  IVE_CSC_MODE_PIC_BT709_YUV2HSV = 5, /* packed output, bytes H, S, V */
  IVE_CSC_MODE_PIC_BT709_YUV2LAB = 7  /* packed output, bytes L, a, b */
} IVE_CSC_MODE_E;

typedef struct {
  HI_U32 enMode; /* IVE_CSC_MODE_E */
} IVE_CSC_CTRL_S;

/* Integral image. */
typedef enum {
  IVE_INTEG_OUT_CTRL_SUM = 1 /* the sum only, into a 32-bit image */
} IVE_INTEG_OUT_CTRL_E;

typedef struct {
  HI_U32 enOutCtrl; /* IVE_INTEG_OUT_CTRL_E */
} IVE_INTEG_CTRL_S;

/* 5 x 5 dilation and erosion: mask row by row, each entry 0 (ignored) or 255. */
typedef struct {
  HI_U8 au8Mask[25];
} IVE_DILATE_CTRL_S;

typedef struct {
  HI_U8 au8Mask[25];
} IVE_ERODE_CTRL_S;

/* 5 x 5 linear filter: out = clamp((sum(mask * in) + round) >> u8Norm). */
typedef struct {
  HI_S8 as8Mask[25];
  HI_U8 u8Norm; /* 0 .. 13 */
} IVE_FILTER_CTRL_S;

/* Connected-component labelling of the non-zero pixels of a U8C1 image. */
typedef enum {
  IVE_CCL_MODE_4C = 0,
  IVE_CCL_MODE_8C = 1
} IVE_CCL_MODE_E;

typedef struct {
  HI_U32 enMode;          /* IVE_CCL_MODE_E */
  HI_U16 u16InitAreaThr;  /* regions smaller than this are dropped */
  HI_U16 u16Step;         /* raise of the threshold while more than IVE_MAX_REGION_NUM regions remain */
} IVE_CCL_CTRL_S;

#define IVE_MAX_REGION_NUM 254

typedef struct {
  HI_U32 u32Area;
  HI_U16 u16Left;
  HI_U16 u16Right;
  HI_U16 u16Top;
  HI_U16 u16Bottom;
} IVE_REGION_S;

/* The result block the labelling writes (IVE_CCBLOB_S, 3052 bytes). Entries of
 * dropped regions have area 0; entries after the last region found are not
 * written, so a reader stops after u8RegionNum regions. */
typedef struct {
  HI_U16 u16CurAreaThr; /* threshold finally applied */
  HI_S8 s8LabelStatus;  /* 0: success; -1: labelling failed */
  HI_U8 u8RegionNum;    /* number of entries with a non-zero area */
  IVE_REGION_S astRegion[IVE_MAX_REGION_NUM];
} IVE_CCBLOB_S;

/* Resize of U8C1 images. */
typedef enum {
  IVE_RESIZE_MODE_LINEAR = 0 /* bilinear, pixel centres aligned */
} IVE_RESIZE_MODE_E;

typedef struct {
  HI_U32 enMode; /* IVE_RESIZE_MODE_E */
  HI_U32 u32Reserved;
  IVE_MEM_INFO_S stMem; /* work memory: at least IVE_RESIZE_WORK_SIZE(u16Num) bytes */
  HI_U16 u16Num;        /* number of images in the arrays */
  HI_U16 au16Reserved[3];
} IVE_RESIZE_CTRL_S;

#define IVE_RESIZE_WORK_SIZE(num) (1024u * (HI_U32)(num))
#define IVE_RESIZE_MAX_NUM 16

#if defined(__cplusplus)
#define HI_MPI_IVE_STATIC_ASSERT static_assert
#else
#define HI_MPI_IVE_STATIC_ASSERT _Static_assert
#endif
HI_MPI_IVE_STATIC_ASSERT(sizeof(IVE_IMAGE_S) == 72, "IVE_IMAGE_S layout");
HI_MPI_IVE_STATIC_ASSERT(__builtin_offsetof(IVE_IMAGE_S, au32Stride) == 48, "IVE_IMAGE_S strides");
HI_MPI_IVE_STATIC_ASSERT(__builtin_offsetof(IVE_IMAGE_S, enType) == 68, "IVE_IMAGE_S type");
HI_MPI_IVE_STATIC_ASSERT(sizeof(IVE_DATA_S) == 32, "IVE_DATA_S layout");
HI_MPI_IVE_STATIC_ASSERT(sizeof(IVE_MEM_INFO_S) == 24, "IVE_MEM_INFO_S layout");
HI_MPI_IVE_STATIC_ASSERT(sizeof(IVE_DMA_CTRL_S) == 24, "IVE_DMA_CTRL_S layout");
HI_MPI_IVE_STATIC_ASSERT(__builtin_offsetof(IVE_DMA_CTRL_S, u8HorSegSize) == 16, "IVE_DMA_CTRL_S segment");
HI_MPI_IVE_STATIC_ASSERT(sizeof(IVE_FILTER_CTRL_S) == 26, "IVE_FILTER_CTRL_S layout");
HI_MPI_IVE_STATIC_ASSERT(sizeof(IVE_CCL_CTRL_S) == 8, "IVE_CCL_CTRL_S layout");
HI_MPI_IVE_STATIC_ASSERT(sizeof(IVE_REGION_S) == 12, "IVE_REGION_S layout");
HI_MPI_IVE_STATIC_ASSERT(sizeof(IVE_CCBLOB_S) == 4 + 254 * 12, "IVE_CCBLOB_S layout");
HI_MPI_IVE_STATIC_ASSERT(__builtin_offsetof(IVE_CCBLOB_S, u8RegionNum) == 3, "region count at byte 3");
HI_MPI_IVE_STATIC_ASSERT(sizeof(IVE_RESIZE_CTRL_S) == 40, "IVE_RESIZE_CTRL_S layout");

/* Each call submits one task, returns its handle in *pIveHandle and 0, or an
 * error code when the engine cannot take the task (nothing is queued then). */
HI_S32 HI_MPI_IVE_DMA(IVE_HANDLE *pIveHandle, const IVE_SRC_DATA_S *pstSrc, const IVE_DST_DATA_S *pstDst,
                      const IVE_DMA_CTRL_S *pstDmaCtrl, HI_BOOL bInstant);
HI_S32 HI_MPI_IVE_CSC(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S *pstSrc, const IVE_DST_IMAGE_S *pstDst,
                      const IVE_CSC_CTRL_S *pstCscCtrl, HI_BOOL bInstant);
HI_S32 HI_MPI_IVE_Integ(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S *pstSrc, const IVE_DST_IMAGE_S *pstDst,
                        const IVE_INTEG_CTRL_S *pstIntegCtrl, HI_BOOL bInstant);
HI_S32 HI_MPI_IVE_Dilate(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S *pstSrc, const IVE_DST_IMAGE_S *pstDst,
                         const IVE_DILATE_CTRL_S *pstDilateCtrl, HI_BOOL bInstant);
HI_S32 HI_MPI_IVE_Erode(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S *pstSrc, const IVE_DST_IMAGE_S *pstDst,
                        const IVE_ERODE_CTRL_S *pstErodeCtrl, HI_BOOL bInstant);
HI_S32 HI_MPI_IVE_Filter(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S *pstSrc, const IVE_DST_IMAGE_S *pstDst,
                         const IVE_FILTER_CTRL_S *pstFltCtrl, HI_BOOL bInstant);
/* Labels the non-zero pixels of pstSrcDst (which the engine leaves unchanged)
 * and writes an IVE_CCBLOB_S to pstBlob. */
HI_S32 HI_MPI_IVE_CCL(IVE_HANDLE *pIveHandle, const IVE_IMAGE_S *pstSrcDst, const IVE_DST_MEM_INFO_S *pstBlob,
                      const IVE_CCL_CTRL_S *pstCclCtrl, HI_BOOL bInstant);
/* Resizes astSrc[i] into astDst[i] for i < pstResizeCtrl->u16Num. */
HI_S32 HI_MPI_IVE_Resize(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S astSrc[], const IVE_DST_IMAGE_S astDst[],
                         const IVE_RESIZE_CTRL_S *pstResizeCtrl, HI_BOOL bInstant);
/* Asks whether the task IveHandle has finished; with bBlock HI_TRUE waits for
 * it. 0 with *pbFinish set when it has; HI_ERR_IVE_QUERY_TIMEOUT when the
 * wait ran out while the task still runs; HI_ERR_IVE_SYS_TIMEOUT when the
 * engine lost the task. */
HI_S32 HI_MPI_IVE_Query(IVE_HANDLE IveHandle, HI_BOOL *pbFinish, HI_BOOL bBlock);

#ifdef __cplusplus
}
#endif

#endif
