#include "face_mask/globalObj.h"

#include "face_mask/detect/preprocess.h"
#include "fp_detect/detect/bilinear_resizer.h"
#include "hisi/zelk_log.h"

namespace ZELK_NS {

namespace {
const char kModule[] = "globalObj";

// Trace line numbers that are fixed: the log prints these numbers, not the
// line a call sits on, because callers and tests match them. Calls that
// print __LINE__ report their own source line.
constexpr int k_line_initialize_model = 34;
}

globalObj &globalObj::instance() {
  static globalObj the_object;
  return the_object;
}

globalObj::~globalObj() {
  if (initialised) Uninitialize();
}

int globalObj::Initialize(const char *model_dir) {
  manager.Init();
  build_luma_tables();
  fill_saturation_tables();
  const int ret = FaceMask::init(model_dir);
  if (ret != 0) {
    ZELK_TRACE(kModule, "Initialize", k_line_initialize_model);
    manager.Uninit();
    FaceMask::uninit();
    return ret;
  }
  initialised = true;
  return 0;
}

void globalObj::Uninitialize() {
  manager.Uninit();
  FaceMask::uninit();
  initialised = false;
}

}  // namespace ZELK_NS
