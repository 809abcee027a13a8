// What the three source files of the network runner share: the module name
// of their log lines and the blob arithmetic. Private to hisi_nnie*.cpp.
#ifndef HISI_NNIE_INTERNAL_H
#define HISI_NNIE_INTERNAL_H

#include <stdint.h>

#include "hi_mpi_nnie.h"
#include "hisi/build_setting.h"

namespace ZELK_NS {
namespace nnie_internal {

// Every file of the runner logs as the one module.
constexpr const char *kModule = "hisi/hisi_nnie";

inline uint32_t round_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

inline uint32_t element_size(uint32_t type) { return type == 0 || type == 4 || type == 5 ? 4u : 1u; }

// Bytes of a blob's images actually in use: num x channels x height rows.
inline uint64_t used_bytes(const SVP_BLOB_S &b) {
  return static_cast<uint64_t>(b.u32Num) * b.u32Chn * b.u32Height * b.u32Stride;
}

}  // namespace nnie_internal
}  // namespace ZELK_NS

#endif
