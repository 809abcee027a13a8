// The channel manager: hands out channel numbers 0..63 from the handle
// table, keeps the channel object of each number and one lock per number,
// and runs every channel operation under that channel's lock in the
// caller's thread.
#ifndef ZELK_IVS_CH_MNGR_H
#define ZELK_IVS_CH_MNGR_H

#include "fp_detect/handle_manager.h"
#include "fp_detect/ivs_ch.h"

namespace ZELK_NS {

struct ivs_ch_mngr_names {
  static const char *module() { return "ivs_ch_mngr"; }
  static const char *del_name() { return "del_ivs_ch"; }
  static int del_line() { return 342; }  // fixed trace line of a null object
};

class ivs_ch_mngr : public handle_manager<ivs_ch, FP_MAX_CHANNELS, ivs_ch_mngr_names> {
 public:
  int PersonDetectYuv420(int h, const hisi_image &frame);
  int set_object_detect(int h, int area, const fp_rule *rule);
  int get_result_list(int h, fp_result **list, int *count);
  int release_result_list(int h, fp_result *list);
  int set_mask(int h, int index, const fp_mask *mask);
  int get_track_list(int h, fp_track **list, int *count);
  int release_track_list(int h, fp_track *list);
  int get_track_info(int h, int track_id, fp_track_info *info);

  // Stops (when started) and frees a channel object; 8 for null.
  int del_ivs_ch(ivs_ch *object) { return destroy_object(object); }
};

}  // namespace ZELK_NS

#endif
