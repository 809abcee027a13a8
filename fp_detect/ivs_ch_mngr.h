// The channel manager: hands out channel numbers 0..63 from the handle
// table, keeps the channel object of each number and one lock per number,
// and runs every channel operation under that channel's lock in the
// caller's thread.
#ifndef ZELK_IVS_CH_MNGR_H
#define ZELK_IVS_CH_MNGR_H

#include "fp_detect/handle_dispather.h"
#include "fp_detect/ivs_ch.h"
#include "fp_detect/mutex.h"

namespace ZELK_NS {

class ivs_ch_mngr : public handle_dispather<ivs_ch, FP_MAX_CHANNELS> {
 public:
  ivs_ch_mngr() {}
  ~ivs_ch_mngr();

  int Init();
  // Stops every channel in use, clears the flags, destroys the table lock.
  void Uninit();

  // Creates and starts a channel, *out = its number; 11 when all are in use.
  int Start(int *out);
  // Stops and destroys channel h and frees its number; 0 also for a free one.
  int Stop(int h);

  int PersonDetectYuv420(int h, const hisi_image &frame);
  int set_object_detect(int h, int area, const fp_rule *rule);
  int get_result_list(int h, fp_result **list, int *count);
  int release_result_list(int h, fp_result *list);
  int set_mask(int h, int index, const fp_mask *mask);
  int get_track_list(int h, fp_track **list, int *count);
  int release_track_list(int h, fp_track *list);
  int get_track_info(int h, int track_id, fp_track_info *info);

  // Stops (when started) and frees a channel object; 8 for null.
  int del_ivs_ch(ivs_ch *object);

  CMutex channel_locks[FP_MAX_CHANNELS];

 private:
  // Shared frame of the channel operations: busy check, channel lock,
  // missing object, the call, its failure line.
  template <typename F>
  int run(int h, const char *op, int not_busy_line, int missing_line, int missing_code, int fail_line, F call);
};

}  // namespace ZELK_NS

#endif
