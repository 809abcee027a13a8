/* Neural-network engine (NNIE) of the media platform.
 *
 * A compiled network image is loaded from a chip-memory block the engine
 * reads by physical address (the CPU must have written it back first); the
 * engine fills a network description with the segments and their input and
 * output nodes. An inference takes one blob descriptor per input and per
 * output node, temporary memory of the size the description asks for and
 * task memory of the size HI_MPI_SVP_NNIE_GetTskBufSize reports, registered
 * with HI_MPI_SVP_NNIE_AddTskBuf. HI_MPI_SVP_NNIE_Forward submits the task
 * and hands back a handle; HI_MPI_SVP_NNIE_Query tells whether it finished.
 *
 * Blob data: num x chn x height rows of u32Stride bytes each, image after
 * image, channel after channel. Output blobs of type SVP_BLOB_TYPE_S32 hold
 * signed 32-bit values with 12 fractional bits (value / 4096).
 *
 * Every record is packed, little-endian and free of pointers, so it has the
 * same size and layout on the camera and on a 64-bit host. */
#ifndef HI_MPI_NNIE_H
#define HI_MPI_NNIE_H

#include "hi_platform_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SVP_NNIE_MAX_NET_SEG_NUM 8   /* segments of one network */
#define SVP_NNIE_MAX_INPUT_NUM 16    /* input nodes of one segment */
#define SVP_NNIE_MAX_OUTPUT_NUM 16   /* output nodes of one segment */
#define SVP_NNIE_NODE_NAME_LEN 32    /* name bytes of a node, NUL included */
#define SVP_NNIE_MAX_BATCH_NUM 64    /* images (num) of one inference */
#define SVP_NNIE_ALIGN 16            /* blob rows and addresses: bytes */

/* Error codes of the network engine (module 0x33). */
#define HI_ERR_SVP_NNIE_ILLEGAL_PARAM ((HI_S32)0xA0338003)
#define HI_ERR_SVP_NNIE_EXIST         ((HI_S32)0xA0338004)
#define HI_ERR_SVP_NNIE_UNEXIST       ((HI_S32)0xA0338005)
#define HI_ERR_SVP_NNIE_NULL_PTR      ((HI_S32)0xA0338006)
#define HI_ERR_SVP_NNIE_NOT_SUPPORT   ((HI_S32)0xA0338008)
#define HI_ERR_SVP_NNIE_NOT_PERM      ((HI_S32)0xA0338009)
#define HI_ERR_SVP_NNIE_NOMEM         ((HI_S32)0xA033800C)
#define HI_ERR_SVP_NNIE_BAD_ADDR      ((HI_S32)0xA0338011)
#define HI_ERR_SVP_NNIE_BAD_MODEL     ((HI_S32)0xA0338042) /* malformed network image */
/* Returned by HI_MPI_SVP_NNIE_Query. System time-out: the task was lost and
 * must be submitted again. Query time-out: the task still runs; ask again. */
#define HI_ERR_SVP_NNIE_SYS_TIMEOUT   ((HI_S32)0xA0338040)
#define HI_ERR_SVP_NNIE_QUERY_TIMEOUT ((HI_S32)0xA0338041)

typedef HI_S32 SVP_NNIE_HANDLE;

typedef enum {
  SVP_NNIE_ID_0 = 0x0,
  SVP_NNIE_ID_BUTT
} SVP_NNIE_ID_E;

/* Element types of blobs and nodes. */
typedef enum {
  SVP_BLOB_TYPE_S32 = 0x0,      /* signed 32-bit elements */
  SVP_BLOB_TYPE_U8 = 0x1,       /* unsigned 8-bit elements */
  SVP_BLOB_TYPE_YVU420SP = 0x2, /* YVU 4:2:0 semi-planar, 3 channels */
  SVP_BLOB_TYPE_YVU422SP = 0x3, /* YVU 4:2:2 semi-planar, 3 channels */
  SVP_BLOB_TYPE_VEC_S32 = 0x4,  /* vector of signed 32-bit elements */
  SVP_BLOB_TYPE_SEQ_S32 = 0x5,  /* sequence of signed 32-bit vectors */
  SVP_BLOB_TYPE_BUTT
} SVP_BLOB_TYPE_E;

typedef enum {
  SVP_NNIE_NET_TYPE_CNN = 0x0,
  SVP_NNIE_NET_TYPE_ROI = 0x1,
  SVP_NNIE_NET_TYPE_RECURRENT = 0x2,
  SVP_NNIE_NET_TYPE_BUTT
} SVP_NNIE_NET_TYPE_E;

#pragma pack(push, 4)

/* A chip-memory region as the engine takes it (24 bytes). */
typedef struct {
  HI_U64 u64PhyAddr;
  HI_U64 u64VirAddr;
  HI_U32 u32Size;
  HI_U32 u32Reserved;
} SVP_MEM_INFO_S;
typedef SVP_MEM_INFO_S SVP_SRC_MEM_INFO_S;
typedef SVP_MEM_INFO_S SVP_DST_MEM_INFO_S;

/* One blob (40 bytes). */
typedef struct {
  SVP_BLOB_TYPE_E enType;
  HI_U32 u32Stride;   /* bytes from one row to the next */
  HI_U64 u64VirAddr;  /* CPU address of the data */
  HI_U64 u64PhyAddr;  /* physical address of the data: what the engine uses */
  HI_U32 u32Num;      /* images in the batch */
  HI_U32 u32Width;
  HI_U32 u32Height;
  HI_U32 u32Chn;
} SVP_BLOB_S;
typedef SVP_BLOB_S SVP_SRC_BLOB_S;
typedef SVP_BLOB_S SVP_DST_BLOB_S;

/* One input or output node of a segment (52 bytes). */
typedef struct {
  SVP_BLOB_TYPE_E enType;
  HI_U32 u32Width;
  HI_U32 u32Height;
  HI_U32 u32Chn;
  HI_U32 u32NodeId;
  HI_CHAR szName[SVP_NNIE_NODE_NAME_LEN]; /* NUL-terminated */
} SVP_NNIE_NODE_S;

/* One segment of a network (1680 bytes). */
typedef struct {
  SVP_NNIE_NET_TYPE_E enNetType;
  HI_U16 u16SrcNum;
  HI_U16 u16DstNum;
  HI_U32 u32LayerNum;   /* layers the engine runs for this segment */
  HI_U32 u32Reserved;
  SVP_NNIE_NODE_S astSrcNode[SVP_NNIE_MAX_INPUT_NUM];
  SVP_NNIE_NODE_S astDstNode[SVP_NNIE_MAX_OUTPUT_NUM];
} SVP_NNIE_SEG_S;

/* A loaded network (13480 bytes). Zero it before HI_MPI_SVP_NNIE_LoadModel. */
typedef struct {
  HI_U32 u32TmpBufSize;  /* bytes of temporary memory an inference needs */
  HI_U32 u32NetSegNum;
  SVP_NNIE_SEG_S astSeg[SVP_NNIE_MAX_NET_SEG_NUM];
  SVP_MEM_INFO_S stBase; /* the block the network image was loaded from */
  HI_U32 u32ModelId;     /* the engine's handle of the loaded network; 0 = none */
  HI_U32 u32Reserved;
} SVP_NNIE_MODEL_S;

/* Control of one inference (64 bytes). */
typedef struct {
  HI_U32 u32SrcNum;      /* input blobs passed */
  HI_U32 u32DstNum;      /* output blobs passed */
  HI_U32 u32NetSegId;    /* segment to run */
  SVP_NNIE_ID_E enNnieId;
  SVP_MEM_INFO_S stTmpBuf;
  SVP_MEM_INFO_S stTskBuf;
} SVP_NNIE_FORWARD_CTRL_S;

#pragma pack(pop)

#if defined(__cplusplus)
#define HI_NNIE_STATIC_ASSERT static_assert
#else
#define HI_NNIE_STATIC_ASSERT _Static_assert
#endif
HI_NNIE_STATIC_ASSERT(sizeof(SVP_MEM_INFO_S) == 24, "SVP_MEM_INFO_S");
HI_NNIE_STATIC_ASSERT(sizeof(SVP_BLOB_S) == 40, "SVP_BLOB_S");
HI_NNIE_STATIC_ASSERT(__builtin_offsetof(SVP_BLOB_S, u64VirAddr) == 8, "SVP_BLOB_S.u64VirAddr");
HI_NNIE_STATIC_ASSERT(__builtin_offsetof(SVP_BLOB_S, u32Num) == 24, "SVP_BLOB_S.u32Num");
HI_NNIE_STATIC_ASSERT(__builtin_offsetof(SVP_BLOB_S, u32Chn) == 36, "SVP_BLOB_S.u32Chn");
HI_NNIE_STATIC_ASSERT(sizeof(SVP_NNIE_NODE_S) == 52, "SVP_NNIE_NODE_S");
HI_NNIE_STATIC_ASSERT(__builtin_offsetof(SVP_NNIE_NODE_S, szName) == 20, "SVP_NNIE_NODE_S.szName");
HI_NNIE_STATIC_ASSERT(sizeof(SVP_NNIE_SEG_S) == 16 + 32 * 52, "SVP_NNIE_SEG_S");
HI_NNIE_STATIC_ASSERT(__builtin_offsetof(SVP_NNIE_SEG_S, astDstNode) == 16 + 16 * 52, "SVP_NNIE_SEG_S.astDstNode");
HI_NNIE_STATIC_ASSERT(sizeof(SVP_NNIE_MODEL_S) == 8 + 8 * 1680 + 24 + 8, "SVP_NNIE_MODEL_S");
HI_NNIE_STATIC_ASSERT(__builtin_offsetof(SVP_NNIE_MODEL_S, stBase) == 8 + 8 * 1680, "SVP_NNIE_MODEL_S.stBase");
HI_NNIE_STATIC_ASSERT(sizeof(SVP_NNIE_FORWARD_CTRL_S) == 64, "SVP_NNIE_FORWARD_CTRL_S");
HI_NNIE_STATIC_ASSERT(__builtin_offsetof(SVP_NNIE_FORWARD_CTRL_S, stTskBuf) == 40, "SVP_NNIE_FORWARD_CTRL_S.stTskBuf");

/* Parses the network image in [u64PhyAddr, u64PhyAddr + u32Size) of
 * pstModelBuf and fills *pstModel. The block must stay allocated and
 * unchanged until HI_MPI_SVP_NNIE_UnloadModel. */
HI_S32 HI_MPI_SVP_NNIE_LoadModel(const SVP_SRC_MEM_INFO_S *pstModelBuf, SVP_NNIE_MODEL_S *pstModel);
/* Forgets a loaded network. */
HI_S32 HI_MPI_SVP_NNIE_UnloadModel(SVP_NNIE_MODEL_S *pstModel);
/* Task memory each of the first u32NetSegNum segments needs for inferences
 * of up to u32MaxInputNum images, into au32TskBufSize[0 .. u32NetSegNum-1]. */
HI_S32 HI_MPI_SVP_NNIE_GetTskBufSize(HI_U32 u32MaxInputNum, HI_U32 u32MaxBboxNum, const SVP_NNIE_MODEL_S *pstModel,
                                     HI_U32 au32TskBufSize[], HI_U32 u32NetSegNum);
/* Registers / unregisters task memory (a chip-memory block). */
HI_S32 HI_MPI_SVP_NNIE_AddTskBuf(const SVP_MEM_INFO_S *pstTskBuf);
HI_S32 HI_MPI_SVP_NNIE_RemoveTskBuf(const SVP_MEM_INFO_S *pstTskBuf);
/* Submits one inference of segment pstForwardCtrl->u32NetSegId. */
HI_S32 HI_MPI_SVP_NNIE_Forward(SVP_NNIE_HANDLE *phSvpNnieHandle, const SVP_SRC_BLOB_S astSrc[],
                               const SVP_NNIE_MODEL_S *pstModel, const SVP_DST_BLOB_S astDst[],
                               const SVP_NNIE_FORWARD_CTRL_S *pstForwardCtrl, HI_BOOL bInstant);
/* Whether a submitted inference finished; bBlock waits for it. */
HI_S32 HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_E enNnieId, SVP_NNIE_HANDLE hSvpNnieHandle, HI_BOOL *pbFinish,
                             HI_BOOL bBlock);

#ifdef __cplusplus
}
#endif

#endif
