#include "fp_detect/ivs_ch_mngr.h"

namespace ZELK_NS {

namespace {

// Fixed trace line numbers of each channel operation: not in use, no
// channel object, the operation failed.
constexpr op_lines k_lines_person_detect_yuv420 = {137, 144, 150};
constexpr op_lines k_lines_set_object_detect = {177, 183, 189};
constexpr op_lines k_lines_get_result_list = {201, 207, 213};
constexpr op_lines k_lines_release_result_list = {225, 231, 237};
constexpr op_lines k_lines_set_mask = {248, 254, 260};
constexpr op_lines k_lines_get_track_list = {270, 276, 282};
constexpr op_lines k_lines_release_track_list = {292, 298, 304};
constexpr op_lines k_lines_get_track_info = {315, 321, 327};

}  // namespace

int ivs_ch_mngr::PersonDetectYuv420(int h, const hisi_image &frame) {
  return run(h, "PersonDetectYuv420", k_lines_person_detect_yuv420, FP_ERR_NOT_STARTED,
             [&frame](ivs_ch &ch) { return ch.detect(frame); });
}

int ivs_ch_mngr::set_object_detect(int h, int area, const fp_rule *rule) {
  return run(h, "set_object_detect", k_lines_set_object_detect, FP_ERR_FAIL,
             [area, rule](ivs_ch &ch) { return ch.do_rule(area, rule); });
}

int ivs_ch_mngr::get_result_list(int h, fp_result **list, int *count) {
  // An empty list is success; only other results print the failure line.
  return run(h, "get_result_list", k_lines_get_result_list, FP_ERR_FAIL, [list, count](ivs_ch &ch) {
    int ret = ch.get_result_list(list, count);
    return ret == ivs_ch::kEmptyList ? 0 : ret;
  });
}

int ivs_ch_mngr::release_result_list(int h, fp_result *list) {
  return run(h, "release_result_list", k_lines_release_result_list, FP_ERR_FAIL,
             [list](ivs_ch &ch) { return ch.release_result_list(list); });
}

int ivs_ch_mngr::set_mask(int h, int index, const fp_mask *mask) {
  return run(h, "set_mask", k_lines_set_mask, FP_ERR_FAIL,
             [index, mask](ivs_ch &ch) { return ch.set_mask(index, mask); });
}

int ivs_ch_mngr::get_track_list(int h, fp_track **list, int *count) {
  return run(h, "get_track_list", k_lines_get_track_list, FP_ERR_FAIL,
             [list, count](ivs_ch &ch) { return ch.get_track_list(list, count); });
}

int ivs_ch_mngr::release_track_list(int h, fp_track *list) {
  return run(h, "release_track_list", k_lines_release_track_list, FP_ERR_FAIL,
             [list](ivs_ch &ch) { return ch.release_track_list(list); });
}

int ivs_ch_mngr::get_track_info(int h, int track_id, fp_track_info *info) {
  return run(h, "get_track_info", k_lines_get_track_info, FP_ERR_FAIL,
             [track_id, info](ivs_ch &ch) { return ch.get_track_info(track_id, info); });
}

}  // namespace ZELK_NS
