// The runner's calls of the face-mask library (one model).
#include "runner_test.h"

namespace nnie_test {

int load(FILE *file, uint32_t length) { return hisi_nnie::load_model(file, length); }
int unload() { return hisi_nnie::destroy(); }
const SVP_NNIE_MODEL_S *model() { return hisi_nnie::get_model(); }
int start(nnie_param *p, uint32_t batch) { return hisi_nnie::start(p, SVP_NNIE_ID_0, batch); }
int forward(nnie_param *p) { return hisi_nnie::forward(p); }
SVP_SRC_BLOB_S *src_blobs(nnie_param *p, uint32_t *count) { return hisi_nnie::get_src_blob(p, count); }
SVP_DST_BLOB_S *dst_blobs(nnie_param *p, uint32_t *count) { return hisi_nnie::get_dst_blob(p, count); }
uint32_t tmp_bytes(const nnie_param &p) { return p.tmp_mem.size(); }

}  // namespace nnie_test
