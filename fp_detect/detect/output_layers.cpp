/*
 * Wraps the engine's blob records in the detectors' own view types, finds a network's output
 * layers by name and tests whether its input suits the resizer. The views copy no pixel or cell
 * data: they hold the engine's addresses, so they are usable only as long as that memory is.
 */
#include "fp_detect/detect/output_layers.h"

#include <string.h>

#include "fp_detect/detect/bilinear_resizer.h"

namespace ZELK_NS {

blob_view blob_view_of(const SVP_BLOB_S &b) {
  blob_view v;
  v.virt = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(b.u64VirAddr));
  v.width = static_cast<int32_t>(b.u32Width);
  v.height = static_cast<int32_t>(b.u32Height);
  v.stride = static_cast<int32_t>(b.u32Stride);
  v.chn = static_cast<int32_t>(b.u32Chn);
  // The byte step from one plane to the next, row padding included, because the stride and not the
  // width is multiplied.
  v.plane_size = static_cast<int32_t>(b.u32Stride * b.u32Height);
  return v;
}

blob_info blob_info_of(const SVP_BLOB_S &b) {
  blob_info info;
  info.virt = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(b.u64VirAddr));
  info.width = static_cast<int32_t>(b.u32Width);
  info.height = static_cast<int32_t>(b.u32Height);
  info.chn = static_cast<int32_t>(b.u32Chn);
  info.stride = static_cast<int32_t>(b.u32Stride);
  info.plane_size = static_cast<int32_t>(b.u32Stride * b.u32Height);
  info.total_size = static_cast<int32_t>(b.u32Stride * b.u32Height * b.u32Chn);
  return info;
}

int find_output_layers(nnie_param *param, uint32_t slot, const char *const names[], int count, blob_view views[],
                       const SVP_BLOB_S *blobs[]) {
  const SVP_NNIE_MODEL_S *model = hisi_nnie::get_model(slot);
  uint32_t outputs = 0;
  const SVP_DST_BLOB_S *dst = hisi_nnie::get_dst_blob(param, slot, &outputs);
  // The cap keeps the name search within NNIE_MAX_BLOBS entries whatever count the engine reports.
  if (outputs > NNIE_MAX_BLOBS) outputs = NNIE_MAX_BLOBS;
  for (int n = 0; n < count; ++n) {
    uint32_t i = 0;
    while (i < outputs && strncmp(model->astSeg[0].astDstNode[i].szName, names[n], SVP_NNIE_NODE_NAME_LEN) != 0) ++i;
    // Views 0 to n - 1 are filled at this point and the rest are untouched, so after a miss a
    // caller may read only those before the returned index.
    if (i == outputs) return n;
    views[n] = blob_view_of(dst[i]);
    if (blobs != nullptr) blobs[n] = &dst[i];
  }
  return -1;
}

bool input_fits_resizer(nnie_param *param, uint32_t slot, const blob_info &in) {
  uint32_t count = 0;
  const SVP_SRC_BLOB_S *src = hisi_nnie::get_src_blob(param, slot, &count);
  // The count is tested first, so src[0] is read only when there is an input.
  return count >= 1 && src[0].enType == SVP_BLOB_TYPE_U8 && in.chn >= 3 && in.width >= 1 && in.height >= 1 &&
         in.width <= RESIZER_ROW_INTS / 3 && in.width + in.height <= RESIZER_MAX_DIM_SUM;
}

}  // namespace ZELK_NS
