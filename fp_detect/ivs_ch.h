// One analysis channel: the state that belongs to one video stream. The
// manager creates it at start, calls its operations under the channel's lock
// and destroys it at stop.
//
// Per frame the channel sub-samples the picture into a small analysis image
// (at most 480 x 480 and 230400 pixels, by whole halvings) on the image
// engine, converts it to packed colour, runs its two detectors on it,
// attaches faces to persons, updates its tracker and, when rule areas are
// set, lets its rule object turn the tracks into events that become the
// result list, in frame pixels. It also serves the track list and track
// info, keeps the four mask slots and owns the node pool (with its cleaning
// thread) that result and track nodes come from.
#ifndef ZELK_IVS_CH_H
#define ZELK_IVS_CH_H

#include <stdint.h>

#include <vector>

#include "fp_detect/detect/detect_box.h"
#include "fp_detect/detect/detect_ctrl.h"
#include "fp_detect/face_person_match.h"
#include "fp_detect/memory_pool.h"
#include "fp_detect/object_tracker.h"
#include "fp_detect/rule/i_rule.h"
#include "fp_detect/thread.h"
#include "hisi/hisi_mmz_mem.h"
#include "hisi_image.h"
#include "zelk_fp_detect.h"

namespace ZELK_NS {

class ivs_ch {
 public:
  // Result of get_result_list for an empty list (the manager makes it 0).
  static const int kEmptyList = 20;
  // Largest analysis side and area, and the most halvings to reach them.
  static const int kMaxSide = 480;
  static const int kMaxArea = 230400;
  static const int kMaxShift = 3;

  ivs_ch();
  ~ivs_ch();
  ivs_ch(const ivs_ch &) = delete;
  ivs_ch &operator=(const ivs_ch &) = delete;

  // Starts the pool and its cleaning thread, the detectors and the tracker;
  // 3 when started already, the thread's code when it cannot start, 10 when
  // the detectors cannot start.
  int start();
  // Frees everything start and the cycles built; the channel is not restarted.
  int stop();
  bool is_started() const { return started_; }

  // One detection cycle on `frame` (manager name PersonDetectYuv420).
  int detect(const hisi_image &frame);
  // Head and length of the current result list; kEmptyList when empty.
  int get_result_list(fp_result **list, int *count);
  // Gives the current result list back (a `list` that is not its head only
  // adds a trace line).
  int release_result_list(fp_result *list);
  // Copies *mask into slot `index` (0..3), or zeroes the slot for null.
  int set_mask(int index, const fp_mask *mask);
  // Sets rule area `area` (0..3) from *rule, or clears it for null (manager
  // name set_object_detect); 4 when clearing with no rule set. The rule
  // object is created with the first area and destroyed with the last.
  int do_rule(int area, const fp_rule *rule);
  // A new list of the reportable tracks of the last cycle, nodes from the
  // pool; 10 (and no list) when the pool cannot grow.
  int get_track_list(fp_track **list, int *count);
  // Gives every node of `list` back to the pool.
  int release_track_list(fp_track *list);
  // The track `id` of the last cycle; 19 when none or not matched, 1 when several.
  int get_track_info(int id, fp_track_info *info);

  // Analysis size of a w x h frame: halvings *shift (0..3) and the even
  // sides *aw, *ah. 13 when more than three halvings would be needed.
  static int analysis_size(int32_t w, int32_t h, int *shift, int32_t *aw, int32_t *ah);
  // Whether preparing `frame` (read as YVU 4:2:0) sub-samples its V,U plane
  // on the CPU, through virt[1]; false when the image engine does it,
  // through phys[1], and for a frame refused by size (13).
  static bool cpu_reads_chroma(const hisi_image &frame);

  // Converts a result node holding an event in analysis pixels to frame
  // pixels of a W x H frame analysed with `shift` halvings: the box is cut
  // at the frame's right and bottom edges (and never starts before 0 or
  // past W, H, nor ends before it starts), face landmarks are clamped into
  // the frame, denominators W and H.
  static void result_to_frame(fp_result *node, int shift, int32_t W, int32_t H);

  // Inspection, for tests and benchmarks.
  int scale_shift() const { return scale_shift_; }
  int32_t frame_width() const { return frame_width_; }
  int32_t frame_height() const { return frame_height_; }
  const fp_mask &mask(int index) const { return masks_[index]; }
  memory_pool &pool() { return pool_; }
  const hisi_image &analysis_image() const { return analysis_image_; }
  const hisi_image &work_image() const { return work_image_; }
  const hisi_mmz_mem &analysis_memory() const { return analysis_memory_; }
  const hisi_mmz_mem &work_memory() const { return work_memory_; }
  const rule_object *rule() const { return rule_; }
  detect_ctrl &detectors() { return detectors_; }
  const object_tracker &tracker() const { return tracker_; }
  const std::vector<detection_record> &objects() const { return objects_; }

 private:
  int preprocess(const hisi_image &frame, int shift, int32_t w, int32_t h);
  void free_results();
  // Copies the tracker's reportable tracks (all, or the one bearing
  // `wanted_id` >= 0) into copies_[0 .. n), reusing the elements kept from
  // earlier calls so their box vectors keep their storage. Returns n.
  size_t take_tracks(int32_t wanted_id);
  void convert_result(fp_result *node) const;
  // Track record of `t` in frame pixels: identifier, type, the last up to
  // 30 trajectory boxes (oldest first) and their count.
  void convert_track(const track &t, int32_t *id, uint32_t *type, fp_rect *points, int32_t *count) const;
  void rule_cleanup();

  bool started_;
  fp_mask masks_[FP_MAX_MASKS];
  int32_t scale_shift_;
  int32_t frame_width_;
  int32_t frame_height_;
  detect_ctrl detectors_;
  std::vector<detect_box> person_boxes_;
  std::vector<detect_box> face_boxes_;
  std::vector<detection_record> objects_;
  hisi_image analysis_image_;
  hisi_mmz_mem analysis_memory_;
  hisi_image work_image_;
  hisi_mmz_mem work_memory_;
  void *engine_context_;
  face_person_match matcher_;
  object_tracker tracker_;
  rule_object *rule_;
  fp_result *results_;
  int32_t result_count_;
  memory_pool pool_;
  CThread pool_thread_;
  // Per-cycle working storage, kept for its capacity: the track copies of
  // the cycle (exactly the reportable tracks), copies no longer needed with
  // their storage, and the rule engine's events.
  std::vector<track> copies_;
  std::vector<track> spare_;
  std::vector<rule_event> events_;
};

}  // namespace ZELK_NS

#endif
