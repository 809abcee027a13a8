// One analysis channel: the state of one video stream. The manager creates
// it at start, calls its operations under the channel's lock and destroys it
// at stop. This channel owns its node pool and the pool's cleaning thread,
// its mask slots, its chip-memory work buffers and its result list; the
// detection cycle so far prepares the analysis size and buffers, and the
// detectors, the face-to-person association, the tracker and the rule engine
// join it where marked.
#ifndef ZELK_IVS_CH_H
#define ZELK_IVS_CH_H

#include <stdint.h>

#include "fp_detect/memory_pool.h"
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

  // Starts the pool and its cleaning thread; 3 when started already, the
  // thread's code when it cannot start, 10 when the detectors cannot start.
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
  // name set_object_detect); 4 when clearing with no rule set.
  int do_rule(int area, const fp_rule *rule);
  // A new list of the reportable tracks of the last cycle, nodes from the pool.
  int get_track_list(fp_track **list, int *count);
  // Gives every node of `list` back to the pool.
  int release_track_list(fp_track *list);
  // The track `id` of the last cycle; 19 when none, 1 when several.
  int get_track_info(int id, fp_track_info *info);

  // Analysis size of a w x h frame: halvings *shift (0..3) and the even
  // sides *aw, *ah. 13 when more than three halvings would be needed.
  static int analysis_size(int32_t w, int32_t h, int *shift, int32_t *aw, int32_t *ah);

  int scale_shift() const { return scale_shift_; }
  int32_t frame_width() const { return frame_width_; }
  int32_t frame_height() const { return frame_height_; }
  const fp_mask &mask(int index) const { return masks_[index]; }
  memory_pool &pool() { return pool_; }

 private:
  int preprocess(const hisi_image &frame);
  void free_results();

  bool started_;
  fp_mask masks_[FP_MAX_MASKS];
  int32_t scale_shift_;
  int32_t frame_width_;
  int32_t frame_height_;
  int32_t analysis_width_;
  int32_t analysis_height_;
  hisi_mmz_mem analysis_memory_;
  hisi_mmz_mem work_memory_;
  // Areas set so far, one bit each; the rule engine takes this role when it
  // joins the channel (created with the first area, destroyed with the last).
  uint32_t rule_areas_;
  fp_result *results_;
  int32_t result_count_;
  memory_pool pool_;
  CThread pool_thread_;
};

}  // namespace ZELK_NS

#endif
