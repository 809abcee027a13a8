/* Control interface of the simulated image engine (libive.so).
 *
 * Tests inject submission failures and query time-outs and read per-operation
 * counters, which tell the engine path of a wrapper from its CPU path. */
#ifndef ZELK_SIM_IVE_H
#define ZELK_SIM_IVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  ZELK_SIM_IVE_DMA = 0,
  ZELK_SIM_IVE_CSC,
  ZELK_SIM_IVE_INTEG,
  ZELK_SIM_IVE_DILATE,
  ZELK_SIM_IVE_ERODE,
  ZELK_SIM_IVE_FILTER,
  ZELK_SIM_IVE_CCL,
  ZELK_SIM_IVE_RESIZE,
  ZELK_SIM_IVE_OP_COUNT,
  ZELK_SIM_IVE_ANY = ZELK_SIM_IVE_OP_COUNT /* fault injection: whatever operation comes */
} zelk_sim_ive_op;

typedef struct {
  uint32_t submitted[ZELK_SIM_IVE_OP_COUNT]; /* tasks accepted, per operation */
  uint32_t refused[ZELK_SIM_IVE_OP_COUNT];   /* submissions answered with an error code (injected ones too) */
  uint32_t executed[ZELK_SIM_IVE_OP_COUNT];  /* tasks the engine ran to completion */
  uint32_t queries;                          /* HI_MPI_IVE_Query calls */
  uint32_t sys_timeouts;                     /* queries answered with the system time-out */
  uint32_t query_timeouts;                   /* queries answered with the query time-out */
  uint32_t pending;                          /* tasks queued and not yet run */
  uint32_t dma_mode[4];                      /* DMA tasks accepted, per mode (direct, interval, 3-byte, 8-byte fill) */
  uint32_t csc_mode[8];                      /* colour conversions accepted, per mode */
  int32_t last_error;                        /* the most recent error code returned, 0 if none */
} zelk_sim_ive_counters;

/* Forgets injected faults, zeroes the counters, drops queued tasks (waiting
 * for running ones), leaves deferred mode and numbers handles from 1 again. */
void zelk_sim_ive_reset(void);
/* The nth submission of `op` from now (1 = the next; ZELK_SIM_IVE_ANY counts
 * every operation) is refused with `code`. */
void zelk_sim_ive_fail_submit(zelk_sim_ive_op op, uint32_t nth, int32_t code);
/* The next `k` queries answer `code` (0xA01D8041: the task still runs and
 * stays queued). For 0xA01D8040 (system time-out) each of the k faults loses
 * one task: the next task submitted never runs and its query reports the
 * time-out; a task queried while faults remain and not yet started is lost
 * too. */
void zelk_sim_ive_fail_query(uint32_t k, int32_t code);
void zelk_sim_ive_get_counters(zelk_sim_ive_counters *out);
/* Worker threads of the engine: n, or 0 for the default (ZELK_SIM_WORKERS
 * from the environment, else the cores the process may run on). Applies to tasks started
 * after the call. With one worker every task runs in submission order; with
 * more, tasks of one submitting thread still run in its order. */
void zelk_sim_ive_set_workers(uint32_t n);
uint32_t zelk_sim_ive_workers(void);
/* Deferred mode, for tests: a queued task starts only once a query asked for
 * it or for a later task (or an instant task was submitted after it), so the
 * state before a task ran can be observed. Off after zelk_sim_ive_reset. */
void zelk_sim_ive_set_deferred(int on);

#ifdef __cplusplus
}
#endif

#endif
