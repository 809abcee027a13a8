/* The image engine's declarations and the simulator's control interface
 * compile as C99; the record layouts are pinned by the headers' own static
 * assertions. */
#include "hi_mpi_ive.h"
#include "zelk_sim_ive.h"

_Static_assert(sizeof(IVE_CCBLOB_S) == 3052, "result block of the labelling");

int zelk_ive_headers_c99(void) {
  IVE_DMA_CTRL_S ctrl = {0};
  return (int)ctrl.enMode + (int)ZELK_SIM_IVE_OP_COUNT;
}
