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
} zelk_sim_nnie_counters;

/* Forgets injected faults and zeroes the counters (live models and task
 * buffers stay, and their live counts are kept). */
void zelk_sim_nnie_reset(void);
/* The nth load from now (1 = the next) is refused with `code`. */
void zelk_sim_nnie_fail_load(uint32_t nth, int32_t code);
/* The nth forward from now (1 = the next) is refused with `code`. */
void zelk_sim_nnie_fail_forward(uint32_t nth, int32_t code);
/* The next k queries report the system time-out (HI_ERR_SVP_NNIE_SYS_TIMEOUT):
 * the queried task is lost and must be submitted again. */
void zelk_sim_nnie_sys_timeout(uint32_t k);
/* The next k queries report the query time-out (HI_ERR_SVP_NNIE_QUERY_TIMEOUT):
 * the task still runs. Pending query time-outs are reported before pending
 * system time-outs. */
void zelk_sim_nnie_query_timeout(uint32_t k);
/* The nth query from now (1 = the next) fails with `code` (the task is lost). */
void zelk_sim_nnie_fail_query(uint32_t nth, int32_t code);
void zelk_sim_nnie_get_counters(zelk_sim_nnie_counters *out);

#ifdef __cplusplus
}
#endif

#endif
