#include "face_mask/FaceMask.h"

#include "hisi/zelk_log.h"

namespace ZELK_NS {

namespace {
const char kModule[] = "FaceMask";

// Trace line numbers that are fixed: the log prints these numbers, not the
// line a call sits on, because callers and tests match them. Calls that
// print __LINE__ report their own source line.
constexpr int k_line_init_failed = 47;
constexpr int k_line_start_failed = 69;
constexpr int k_line_detect_failed = 91;
}

FaceMask::~FaceMask() {
  if (started_) stop();
}

int FaceMask::init(const char *model_dir) {
  const int ret = predict_nnie::init(model_dir);
  if (ret != 0) ZELK_TRACE(kModule, "init", k_line_init_failed);
  return ret;
}

void FaceMask::uninit() { predict_nnie::unload(); }

int FaceMask::start() {
  const int ret = predict_nnie::predict_start(&param, &preprocess);
  if (ret != 0) {
    ZELK_TRACE(kModule, "start", k_line_start_failed);
    return ret;
  }
  started_ = true;
  return 0;
}

int FaceMask::stop() {
  predict_nnie::predict_stop(&param, &preprocess);
  // Cleared so that destruction after an explicit stop does not release again.
  started_ = false;
  return 0;
}

int FaceMask::detect(const hisi_image &picture, const mask_face *faces, int face_count, int *results) {
  const int ret = predict_nnie::detect(&param, &preprocess, picture, faces, face_count, results);
  if (ret != 0) ZELK_TRACE(kModule, "detect", k_line_detect_failed);
  return ret;
}

}  // namespace ZELK_NS
