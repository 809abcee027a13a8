// The network runner's parts both libraries share: the engine waits, the
// rule for an inference given up at the time bound, and the blob stride
// (see hisi_nnie.h). Each library's model and memory handling is in
// hisi_nnie_detect.cpp or hisi_nnie_face_mask.cpp.
#include "hisi/hisi_nnie.h"

#include "hisi/hisi_engine_wait.h"
#include "hisi/hisi_nnie_internal.h"
#include "hisi/zelk_log.h"

namespace ZELK_NS {

using nnie_internal::element_size;
using nnie_internal::kModule;
using nnie_internal::round_up;

// A type 0 blob 100 wide has rows of 400 bytes, already a multiple of 16; type 1 has 100, rounded
// up to 112.
uint32_t hisi_nnie::blob_stride(uint32_t type, uint32_t width) { return round_up(width * element_size(type), 16); }

int hisi_nnie::wait_task(SVP_NNIE_ID_E nnie_id, SVP_NNIE_HANDLE handle, engine_wait &wait) {
  for (;;) {
    HI_BOOL finished = HI_FALSE;
    const HI_S32 ret = HI_MPI_SVP_NNIE_Query(nnie_id, handle, &finished, HI_TRUE);
    if (ret == HI_SUCCESS || finished == HI_TRUE) return 0;
    if (ret == HI_ERR_SVP_NNIE_SYS_TIMEOUT) return -1;
    if (ret == HI_ERR_SVP_NNIE_QUERY_TIMEOUT) {
      // The task still runs: sleep a growing interval and ask again, within
      // the time bound.
      if (!wait.pause_before_next_query()) {
        ZELK_ERR(kModule, "query_nnie_finish", __LINE__, "HI_MPI_SVP_NNIE_Query failed, ret = %#x\n",
                 static_cast<unsigned>(ret));
        return -2;
      }
      continue;
    }
    ZELK_ERR(kModule, "query_nnie_finish", __LINE__, "HI_MPI_SVP_NNIE_Query failed, ret = %#x\n",
             static_cast<unsigned>(ret));
    return 1;
  }
}

int hisi_nnie::query_nnie_finish(SVP_NNIE_ID_E nnie_id, SVP_NNIE_HANDLE handle) {
  engine_wait wait;
  const int r = wait_task(nnie_id, handle, wait);
  // Nothing here can submit the task again, so a lost task (-1) and exhausted query time-outs (-2)
  // both become ENGINE_TIMEOUT, while 0 and 1 pass through.
  return r < 0 ? ENGINE_TIMEOUT : r;
}

int hisi_nnie::run_inference(nnie_param *param, const SVP_NNIE_MODEL_S *model, bool instant) {
  const SVP_NNIE_FORWARD_CTRL_S &ctrl = param->forward_ctrl;
  engine_wait wait;
  for (;;) {
    SVP_NNIE_HANDLE handle = 0;
    const HI_S32 ret = HI_MPI_SVP_NNIE_Forward(&handle, param->src_blob, model, param->dst_blob, &ctrl,
                                               instant ? HI_TRUE : HI_FALSE);
    if (ret != HI_SUCCESS) {
      ZELK_ERR(kModule, "forward", __LINE__, "HI_MPI_SVP_NNIE_Forward failed, ret = %#x\n",
               static_cast<unsigned>(ret));
      return 21;
    }
    const int r = wait_task(ctrl.enNnieId, handle, wait);
    if (r == 0) return 0;
    // Still running at the bound: the engine goes on working on this
    // record's memory, which no new task gets before a query has seen it end.
    if (r == -2) param->abandoned = handle;
    if (r == -1) {
      // The engine lost the task: submit the same inference again, within the budget.
      if (wait.may_resubmit()) continue;
      ZELK_ERR(kModule, "query_nnie_finish", __LINE__, "HI_MPI_SVP_NNIE_Query failed, ret = %#x\n",
               static_cast<unsigned>(HI_ERR_SVP_NNIE_SYS_TIMEOUT));
    }
    ZELK_TRACE(kModule, "forward", __LINE__);
    return r < 0 ? ENGINE_TIMEOUT : 1;
  }
}

void hisi_nnie::release_abandoned(nnie_param *param) {
  if (param->abandoned == 0) return;
  // One more bounded wait before the memory goes back: a task that ends
  // meanwhile no longer writes into it. Past the bound the record is
  // stopped anyway (the caller asked for it); the engine is told to forget
  // the task buffer just after.
  if (settle_abandoned(param, "stop") == ENGINE_TIMEOUT)
    ZELK_WARN(kModule, "stop", __LINE__, "inference %d still runs on the engine, its memory is freed!\n",
              static_cast<int>(param->abandoned));
  param->abandoned = 0;
}

int hisi_nnie::settle_abandoned(nnie_param *param, const char *func) {
  if (param->abandoned == 0) return 0;
  engine_wait wait;
  const int r = wait_task(param->forward_ctrl.enNnieId, param->abandoned, wait);
  if (r == -2) {
    ZELK_ERR(kModule, func, __LINE__, "Error,inference %d given up earlier still runs on the engine!\n",
             static_cast<int>(param->abandoned));
    return ENGINE_TIMEOUT;
  }
  // Finished, lost to a system time-out, or a query the engine refused (it
  // no longer holds the task; logged): the engine no longer works on the
  // memory.
  param->abandoned = 0;
  return 0;
}

}  // namespace ZELK_NS
