// The platform functions of the test executable: count, fail the armed
// call, forward the others to the simulator (see fault_plan.h).
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "fault_plan.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "hi_mpi_ive.h"
#include "hi_mpi_nnie.h"
#include "hi_mpi_sys.h"
#include "zelk_sim_ive.h"
#include "zelk_sim_nnie.h"

namespace fault_plan {

namespace {

// The services counted; several kinds fail the same service differently.
enum service { S_ALLOC, S_FLUSH, S_IVE_SUBMIT, S_IVE_QUERY, S_LOAD, S_TASK_SIZE, S_ADD_TASK, S_FORWARD, S_NNIE_QUERY, S_COUNT };

// Kinds that strike the same call share one counter, so IVE_QUERY, IVE_SYS_TIMEOUT and
// IVE_QUERY_TIMEOUT with the same n all hit the same query. The default takes the three NNIE query
// kinds; KIND_COUNT would land there too, which is why hit() rules it out first.
service service_of(kind k) {
  switch (k) {
    case MMZ_ALLOC: return S_ALLOC;
    case MMZ_FLUSH: return S_FLUSH;
    case IVE_SUBMIT: return S_IVE_SUBMIT;
    case IVE_QUERY:
    case IVE_SYS_TIMEOUT:
    case IVE_QUERY_TIMEOUT: return S_IVE_QUERY;
    case NNIE_LOAD: return S_LOAD;
    case NNIE_TASK_SIZE: return S_TASK_SIZE;
    case NNIE_ADD_TASK_BUF: return S_ADD_TASK;
    case NNIE_FORWARD: return S_FORWARD;
    default: return S_NNIE_QUERY;
  }
}

// Number of live scopes. Scopes may nest: counting goes on until the outermost one ends.
std::atomic<int> depth{0};
// KIND_COUNT means nothing is armed; calls inside a scope are still counted then.
kind armed_kind = KIND_COUNT;
uint32_t armed_nth = 0;
uint32_t counts[S_COUNT];
bool has_fired = false;

// Counts a call of `s`; true when this is the armed call.
bool hit(service s) {
  // Leaves before the counter moves, so calls outside a scope never shift the number of the armed
  // call.
  if (depth.load() == 0) return false;
  ++counts[s];
  // The counter has already been raised, so the first call is number 1. Equality makes the fault
  // strike once: after arm(IVE_SUBMIT, 3), a DMA, a CSC and a Resize count 1, 2, 3; the Resize
  // fails, and a fourth submission counts 4 and is forwarded.
  if (armed_kind == KIND_COUNT || service_of(armed_kind) != s || counts[s] != armed_nth) return false;
  has_fired = true;
  return true;
}

template <class F>
F real(const char *name) {
  // RTLD_NEXT searches the objects after this one in load order and so skips the wrapper itself.
  // Calling the function by its plain name would enter the wrapper again without end.
  void *p = dlsym(RTLD_NEXT, name);
  if (p == nullptr) {
    fprintf(stderr, "fault_plan: %s not found\n", name);
    abort();
  }
  return reinterpret_cast<F>(p);
}

// Looks the function up once, on the wrapper's first call, and keeps the pointer in a
// function-local static. The wrappers do this before asking hit(), so a missing symbol aborts even
// when the call was due to fail.
#define REAL(fn) static const auto real_##fn = fault_plan::real<decltype(&fn)>(#fn)

// The codes have the top bit set, so they are written unsigned and cast; as HI_S32 they are
// negative.
const HI_S32 kNoMem = static_cast<HI_S32>(0xA002800Cu);
const HI_S32 kSysIllegal = static_cast<HI_S32>(0xA0028003u);
const HI_S32 kIveIllegal = static_cast<HI_S32>(0xA01D8003u);
const HI_S32 kNnieIllegal = static_cast<HI_S32>(0xA0338003u);

}  // namespace

const char *name(kind k) {
  // Indexed by kind: the order must follow the enum, and a new kind needs its name here at the
  // same position.
  static const char *const names[KIND_COUNT] = {"mmz alloc",        "mmz flush",        "ive submit",
                                                "ive query",        "ive sys time-out", "ive query time-out",
                                                "nnie load",        "nnie task size",   "nnie add task buf",
                                                "nnie forward",     "nnie query",       "nnie sys time-out",
                                                "nnie query time-out"};
  return k < KIND_COUNT ? names[k] : "none";
}

void arm(kind k, uint32_t nth) {
  // Clears the counts and the fired flag first, so that nth counts from this moment and not from
  // an earlier run.
  disarm();
  armed_kind = k;
  armed_nth = nth;
}

void disarm() {
  armed_kind = KIND_COUNT;
  armed_nth = 0;
  // The answer of fired() is lost here, so a caller must read it before disarming, as run_sweep
  // does.
  has_fired = false;
  for (uint32_t &c : counts) c = 0;
}

bool fired() { return has_fired; }

scope::scope() { ++depth; }
scope::~scope() { --depth; }

}  // namespace fault_plan

using fault_plan::hit;

// The definitions must be seen by the libraries: default visibility.
#pragma GCC visibility push(default)
extern "C" {

HI_S32 HI_MPI_SYS_MmzAlloc(HI_U64 *pu64PhyAddr, HI_VOID **ppVirAddr, const HI_CHAR *strMmb, const HI_CHAR *strZone,
                           HI_U32 u32Len) {
  REAL(HI_MPI_SYS_MmzAlloc);
  // Cached and uncached allocations share one numbering. The failing call returns before the
  // simulator is reached: no block comes into being and the output pointers stay unwritten.
  if (hit(fault_plan::S_ALLOC)) return fault_plan::kNoMem;
  return real_HI_MPI_SYS_MmzAlloc(pu64PhyAddr, ppVirAddr, strMmb, strZone, u32Len);
}

HI_S32 HI_MPI_SYS_MmzAlloc_Cached(HI_U64 *pu64PhyAddr, HI_VOID **ppVirAddr, const HI_CHAR *strMmb,
                                  const HI_CHAR *strZone, HI_U32 u32Len) {
  REAL(HI_MPI_SYS_MmzAlloc_Cached);
  if (hit(fault_plan::S_ALLOC)) return fault_plan::kNoMem;
  return real_HI_MPI_SYS_MmzAlloc_Cached(pu64PhyAddr, ppVirAddr, strMmb, strZone, u32Len);
}

HI_S32 HI_MPI_SYS_MmzFlushCache(HI_U64 u64PhyAddr, HI_VOID *pVirAddr, HI_U32 u32Size) {
  REAL(HI_MPI_SYS_MmzFlushCache);
  if (hit(fault_plan::S_FLUSH)) return fault_plan::kSysIllegal;
  return real_HI_MPI_SYS_MmzFlushCache(u64PhyAddr, pVirAddr, u32Size);
}

HI_S32 HI_MPI_IVE_DMA(IVE_HANDLE *pIveHandle, const IVE_SRC_DATA_S *pstSrc, const IVE_DST_DATA_S *pstDst,
                      const IVE_DMA_CTRL_S *pstDmaCtrl, HI_BOOL bInstant) {
  REAL(HI_MPI_IVE_DMA);
  // DMA, CSC and Resize count together as submissions. A refused one never reaches the engine, and
  // the handle is left as the caller had it.
  if (hit(fault_plan::S_IVE_SUBMIT)) return fault_plan::kIveIllegal;
  return real_HI_MPI_IVE_DMA(pIveHandle, pstSrc, pstDst, pstDmaCtrl, bInstant);
}

HI_S32 HI_MPI_IVE_CSC(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S *pstSrc, const IVE_DST_IMAGE_S *pstDst,
                      const IVE_CSC_CTRL_S *pstCscCtrl, HI_BOOL bInstant) {
  REAL(HI_MPI_IVE_CSC);
  if (hit(fault_plan::S_IVE_SUBMIT)) return fault_plan::kIveIllegal;
  return real_HI_MPI_IVE_CSC(pIveHandle, pstSrc, pstDst, pstCscCtrl, bInstant);
}

HI_S32 HI_MPI_IVE_Resize(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S astSrc[], const IVE_DST_IMAGE_S astDst[],
                         const IVE_RESIZE_CTRL_S *pstResizeCtrl, HI_BOOL bInstant) {
  REAL(HI_MPI_IVE_Resize);
  if (hit(fault_plan::S_IVE_SUBMIT)) return fault_plan::kIveIllegal;
  return real_HI_MPI_IVE_Resize(pIveHandle, astSrc, astDst, pstResizeCtrl, bInstant);
}

HI_S32 HI_MPI_IVE_Query(IVE_HANDLE IveHandle, HI_BOOL *pbFinish, HI_BOOL bBlock) {
  REAL(HI_MPI_IVE_Query);
  // Unlike the other wrappers, a hit does not return here. It arms the simulator for one query and
  // then falls through to the real call, which must come after it to meet that fault.
  if (hit(fault_plan::S_IVE_QUERY)) {
    // hit() leaves armed_kind in place, so it still tells which of the kinds sharing this counter
    // was meant.
    const fault_plan::kind k = fault_plan::armed_kind;
    zelk_sim_ive_fail_query(1, k == fault_plan::IVE_SYS_TIMEOUT     ? static_cast<int32_t>(HI_ERR_IVE_SYS_TIMEOUT)
                               : k == fault_plan::IVE_QUERY_TIMEOUT ? static_cast<int32_t>(HI_ERR_IVE_QUERY_TIMEOUT)
                                                                    : fault_plan::kIveIllegal);
  }
  return real_HI_MPI_IVE_Query(IveHandle, pbFinish, bBlock);
}

HI_S32 HI_MPI_SVP_NNIE_LoadModel(const SVP_SRC_MEM_INFO_S *pstModelBuf, SVP_NNIE_MODEL_S *pstModel) {
  REAL(HI_MPI_SVP_NNIE_LoadModel);
  if (hit(fault_plan::S_LOAD)) return static_cast<HI_S32>(HI_ERR_SVP_NNIE_BAD_MODEL);
  return real_HI_MPI_SVP_NNIE_LoadModel(pstModelBuf, pstModel);
}

HI_S32 HI_MPI_SVP_NNIE_GetTskBufSize(HI_U32 u32MaxInputNum, HI_U32 u32MaxBboxNum, const SVP_NNIE_MODEL_S *pstModel,
                                     HI_U32 au32TskBufSize[], HI_U32 u32NetSegNum) {
  REAL(HI_MPI_SVP_NNIE_GetTskBufSize);
  // The caller's size array is not filled on this path.
  if (hit(fault_plan::S_TASK_SIZE)) return fault_plan::kNnieIllegal;
  return real_HI_MPI_SVP_NNIE_GetTskBufSize(u32MaxInputNum, u32MaxBboxNum, pstModel, au32TskBufSize, u32NetSegNum);
}

HI_S32 HI_MPI_SVP_NNIE_AddTskBuf(const SVP_MEM_INFO_S *pstTskBuf) {
  REAL(HI_MPI_SVP_NNIE_AddTskBuf);
  if (hit(fault_plan::S_ADD_TASK)) return fault_plan::kNnieIllegal;
  return real_HI_MPI_SVP_NNIE_AddTskBuf(pstTskBuf);
}

HI_S32 HI_MPI_SVP_NNIE_Forward(SVP_NNIE_HANDLE *phSvpNnieHandle, const SVP_SRC_BLOB_S astSrc[],
                               const SVP_NNIE_MODEL_S *pstModel, const SVP_DST_BLOB_S astDst[],
                               const SVP_NNIE_FORWARD_CTRL_S *pstForwardCtrl, HI_BOOL bInstant) {
  REAL(HI_MPI_SVP_NNIE_Forward);
  if (hit(fault_plan::S_FORWARD)) return fault_plan::kNnieIllegal;
  return real_HI_MPI_SVP_NNIE_Forward(phSvpNnieHandle, astSrc, pstModel, astDst, pstForwardCtrl, bInstant);
}

HI_S32 HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_E enNnieId, SVP_NNIE_HANDLE hSvpNnieHandle, HI_BOOL *pbFinish,
                             HI_BOOL bBlock) {
  REAL(HI_MPI_SVP_NNIE_Query);
  // As with the image engine's query, the fault is set up first and the forwarded call below
  // delivers it, so status and finish flag come from the simulator. Plain NNIE_QUERY is the last
  // branch, with an error code instead of a time-out.
  if (hit(fault_plan::S_NNIE_QUERY)) {
    const fault_plan::kind k = fault_plan::armed_kind;
    if (k == fault_plan::NNIE_SYS_TIMEOUT)
      zelk_sim_nnie_sys_timeout(1);
    else if (k == fault_plan::NNIE_QUERY_TIMEOUT)
      zelk_sim_nnie_query_timeout(1);
    else
      zelk_sim_nnie_fail_query(1, fault_plan::kNnieIllegal);
  }
  return real_HI_MPI_SVP_NNIE_Query(enNnieId, hSvpNnieHandle, pbFinish, bBlock);
}

}  // extern "C"
#pragma GCC visibility pop
