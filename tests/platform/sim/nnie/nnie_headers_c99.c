/* The network engine's declarations and the simulator's control interface
 * compile as C99; the record layouts are pinned by the header's own static
 * assertions. */
#include "hi_mpi_nnie.h"
#include "zelk_sim_nnie.h"

int zelk_nnie_headers_c99(void) {
  SVP_NNIE_FORWARD_CTRL_S ctrl = {0};
  zelk_sim_nnie_counters c = {0};
  return (int)ctrl.enNnieId + (int)c.loads + (int)sizeof(SVP_NNIE_MODEL_S);
}
