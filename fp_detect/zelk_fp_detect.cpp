// The exported C interface of the detection library: argument checks, then
// the singleton's channel manager. No exception leaves these functions.
#include "zelk_fp_detect.h"

#include <stdio.h>
#include <string.h>

#include "fp_detect/global_object.h"
#include "fp_detect/ivs_ch.h"
#include "hisi/zelk_log.h"

using ZELK_NS::global_object;

namespace {

const char kModule[] = "zelk_fp_detect";

// Trace line numbers that are fixed: the log prints these numbers, not the
// line a call sits on, because callers and tests match them. Calls that
// print __LINE__ report their own source line.
constexpr int k_line_init_twice = 34;
constexpr int k_line_init_failed = 42;
constexpr int k_line_uninit_not_init = 54;
constexpr int k_line_get_version_null = 68;
constexpr int k_line_start_not_init = 83;
constexpr int k_line_start_null = 88;
constexpr int k_line_start_failed = 97;
constexpr int k_line_stop_not_init = 109;
constexpr int k_line_stop_channel = 115;
constexpr int k_line_stop_failed = 122;
constexpr int k_line_set_frame_not_init = 134;
constexpr int k_line_set_frame_channel = 141;
constexpr int k_line_set_frame_bad_frame = 147;
constexpr int k_line_set_frame_failed = 154;
constexpr int k_line_set_object_detect_not_init = 165;
constexpr int k_line_set_object_detect_channel = 171;
constexpr int k_line_set_object_detect_area = 177;
constexpr int k_line_set_object_detect_rule = 186;
constexpr int k_line_set_object_detect_failed = 193;
constexpr int k_line_get_result_list_not_init = 205;
constexpr int k_line_get_result_list_null = 210;
constexpr int k_line_get_result_list_channel = 216;
constexpr int k_line_get_result_list_failed = 222;
constexpr int k_line_release_result_list_not_init = 234;
constexpr int k_line_release_result_list_channel = 240;
constexpr int k_line_release_result_list_failed = 246;
constexpr int k_line_set_mask_not_init = 259;
constexpr int k_line_set_mask_channel = 265;
constexpr int k_line_set_mask_bad_mask = 271;
constexpr int k_line_set_mask_failed = 277;
constexpr int k_line_get_track_list_not_init = 288;
constexpr int k_line_get_track_list_channel = 294;
constexpr int k_line_get_track_list_null = 299;
constexpr int k_line_get_track_list_failed = 305;
constexpr int k_line_release_track_list_not_init = 316;
constexpr int k_line_release_track_list_channel = 322;
constexpr int k_line_release_track_list_failed = 328;
constexpr int k_line_get_track_info_not_init = 339;
constexpr int k_line_get_track_info_channel = 345;
constexpr int k_line_get_track_info_failed = 355;

global_object &lib() { return global_object::instance(); }

// Channel numbers are compared unsigned: a negative number fails like one
// above 63.
bool bad_channel(int channel) { return static_cast<unsigned>(channel) >= FP_MAX_CHANNELS; }

// The planes a frame of its type is read through, each with a stride of at
// least its row: gray one byte per pixel, packed colour three; YVU 4:2:0
// (and every other type, read the same way) a luma plane and the V,U plane,
// whose row holds width bytes. The V,U plane needs the address its reader
// uses: the CPU address when the CPU sub-samples it, else the physical one
// (a chip-memory frame need not be mapped for the CPU). Width and height
// are positive here. (D-161)
bool usable_frame(const hisi_image &frame) {
  const uint64_t w = static_cast<uint64_t>(frame.width);
  if (frame.type == IMG_GRAY) return frame.stride[0] >= w;
  if (frame.type == IMG_RGB888 || frame.type == IMG_BGR888) return frame.stride[0] >= 3 * w;
  if (frame.stride[0] < w || frame.stride[1] < w) return false;
  if (frame.virt[1] != nullptr) return true;
  return frame.phys[1] != 0 && !ZELK_NS::ivs_ch::cpu_reads_chroma(frame);
}

}  // namespace

extern "C" {

int zelk_fp_detect_init(const char *model_dir) {
  global_object &g = lib();
  if (g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_init_twice);
    return FP_ERR_EXIST;
  }
  int ret = g.Initialize(model_dir);
  if (ret != 0) ZELK_TRACE(kModule, __func__, k_line_init_failed);
  return ret;
}

int zelk_fp_detect_uninit(void) {
  global_object &g = lib();
  if (!g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_uninit_not_init);
    return FP_ERR_NOT_INIT;
  }
  g.Uninitialize();
  return FP_OK;
}

int zelk_fp_detect_get_version(fp_version *ver) {
  if (ver == nullptr) {
    ZELK_TRACE(kModule, __func__, k_line_get_version_null);
    return FP_ERR_PARAM;
  }
  memset(ver, 0, sizeof(*ver));
  snprintf(ver->tag, sizeof(ver->tag), "%s", "zelk");
  snprintf(ver->version, sizeof(ver->version), "v1.%d.%d", 0, 0);
  return FP_OK;
}

int zelk_fp_detect_start(int *channel) {
  global_object &g = lib();
  if (!g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_start_not_init);
    return FP_ERR_NOT_INIT;
  }
  if (channel == nullptr) {
    ZELK_TRACE(kModule, __func__, k_line_start_null);
    return FP_ERR_PARAM;
  }
  int h = -1;
  int ret = g.manager.Start(&h);
  if (ret != 0) {
    ZELK_TRACE(kModule, __func__, k_line_start_failed);
    return ret;
  }
  *channel = h;
  return FP_OK;
}

int zelk_fp_detect_stop(int channel) {
  global_object &g = lib();
  if (!g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_stop_not_init);
    return FP_ERR_NOT_INIT;
  }
  if (bad_channel(channel)) {
    ZELK_TRACE(kModule, __func__, k_line_stop_channel);
    return FP_ERR_CHANNEL;
  }
  int ret = g.manager.Stop(channel);
  if (ret != 0) ZELK_TRACE(kModule, __func__, k_line_stop_failed);
  return ret;
}

int zelk_fp_detect_set_frame(int channel, hisi_image frame) {
  global_object &g = lib();
  if (!g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_set_frame_not_init);
    return FP_ERR_NOT_INIT;
  }
  if (bad_channel(channel)) {
    ZELK_TRACE(kModule, __func__, k_line_set_frame_channel);
    return FP_ERR_CHANNEL;
  }
  // A negative side is refused like a zero one: it would reach the buffer
  // sizes of the frame preparation as a huge unsigned value. A plane the
  // type needs without an address, or a stride shorter than its row, would
  // be read out of bounds: the same check refuses them. (D-059)
  if (frame.virt[0] == nullptr || frame.width <= 0 || frame.height <= 0 || !usable_frame(frame)) {
    ZELK_TRACE(kModule, __func__, k_line_set_frame_bad_frame);
    return FP_ERR_PARAM;
  }
  int ret = g.manager.PersonDetectYuv420(channel, frame);
  if (ret != 0) ZELK_TRACE(kModule, __func__, k_line_set_frame_failed);
  return ret;
}

int zelk_fp_detect_set_object_detect(int channel, int area, const fp_rule *rule) {
  global_object &g = lib();
  if (!g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_set_object_detect_not_init);
    return FP_ERR_NOT_INIT;
  }
  if (bad_channel(channel)) {
    ZELK_TRACE(kModule, __func__, k_line_set_object_detect_channel);
    return FP_ERR_CHANNEL;
  }
  if (static_cast<unsigned>(area) >= FP_MAX_AREAS) {
    ZELK_TRACE(kModule, __func__, k_line_set_object_detect_area);
    return FP_ERR_PARAM;
  }
  if (rule != nullptr && (static_cast<uint32_t>(rule->point_count) - 3u > FP_MAX_POINTS - 3u ||
                          static_cast<uint32_t>(rule->sensitivity) > 4u)) {
    ZELK_TRACE(kModule, __func__, k_line_set_object_detect_rule);
    return FP_ERR_PARAM;
  }
  int ret = g.manager.set_object_detect(channel, area, rule);
  if (ret != 0) ZELK_TRACE(kModule, __func__, k_line_set_object_detect_failed);
  return ret;
}

int zelk_fp_detect_get_result_list(int channel, fp_result **list, int *count) {
  global_object &g = lib();
  if (!g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_get_result_list_not_init);
    return FP_ERR_NOT_INIT;
  }
  if (list == nullptr) {
    ZELK_TRACE(kModule, __func__, k_line_get_result_list_null);
    return FP_ERR_PARAM;
  }
  if (bad_channel(channel)) {
    ZELK_TRACE(kModule, __func__, k_line_get_result_list_channel);
    return FP_ERR_CHANNEL;
  }
  int ret = g.manager.get_result_list(channel, list, count);
  if (ret != 0) ZELK_TRACE(kModule, __func__, k_line_get_result_list_failed);
  return ret;
}

int zelk_fp_detect_release_result_list(int channel, fp_result *list) {
  global_object &g = lib();
  if (!g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_release_result_list_not_init);
    return FP_ERR_NOT_INIT;
  }
  if (bad_channel(channel)) {
    ZELK_TRACE(kModule, __func__, k_line_release_result_list_channel);
    return FP_ERR_CHANNEL;
  }
  int ret = g.manager.release_result_list(channel, list);
  if (ret != 0) ZELK_TRACE(kModule, __func__, k_line_release_result_list_failed);
  return ret;
}

int zelk_fp_detect_set_mask(int channel, int index, const fp_mask *mask) {
  global_object &g = lib();
  if (!g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_set_mask_not_init);
    return FP_ERR_NOT_INIT;
  }
  if (bad_channel(channel)) {
    ZELK_TRACE(kModule, __func__, k_line_set_mask_channel);
    return FP_ERR_CHANNEL;
  }
  if (static_cast<unsigned>(index) >= FP_MAX_MASKS ||
      (mask != nullptr && mask->point_count != 3u && mask->point_count != 4u)) {
    ZELK_TRACE(kModule, __func__, k_line_set_mask_bad_mask);
    return FP_ERR_PARAM;
  }
  int ret = g.manager.set_mask(channel, index, mask);
  if (ret != 0) ZELK_TRACE(kModule, __func__, k_line_set_mask_failed);
  return ret;
}

int zelk_fp_detect_get_track_list(int channel, fp_track **list, int *count) {
  global_object &g = lib();
  if (!g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_get_track_list_not_init);
    return FP_ERR_NOT_INIT;
  }
  if (bad_channel(channel)) {
    ZELK_TRACE(kModule, __func__, k_line_get_track_list_channel);
    return FP_ERR_CHANNEL;
  }
  if (list == nullptr) {
    ZELK_TRACE(kModule, __func__, k_line_get_track_list_null);
    return FP_ERR_PARAM;
  }
  int ret = g.manager.get_track_list(channel, list, count);
  if (ret != 0) ZELK_TRACE(kModule, __func__, k_line_get_track_list_failed);
  return ret;
}

int zelk_fp_detect_release_track_list(int channel, fp_track *list) {
  global_object &g = lib();
  if (!g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_release_track_list_not_init);
    return FP_ERR_NOT_INIT;
  }
  if (bad_channel(channel)) {
    ZELK_TRACE(kModule, __func__, k_line_release_track_list_channel);
    return FP_ERR_CHANNEL;
  }
  int ret = g.manager.release_track_list(channel, list);
  if (ret != 0) ZELK_TRACE(kModule, __func__, k_line_release_track_list_failed);
  return ret;
}

int zelk_fp_detect_get_track_info(int channel, int track_id, fp_track_info *info) {
  global_object &g = lib();
  if (!g.initialised) {
    ZELK_TRACE(kModule, __func__, k_line_get_track_info_not_init);
    return FP_ERR_NOT_INIT;
  }
  if (bad_channel(channel)) {
    ZELK_TRACE(kModule, __func__, k_line_get_track_info_channel);
    return FP_ERR_CHANNEL;
  }
  if (info == nullptr || track_id < 0) return FP_ERR_PARAM;
  int ret = g.manager.get_track_info(channel, track_id, info);
  if (ret != 0) ZELK_TRACE(kModule, __func__, k_line_get_track_info_failed);
  return ret;
}

}  // extern "C"
