/* Control of the simulated network engine (libnnie.so): injected faults and
 * counters for tests. */
#ifndef ZELK_SIM_NNIE_H
#define ZELK_SIM_NNIE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t loads;            /* networks loaded */
  uint32_t load_failures;    /* HI_MPI_SVP_NNIE_LoadModel refusals */
  uint32_t unloads;
  uint32_t models_live;      /* networks loaded and not unloaded */
  uint32_t forwards;         /* inferences accepted */
  uint32_t forward_failures; /* HI_MPI_SVP_NNIE_Forward refusals */
  uint32_t images;           /* images run by accepted inferences */
  uint32_t queries;          /* HI_MPI_SVP_NNIE_Query calls */
  uint32_t sys_timeouts;     /* system time-outs reported */
  uint32_t query_timeouts;   /* query time-outs reported */
  uint32_t tsk_bufs_added;
  uint32_t tsk_bufs_removed;
  uint32_t tsk_bufs_live;    /* task buffers registered now */
  uint32_t last_num;         /* num of the last accepted inference */
  uint32_t task_failures;    /* inferences that ran and failed (model changed, memory freed) */
} zelk_sim_nnie_counters;

/* Forgets injected faults, drops queued inferences (waiting for running
 * ones), leaves deferred mode and zeroes the counters (live models and task
 * buffers stay, and their live counts are kept). */
void zelk_sim_nnie_reset(void);
/* The nth load from now (1 = the next) is refused with `code`. */
void zelk_sim_nnie_fail_load(uint32_t nth, int32_t code);
/* The nth forward from now (1 = the next) is refused with `code`. */
void zelk_sim_nnie_fail_forward(uint32_t nth, int32_t code);
/* The next k inferences are lost to the system time-out
 * (HI_ERR_SVP_NNIE_SYS_TIMEOUT): each of them never runs, its query reports
 * the time-out and it must be submitted again. Faults left over when a task
 * submitted earlier is queried lose that task (if it has not started). */
void zelk_sim_nnie_sys_timeout(uint32_t k);
/* The next k queries report the query time-out (HI_ERR_SVP_NNIE_QUERY_TIMEOUT):
 * the task still runs. Pending query time-outs are reported before pending
 * system time-outs. */
void zelk_sim_nnie_query_timeout(uint32_t k);
/* The nth query from now (1 = the next) fails with `code` (the task is lost). */
void zelk_sim_nnie_fail_query(uint32_t nth, int32_t code);
void zelk_sim_nnie_get_counters(zelk_sim_nnie_counters *out);
/* Worker threads of the engine: n, or 0 for the default (ZELK_SIM_WORKERS
 * from the environment, else the cores the process may run on). Applies to tasks started
 * after the call. With one worker every task runs in submission order; with
 * more, tasks of one submitting thread still run in its order. A task's
 * quantised convolutions split across as many threads. */
void zelk_sim_nnie_set_workers(uint32_t n);
uint32_t zelk_sim_nnie_workers(void);
/* Deferred mode, for tests: a queued inference starts only once a query asked
 * for it or for a later one. Off after zelk_sim_nnie_reset. */
void zelk_sim_nnie_set_deferred(int on);
/* With `on` every layer runs its reference arithmetic instead of its fast
 * form (the same bits, slower); off runs the fast forms. The default is off,
 * or on when the environment has ZELK_SIM_REFERENCE=1 at load. Not changed
 * by zelk_sim_nnie_reset. */
void zelk_sim_nnie_set_reference(int on);
int zelk_sim_nnie_reference(void);

#ifdef __cplusplus
}
#endif

#endif
