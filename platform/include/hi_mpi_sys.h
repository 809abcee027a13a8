/* System services of the media platform: media memory zone (MMZ) blocks.
 *
 * A block is physically contiguous: the CPU reaches it through the virtual
 * address, the image and network engines through the physical address.
 * Blocks allocated "cached" are seen by the CPU through its data cache, so
 * the CPU and the engines only agree on their content after
 * HI_MPI_SYS_MmzFlushCache (write back, then invalidate). */
#ifndef HI_MPI_SYS_H
#define HI_MPI_SYS_H

#include "hi_platform_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes of the system service. */
#define HI_ERR_SYS_NULL_PTR      ((HI_S32)0xA0028006)
#define HI_ERR_SYS_ILLEGAL_PARAM ((HI_S32)0xA0028003)
#define HI_ERR_SYS_NOMEM         ((HI_S32)0xA002800C)
#define HI_ERR_SYS_NOT_PERM      ((HI_S32)0xA0028009)

/* Allocates an uncached (coherent) block; fills *pu64PhyAddr and *ppVirAddr. */
HI_S32 HI_MPI_SYS_MmzAlloc(HI_U64 *pu64PhyAddr, HI_VOID **ppVirAddr,
                           const HI_CHAR *strMmb, const HI_CHAR *strZone, HI_U32 u32Len);
/* Allocates a block the CPU reaches through its data cache. */
HI_S32 HI_MPI_SYS_MmzAlloc_Cached(HI_U64 *pu64PhyAddr, HI_VOID **ppVirAddr,
                                  const HI_CHAR *strMmb, const HI_CHAR *strZone, HI_U32 u32Len);
/* Frees a block given by both of its addresses. */
HI_S32 HI_MPI_SYS_MmzFree(HI_U64 u64PhyAddr, HI_VOID *pVirAddr);
/* Writes back and invalidates the CPU cache lines of [u64PhyAddr, u64PhyAddr + u32Size). */
HI_S32 HI_MPI_SYS_MmzFlushCache(HI_U64 u64PhyAddr, HI_VOID *pVirAddr, HI_U32 u32Size);

#ifdef __cplusplus
}
#endif

#endif
