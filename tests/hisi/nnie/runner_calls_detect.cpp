// The runner's calls of the detection library, on model slot 0.
#include "runner_test.h"

namespace nnie_test {

int load(FILE *file, uint32_t length) { return hisi_nnie::init(0, file, length); }
int unload() { return hisi_nnie::destroy(0); }
const SVP_NNIE_MODEL_S *model() { return hisi_nnie::get_model(0); }
int start(nnie_param *p, uint32_t batch) { return hisi_nnie::start(p, 0, SVP_NNIE_ID_0, batch); }
int forward(nnie_param *p) { return hisi_nnie::forward(p, 0, true); }
SVP_SRC_BLOB_S *src_blobs(nnie_param *p, uint32_t *count) { return hisi_nnie::get_src_blob(p, 0, count); }
SVP_DST_BLOB_S *dst_blobs(nnie_param *p, uint32_t *count) { return hisi_nnie::get_dst_blob(p, 0, count); }
uint32_t tmp_bytes(const nnie_param &p) { return p.tmp_buf.u32Size; }

}  // namespace nnie_test
