// The exported C interface of the face-mask library: argument checks, then
// the singleton's handle manager. No exception leaves these functions.
#include <stdio.h>
#include <string.h>

#include "face_mask/globalObj.h"
#include "hisi/zelk_log.h"
#include "zelk_face_mask.h"

using ZELK_NS::globalObj;

namespace {

const char kModule[] = "faceMaskApi";

// Trace line numbers that are fixed: the log prints these numbers, not the
// line a call sits on, because callers and tests match them. Calls that
// print __LINE__ report their own source line.
constexpr int k_line_init_twice = 35;
constexpr int k_line_init_failed = 43;
constexpr int k_line_uninit_not_init = 55;
constexpr int k_line_get_version_null = 69;
constexpr int k_line_start_not_init = 84;
constexpr int k_line_start_null = 89;
constexpr int k_line_start_failed = 98;
constexpr int k_line_stop_not_init = 110;
constexpr int k_line_stop_handle = 116;
constexpr int k_line_predict_not_init = 135;
constexpr int k_line_predict_handle = 142;
constexpr int k_line_predict_picture = 148;
constexpr int k_line_predict_faces = 153;
constexpr int k_line_predict_failed = 160;

globalObj &lib() { return globalObj::instance(); }

// Handles are compared unsigned: a negative handle fails like one above 63.
bool bad_handle(int handle) { return static_cast<unsigned>(handle) >= FM_MAX_HANDLES; }

}  // namespace

extern "C" {

int ZELK_FaceMask_Init(const char *model_dir) {
  globalObj &g = lib();
  if (g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_init_twice);
    return 3;
  }
  const int ret = g.Initialize(model_dir);
  if (ret != 0) ZELK_TRACE(kModule, __func__, k_line_init_failed);
  return ret;
}

int ZELK_FaceMask_UnInit(void) {
  globalObj &g = lib();
  if (!g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_uninit_not_init);
    return 2;
  }
  g.Uninitialize();
  return 0;
}

int ZELK_FaceMask_GetVersion(fm_version *ver) {
  if (ver == nullptr) {
    ZELK_TRACE(kModule, __func__, k_line_get_version_null);
    return 8;
  }
  memset(ver, 0, sizeof(*ver));
  snprintf(ver->tag, sizeof(ver->tag), "%s", "zelk");
  snprintf(ver->version, sizeof(ver->version), "v1.%d.%d", 1, 1);
  return 0;
}

int ZELK_FaceMask_Start(int *handle) {
  globalObj &g = lib();
  if (!g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_start_not_init);
    return 2;
  }
  if (handle == nullptr) {
    ZELK_TRACE(kModule, __func__, k_line_start_null);
    return 8;
  }
  int h = -1;
  const int ret = g.manager.Start(&h);
  if (ret != 0 || h == -1) {
    ZELK_TRACE(kModule, __func__, k_line_start_failed);
    return ret;
  }
  *handle = h;
  return 0;
}

int ZELK_FaceMask_Stop(int handle) {
  globalObj &g = lib();
  if (!g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_stop_not_init);
    return 2;
  }
  if (bad_handle(handle)) {
    ZELK_TRACE(kModule, __func__, k_line_stop_handle);
    return 9;
  }
  return g.manager.Stop(handle);
}

int ZELK_FaceMask_Predict(int handle, const hisi_image *picture, const mask_face *faces, int face_count, int *results,
                          int result_capacity) {
  globalObj &g = lib();
  if (!g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_predict_not_init);
    return 2;
  }
  if (bad_handle(handle)) {
    ZELK_TRACE(kModule, __func__, k_line_predict_handle);
    return 9;
  }
  // A negative side is refused like a zero one: it would reach the crop
  // geometry and the buffer sizes. A stride shorter than a row (width bytes,
  // 3 x width for packed colour) would let the crop read past the picture. (D-074, D-182)
  if (picture == nullptr || picture->virt[0] == nullptr || picture->width <= 0 || picture->height <= 0 ||
      picture->stride[0] < static_cast<uint64_t>(picture->width) *
                               (picture->type == IMG_RGB888 || picture->type == IMG_BGR888 ? 3u : 1u)) {
    ZELK_TRACE(kModule, __func__, k_line_predict_picture);
    return 8;
  }
  if (faces == nullptr || face_count <= 0 || results == nullptr || result_capacity < face_count) {
    ZELK_TRACE(kModule, __func__, k_line_predict_faces);
    return 8;
  }
  const int ret = g.manager.Detect(handle, *picture, faces, face_count, results);
  if (ret != 0) ZELK_TRACE(kModule, __func__, k_line_predict_failed);
  return ret;
}

}  // extern "C"
