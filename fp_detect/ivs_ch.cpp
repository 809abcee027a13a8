#include "fp_detect/ivs_ch.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "hisi/zelk_log.h"
#include "hisi/hisi_ive_func.h"

namespace ZELK_NS {

namespace {

const char kModule[] = "ivs_ch";

// Trace line numbers that are fixed: the log prints these numbers, not the
// line a call sits on, because callers and tests match them. Calls that
// print __LINE__ report their own source line.
constexpr int k_line_start_twice = 44;
constexpr int k_line_start_pool = 52;
constexpr int k_line_start_detectors = 59;
constexpr int k_line_preprocess_colour = 227;
constexpr int k_line_preprocess_gray = 245;
constexpr int k_line_preprocess_luma = 263;
constexpr int k_line_preprocess_chroma = 274;
constexpr int k_line_preprocess_convert = 284;
constexpr int k_line_preprocess_size = 206;
constexpr int k_line_detect_failed = 122;
constexpr int k_line_detect_no_node = 170;
constexpr int k_line_release_result_list_foreign = 525;
constexpr int k_line_do_rule_uninit = 426;
constexpr int k_line_do_rule_init = 398;
constexpr int k_line_set_object_detect_failed = 440;
constexpr int k_line_do_rule_set = 415;
constexpr int k_line_do_rule_no_rule = 407;
constexpr int k_line_get_track_info_ambiguous = 615;

uint32_t aligned_row(int32_t w) { return (static_cast<uint32_t>(w) + 15u) & ~15u; }

int32_t clamp_to(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

fp_ratio ratio(int32_t numerator, int32_t denominator) {
  fp_ratio r;
  r.numerator = static_cast<int16_t>(numerator);
  r.denominator = static_cast<int16_t>(denominator);
  return r;
}

// A view of a frame plane as `width_bytes` x `rows` bytes.
hisi_image plane_view(const hisi_image &frame, int plane, int32_t width_bytes, int32_t rows) {
  hisi_image v;
  memset(&v, 0, sizeof(v));
  v.type = IMG_GRAY;
  v.width = width_bytes;
  v.height = rows;
  v.phys[0] = frame.phys[plane];
  v.virt[0] = frame.virt[plane];
  v.stride[0] = frame.stride[plane];
  return v;
}

// The V,U plane of a YVU frame as preparation sub-samples it: the frame's
// plane 1 over the rows and bytes the analysis image samples.
hisi_image chroma_source(const hisi_image &frame, int s, int32_t w, int32_t h) {
  return plane_view(frame, 1, w << s, (h << s) / 2);
}

}  // namespace

const int ivs_ch::kEmptyList;
const int ivs_ch::kMaxSide;
const int ivs_ch::kMaxArea;
const int ivs_ch::kMaxShift;

ivs_ch::ivs_ch()
    : started_(false),
      scale_shift_(0),
      frame_width_(0),
      frame_height_(0),
      engine_context_(nullptr),
      rule_(nullptr),
      results_(nullptr),
      result_count_(0) {
  memset(masks_, 0, sizeof(masks_));
  memset(&analysis_image_, 0, sizeof(analysis_image_));
  memset(&work_image_, 0, sizeof(work_image_));
}

ivs_ch::~ivs_ch() {
  if (started_) stop();
  if (pool_thread_.IsRunning()) pool_thread_.Stop();
}

int ivs_ch::start() {
  if (started_) {
    ZELK_TRACE(kModule, "start", k_line_start_twice);
    return FP_ERR_EXIST;
  }
  // init_pool creates the pool lock and starts the cleaning thread.
  int ret = pool_.init_pool(pool_thread_);
  if (ret != 0) {
    ZELK_TRACE(kModule, "start", k_line_start_pool);
    return ret;
  }
  if (detectors_.detect_start() != 0) {
    ZELK_TRACE(kModule, "start", k_line_start_detectors);
    pool_.destroy_pool(pool_thread_);
    return FP_ERR_RESOURCE;
  }
  tracker_.setup();
  rule_ = nullptr;
  results_ = nullptr;
  result_count_ = 0;
  started_ = true;
  return 0;
}

int ivs_ch::stop() {
  if (!started_) return 0;
  person_boxes_.clear();
  face_boxes_.clear();
  objects_.clear();
  analysis_memory_.release();
  work_memory_.release();
  detectors_.detect_stop();
  tracker_.clear();
  if (rule_ != nullptr) {
    rule_->uninit();
    destroy_rule_object(rule_);
    rule_ = nullptr;
  }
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

bool ivs_ch::cpu_reads_chroma(const hisi_image &frame) {
  int s = 0;
  int32_t w = 0, h = 0;
  if (analysis_size(frame.width, frame.height, &s, &w, &h) != 0) return false;
  // The destination preparation gives: plane 1 of the work image, rows
  // aligned to 16 bytes. The detection build's engine conditions do not
  // look at its addresses, which exist only once the block does.
  hisi_image dst;
  memset(&dst, 0, sizeof(dst));
  dst.type = IMG_GRAY;
  dst.width = w;
  dst.height = h / 2;
  dst.stride[0] = aligned_row(w);
  return !hisi_dma_on_engine(chroma_source(frame, s, w, h), dst);
}

int ivs_ch::preprocess(const hisi_image &frame, int s, int32_t w, int32_t h) {
  // Grow-only chip memory: the YVU (or gray) work image, then the packed
  // colour image; each image is laid over its block every cycle.
  const uint32_t row = aligned_row(w);
  int ret = work_memory_.init(row * static_cast<uint32_t>(h) * 3u / 2u);
  if (ret != 0) return ret;
  hisi_image_over_block(&work_image_, w, h, row, static_cast<uint32_t>(work_memory_.phys()), work_memory_.data(),
                        IMG_YVU420SP);
  ret = analysis_memory_.init(row * static_cast<uint32_t>(h) * 3u);
  if (ret != 0) return ret;
  hisi_image_over_block(&analysis_image_, w, h, row * 3u, static_cast<uint32_t>(analysis_memory_.phys()),
                        analysis_memory_.data(), IMG_RGB888);

  const int step = 1 << s;
  const int32_t src_w = w * step;
  const int32_t src_h = h * step;
  if (frame.type == IMG_RGB888 || frame.type == IMG_BGR888) {
    hisi_image dst = plane_view(analysis_image_, 0, w * 3, h);
    ret = do_ive_resize(engine_context_, plane_view(frame, 0, src_w * 3, src_h), dst, 3 * step, step, 3, true);
    if (ret != 0) {
      ZELK_TRACE(kModule, "preprocess", k_line_preprocess_colour);
      return ret;
    }
    analysis_image_.type = frame.type;
    // An image left in the cache would let the detectors read the previous
    // frame's pixels: a failed flush fails the step. (D-162)
    if (analysis_memory_.flush_mmz(0) != 0) {
      ZELK_TRACE(kModule, "preprocess", k_line_preprocess_colour);
      return 1;
    }
  } else if (frame.type == IMG_GRAY) {
    ret = do_ive_resize(engine_context_, plane_view(frame, 0, src_w, src_h), plane_view(work_image_, 0, w, h), step,
                        step, 1, true);
    if (ret != 0) {
      ZELK_TRACE(kModule, "preprocess", k_line_preprocess_gray);
      return ret;
    }
    work_image_.type = IMG_GRAY;
    if (work_memory_.flush_mmz(0) != 0) {
      ZELK_TRACE(kModule, "preprocess", k_line_preprocess_gray);
      return 1;
    }
    const uint32_t gs = work_image_.stride[0];
    const uint32_t cs = analysis_image_.stride[0];
    for (int32_t y = 0; y < h; y += 2) {
      const uint8_t *g0 = work_image_.virt[0] + static_cast<size_t>(y) * gs;
      const uint8_t *g1 = g0 + gs;
      uint8_t *c0 = analysis_image_.virt[0] + static_cast<size_t>(y) * cs;
      uint8_t *c1 = c0 + cs;
      for (int32_t x = 0; x < w; x += 2) {
        const size_t o = static_cast<size_t>(x) * 3u;
        c0[o] = c0[o + 1] = c0[o + 2] = g0[x];
        c0[o + 3] = c0[o + 4] = c0[o + 5] = g0[x + 1];
        c1[o] = c1[o + 1] = c1[o + 2] = g1[x];
        c1[o + 3] = c1[o + 4] = c1[o + 5] = g1[x + 1];
      }
    }
    // The CPU wrote the colour image: write it back now, or its dirty lines
    // would later overwrite what the engine writes into the same block. (D-158)
    if (analysis_memory_.flush_mmz(0) != 0) {
      ZELK_TRACE(kModule, "preprocess", k_line_preprocess_gray);
      return 1;
    }
  } else {
    ret = do_ive_resize(engine_context_, plane_view(frame, 0, src_w, src_h), plane_view(work_image_, 0, w, h), step,
                        step, 1, false);
    if (ret != 0) {
      ZELK_TRACE(kModule, "preprocess", k_line_preprocess_luma);
      return ret;
    }
    ret = do_ive_resize(engine_context_, chroma_source(frame, s, w, h), plane_view(work_image_, 1, w, h / 2),
                        2 * step, step, 2, true);
    if (ret != 0) {
      ZELK_TRACE(kModule, "preprocess", k_line_preprocess_chroma);
      return ret;
    }
    if (work_memory_.flush_mmz(0) != 0) {
      ZELK_TRACE(kModule, "preprocess", k_line_preprocess_chroma);
      return 1;
    }
    analysis_image_.type = IMG_BGR888;
    ret = do_ive_color_trans(engine_context_, work_image_, analysis_image_, 1, true);
    if (ret != 0) {
      ZELK_TRACE(kModule, "preprocess", k_line_preprocess_convert);
      return ret;
    }
    if (analysis_memory_.flush_mmz(0) != 0) {
      ZELK_TRACE(kModule, "preprocess", k_line_preprocess_convert);
      return 1;
    }
  }
  return 0;
}

int ivs_ch::detect(const hisi_image &frame) {
  int s = 0;
  int32_t w = 0, h = 0;
  int ret = analysis_size(frame.width, frame.height, &s, &w, &h);
  if (ret != 0) {
    ZELK_TRACE(kModule, "preprocess", k_line_preprocess_size);
  } else {
    ret = preprocess(frame, s, w, h);
  }
  if (ret != 0) {
    ZELK_TRACE(kModule, "detect", k_line_detect_failed);
    return ret;
  }
  if (w < 2 || h < 2) {
    // An analysis image under 2 x 2 pixels (a frame 1 pixel wide or high,
    // or a narrow strip that the halvings thin to nothing) holds nothing to
    // detect: the cycle succeeds with an empty result list. The previous
    // list goes back, as after every prepared frame; the tracker is not
    // advanced, so the tracks and the frame size they are reported in stay
    // those of the last analysed frame. (D-164)
    free_results();
    return 0;
  }
  detectors_.set_size_range(0, std::min(w, h));
  // A detector that failed (its network refused, timed out, or a flush
  // failed) found nothing it can vouch for: the cycle stops here, and the
  // tracks and the previous result list stay as they were. (D-163)
  ret = detectors_.detect(analysis_image_, face_boxes_, person_boxes_);
  if (ret != 0) {
    ZELK_TRACE(kModule, "detect", k_line_detect_failed);
    return ret;
  }
  // The frame size and the halvings describe the tracks and results from
  // here on; a frame that failed above leaves those of the last good cycle. (D-160)
  frame_width_ = frame.width;
  frame_height_ = frame.height;
  scale_shift_ = s;

  matcher_.build(face_boxes_, person_boxes_, objects_);
  tracker_.update(analysis_image_, objects_);
  take_tracks(-1);

  free_results();
  if (rule_ == nullptr) return 0;
  rule_->masks = masks_;
  events_.clear();
  if (rule_->process(&objects_, copies_, work_image_, events_) != 0) {
    events_.clear();
    return 0;
  }
  fp_result *tail = nullptr;
  for (size_t i = 0; i < events_.size(); ++i) {
    fp_result *node = static_cast<fp_result *>(pool_.acquire(memory_pool::kResultNode));
    if (node == nullptr) {
      ZELK_TRACE(kModule, "detect", k_line_detect_no_node);
      return FP_ERR_RESOURCE;
    }
    memset(node, 0, sizeof(*node));
    memcpy(node, &events_[i], RULE_EVENT_COPY_BYTES);
    convert_result(node);
    node->next = nullptr;
    if (tail == nullptr)
      results_ = node;
    else
      tail->next = node;
    tail = node;
    ++result_count_;
  }
  return 0;
}

void ivs_ch::convert_result(fp_result *node) const { result_to_frame(node, scale_shift_, frame_width_, frame_height_); }

void ivs_ch::result_to_frame(fp_result *node, int shift, int32_t W, int32_t H) {
  const int32_t k = 1 << shift;
  fp_rect &r = node->rect;
  const int32_t x = r.x.numerator, y = r.y.numerator, w = r.w.numerator, h = r.h.numerator;
  // Left and top from 0, right and bottom cut at the frame's W and H. A
  // malformed event (a box starting past the frame, a negative size) is
  // held inside the frame: it starts at most at W, H and ends no earlier
  // than it starts, so no size comes out negative. Well-formed boxes are
  // not otherwise changed. (D-171)
  const int32_t left = std::min(std::max(x, 0) * k, W);
  const int32_t top = std::min(std::max(y, 0) * k, H);
  const int32_t right = std::max(std::min((x + w) * k, W), left);
  const int32_t bottom = std::max(std::min((y + h) * k, H), top);
  r.x = ratio(left, W);
  r.w = ratio(right - left, W);
  r.y = ratio(top, H);
  r.h = ratio(bottom - top, H);
  if (node->type == OBJ_FACE) {
    for (int i = 0; i < 5; ++i) {
      cordi &p = node->u.face.landmarks[i];
      p.x = ratio(clamp_to(p.x.numerator * k, 0, W - 1), W);
      p.y = ratio(clamp_to(p.y.numerator * k, 0, H - 1), H);
    }
  }
}

void ivs_ch::convert_track(const track &t, int32_t *id, uint32_t *type, fp_rect *points, int32_t *count) const {
  const int32_t k = 1 << scale_shift_;
  *id = t.id;
  *type = t.type;
  const size_t n = std::min(t.trajectory.size(), static_cast<size_t>(FP_TRACK_POINTS));
  const size_t first = t.trajectory.size() - n;
  for (size_t i = 0; i < n; ++i) {
    const track_box &b = t.trajectory[first + i];
    fp_rect &p = points[i];
    p.x = ratio(b.left * k, frame_width_);
    p.y = ratio(b.top * k, frame_height_);
    p.w = ratio((b.right - b.left + 1) * k, frame_width_);
    p.h = ratio((b.bottom - b.top + 1) * k, frame_height_);
  }
  *count = static_cast<int32_t>(n);
}

size_t ivs_ch::take_tracks(int32_t wanted_id) {
  // The tracker's own selection (object_tracker::get_tracks), written into
  // kept elements: a copy assignment reuses the element's box vectors, where
  // appending fresh copies would allocate them anew every cycle.
  size_t n = 0;
  const hisi_image &frame = tracker_.frame;
  for (size_t i = 0; i < tracker_.tracks.size(); ++i) {
    const track &t = tracker_.tracks[i];
    if (t.age < tracker_.min_age || t.id == -1) continue;
    if (wanted_id >= 0 && t.id != wanted_id) continue;
    if (n == copies_.size()) {
      if (!spare_.empty()) {
        copies_.push_back(std::move(spare_.back()));
        spare_.pop_back();
      } else {
        // A new copy holds room for the longest history and trajectory, so
        // the assignments below never grow it.
        copies_.push_back(track());
        copies_.back().history.reserve(TRACK_HISTORY_MAX);
        copies_.back().trajectory.reserve(TRACK_TRAJECTORY_MAX);
      }
    }
    track &c = copies_[n++];
    c = t;
    track_box &b = c.box;
    if (b.left < 0) b.left = 0;
    if (b.right >= frame.width) b.right = frame.width - 1;
    if (b.top < 0) b.top = 0;
    if (b.bottom >= frame.height) b.bottom = frame.height - 1;
    if (wanted_id >= 0) break;
  }
  while (copies_.size() > n) {
    spare_.push_back(std::move(copies_.back()));
    copies_.pop_back();
  }
  return n;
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
  if (list != results_) ZELK_TRACE(kModule, "release_result_list", k_line_release_result_list_foreign);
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

void ivs_ch::rule_cleanup() {
  if (rule_ == nullptr || rule_->rule_count() != 0) return;
  if (rule_->uninit() != 0) ZELK_TRACE(kModule, "do_rule", k_line_do_rule_uninit);
  destroy_rule_object(rule_);
  rule_ = nullptr;
}

int ivs_ch::do_rule(int area, const fp_rule *record) {
  if (record != nullptr) {
    if (rule_ == nullptr) {
      rule_object *created = create_rule_object();
      int ret = created == nullptr ? FP_ERR_RESOURCE : created->init();
      if (ret != 0) {
        ZELK_TRACE(kModule, "do_rule", k_line_do_rule_init);
        if (created != nullptr) destroy_rule_object(created);
        ZELK_TRACE(kModule, "set_object_detect", k_line_set_object_detect_failed);
        return ret;
      }
      rule_ = created;
    }
    int ret = rule_->set_ch_rule(area, record);
    if (ret == 0) return 0;
    ZELK_TRACE(kModule, "do_rule", k_line_do_rule_set);
    rule_cleanup();
    ZELK_TRACE(kModule, "set_object_detect", k_line_set_object_detect_failed);
    return ret;
  }
  if (rule_ == nullptr) {
    ZELK_TRACE(kModule, "do_rule", k_line_do_rule_no_rule);
    ZELK_TRACE(kModule, "set_object_detect", k_line_set_object_detect_failed);
    return FP_ERR_NOT_STARTED;
  }
  int ret = rule_->set_ch_rule(area, nullptr);
  if (ret != 0) ZELK_TRACE(kModule, "do_rule", k_line_do_rule_set);
  rule_cleanup();
  if (ret != 0) ZELK_TRACE(kModule, "set_object_detect", k_line_set_object_detect_failed);
  return ret;
}

int ivs_ch::get_track_list(fp_track **list, int *count) {
  const size_t n = take_tracks(-1);
  fp_track *head = nullptr;
  fp_track *tail = nullptr;
  int taken = 0;
  for (size_t i = 0; i < n; ++i) {
    const track &t = copies_[i];
    if (t.state == TRACK_LOST) continue;
    fp_track *node = static_cast<fp_track *>(pool_.acquire(memory_pool::kTrackNode));
    if (node == nullptr) {
      release_track_list(head);
      *list = nullptr;
      if (count != nullptr) *count = 0;
      return FP_ERR_RESOURCE;
    }
    memset(node, 0, sizeof(*node));
    convert_track(t, &node->track_id, &node->type, node->points, &node->point_count);
    node->next = nullptr;
    if (tail == nullptr)
      head = node;
    else
      tail->next = node;
    tail = node;
    ++taken;
  }
  *list = head;
  if (count != nullptr) *count = taken;
  return 0;
}

int ivs_ch::release_track_list(fp_track *list) {
  fp_track *node = list;
  while (node != nullptr) {
    // A node that is not a handed-out track node (foreign, freed or given
    // back twice) is not read: the pool reports it and the walk ends there,
    // since its `next` may lead into nodes the pool has handed out again.
    if (!pool_.handed_out(memory_pool::kTrackNode, node)) {
      pool_.destroy(memory_pool::kTrackNode, node);
      break;
    }
    fp_track *next = node->next;
    pool_.destroy(memory_pool::kTrackNode, node);
    node = next;
  }
  return 0;
}

int ivs_ch::get_track_info(int id, fp_track_info *info) {
  const size_t n = take_tracks(id);
  if (n == 0) return FP_ERR_NOT_FOUND;
  if (n > 1) {
    ZELK_TRACE(kModule, "get_track_info", k_line_get_track_info_ambiguous);
    return FP_ERR_FAIL;
  }
  if (copies_[0].state == TRACK_LOST) return FP_ERR_NOT_FOUND;
  memset(info, 0, sizeof(*info));
  convert_track(copies_[0], &info->track_id, &info->type, info->points, &info->point_count);
  return 0;
}

}  // namespace ZELK_NS
