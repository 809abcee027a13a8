#include "fp_detect/ivs_ch.h"

#include <string.h>

#include "fp_detect/zelk_log.h"

namespace ZELK_NS {

namespace {

const char kModule[] = "ivs_ch";

uint32_t aligned_row(int32_t w) { return (static_cast<uint32_t>(w) + 15u) & ~15u; }

}  // namespace

ivs_ch::ivs_ch()
    : started_(false),
      scale_shift_(0),
      frame_width_(0),
      frame_height_(0),
      analysis_width_(0),
      analysis_height_(0),
      rule_areas_(0),
      results_(nullptr),
      result_count_(0) {
  memset(masks_, 0, sizeof(masks_));
}

ivs_ch::~ivs_ch() {
  if (started_) stop();
  if (pool_thread_.IsRunning()) pool_thread_.Stop();
}

int ivs_ch::start() {
  if (started_) {
    ZELK_TRACE(kModule, "start", 44);
    return 3;
  }
  int ret = pool_.init_pool(pool_thread_);
  if (ret != 0) {
    ZELK_TRACE(kModule, "start", 52);
    return ret;
  }
  // The detectors start here (detect_start, failure: trace 59, destroy_pool,
  // 10) and the tracker is set up, once they join the channel.
  rule_areas_ = 0;
  results_ = nullptr;
  result_count_ = 0;
  started_ = true;
  return 0;
}

int ivs_ch::stop() {
  if (!started_) return 0;
  analysis_memory_.release();
  work_memory_.release();
  rule_areas_ = 0;
  free_results();
  pool_.destroy_pool(pool_thread_);
  memset(masks_, 0, sizeof(masks_));
  started_ = false;
  return 0;
}

int ivs_ch::analysis_size(int32_t w, int32_t h, int *shift, int32_t *aw, int32_t *ah) {
  int s = 0;
  while (w > kMaxSide || h > kMaxSide || static_cast<int64_t>(w) * h > kMaxArea) {
    w >>= 1;
    h >>= 1;
    ++s;
  }
  if (s > kMaxShift) return FP_ERR_FRAME_SIZE;
  *shift = s;
  *aw = w & ~1;
  *ah = h & ~1;
  return 0;
}

int ivs_ch::preprocess(const hisi_image &frame) {
  int s = 0;
  int32_t w = 0, h = 0;
  if (analysis_size(frame.width, frame.height, &s, &w, &h) != 0) {
    ZELK_TRACE(kModule, "preprocess", 206);
    return FP_ERR_FRAME_SIZE;
  }
  scale_shift_ = s;
  analysis_width_ = w;
  analysis_height_ = h;
  // Grow-only chip memory: the YVU work image, then the packed colour image.
  const uint32_t row = aligned_row(w);
  int ret = work_memory_.init(row * static_cast<uint32_t>(h) * 3u / 2u);
  if (ret != 0) return ret;
  ret = analysis_memory_.init(row * static_cast<uint32_t>(h) * 3u);
  if (ret != 0) return ret;
  // The sub-sampling and colour conversion on the image engine go here.
  return 0;
}

int ivs_ch::detect(const hisi_image &frame) {
  frame_width_ = frame.width;
  frame_height_ = frame.height;
  int ret = preprocess(frame);
  if (ret != 0) {
    ZELK_TRACE(kModule, "detect", 122);
    return ret;
  }
  // Detectors, association and tracker run here on the analysis image.
  free_results();
  // With areas set, the rule engine's events become result nodes here.
  return 0;
}

void ivs_ch::free_results() {
  fp_result *node = results_;
  while (node != nullptr) {
    fp_result *next = node->next;
    pool_.destroy(memory_pool::kResultNode, node);
    node = next;
  }
  results_ = nullptr;
  result_count_ = 0;
}

int ivs_ch::get_result_list(fp_result **list, int *count) {
  *list = results_;
  if (count != nullptr) *count = result_count_;
  return (results_ == nullptr || result_count_ == 0) ? kEmptyList : 0;
}

int ivs_ch::release_result_list(fp_result *list) {
  if (list != results_) ZELK_TRACE(kModule, "release_result_list", 525);
  free_results();
  return 0;
}

int ivs_ch::set_mask(int index, const fp_mask *mask) {
  if (mask != nullptr)
    memcpy(&masks_[index], mask, sizeof(fp_mask));
  else
    memset(&masks_[index], 0, sizeof(fp_mask));
  return 0;
}

int ivs_ch::do_rule(int area, const fp_rule *rule) {
  const uint32_t bit = 1u << area;
  if (rule != nullptr) {
    rule_areas_ |= bit;
    return 0;
  }
  if (rule_areas_ == 0) {
    ZELK_TRACE(kModule, "do_rule", 407);
    ZELK_TRACE(kModule, "set_object_detect", 440);
    return FP_ERR_NOT_STARTED;
  }
  rule_areas_ &= ~bit;
  return 0;
}

int ivs_ch::get_track_list(fp_track **list, int *count) {
  // One node per reportable track of the last cycle, once the tracker
  // joins; until then the list is empty.
  *list = nullptr;
  if (count != nullptr) *count = 0;
  return 0;
}

int ivs_ch::release_track_list(fp_track *list) {
  fp_track *node = list;
  while (node != nullptr) {
    fp_track *next = node->next;
    pool_.destroy(memory_pool::kTrackNode, node);
    node = next;
  }
  return 0;
}

int ivs_ch::get_track_info(int id, fp_track_info *info) {
  (void)id;
  (void)info;
  return FP_ERR_NOT_FOUND;
}

}  // namespace ZELK_NS
