// Counting and failing the platform calls the analysis libraries make.
//
// The test executable defines the platform functions itself; each counts
// its call (only inside a counting scope, so the test's own frames and
// flushes are not counted) and forwards to the simulator's function. When
// the armed kind's n-th call comes, that call fails instead: with an error
// code, or - for the engines' queries - through the simulator's own fault
// injection for exactly that call, so the engine behaves as it does for
// such a fault (a system time-out loses the task, for example).
#ifndef ZELK_TESTS_FAULT_PLAN_H
#define ZELK_TESTS_FAULT_PLAN_H

#include <stdint.h>

namespace fault_plan {

enum kind {
  MMZ_ALLOC,          // HI_MPI_SYS_MmzAlloc and HI_MPI_SYS_MmzAlloc_Cached: no memory
  MMZ_FLUSH,          // HI_MPI_SYS_MmzFlushCache: refused
  IVE_SUBMIT,         // every image-engine submission: refused
  IVE_QUERY,          // HI_MPI_IVE_Query: fails
  IVE_SYS_TIMEOUT,    // HI_MPI_IVE_Query: the engine lost the task
  IVE_QUERY_TIMEOUT,  // HI_MPI_IVE_Query: timed out, the task still runs
  NNIE_LOAD,          // HI_MPI_SVP_NNIE_LoadModel: refused
  NNIE_TASK_SIZE,     // HI_MPI_SVP_NNIE_GetTskBufSize: refused
  NNIE_ADD_TASK_BUF,  // HI_MPI_SVP_NNIE_AddTskBuf: refused
  NNIE_FORWARD,       // HI_MPI_SVP_NNIE_Forward: refused
  NNIE_QUERY,         // HI_MPI_SVP_NNIE_Query: fails (the task is dropped)
  NNIE_SYS_TIMEOUT,   // HI_MPI_SVP_NNIE_Query: the engine lost the task
  NNIE_QUERY_TIMEOUT, // HI_MPI_SVP_NNIE_Query: timed out
  KIND_COUNT
};

const char *name(kind k);

// Fails the n-th counted call of kind `k` from now (n >= 1).
void arm(kind k, uint32_t nth);
// Nothing fails; counts start again.
void disarm();
// Whether the armed call came (and failed).
bool fired();

// Calls made inside a counting scope are counted (and may fail).
struct scope {
  scope();
  ~scope();
};

}  // namespace fault_plan

#endif
