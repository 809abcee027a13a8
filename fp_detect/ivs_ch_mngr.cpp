#include "fp_detect/ivs_ch_mngr.h"

#include <new>

#include "fp_detect/zelk_log.h"

namespace ZELK_NS {

namespace {
const char kModule[] = "ivs_ch_mngr";
}

ivs_ch_mngr::~ivs_ch_mngr() {
  // Normally emptied by Uninit; a manager destroyed with channels left
  // still stops them.
  for (int i = 0; i < FP_MAX_CHANNELS; ++i) {
    if (channels[i] != nullptr) {
      del_ivs_ch(channels[i]);
      channels[i] = nullptr;
    }
  }
}

int ivs_ch_mngr::Init() {
  int ret = handle_dispather<ivs_ch, FP_MAX_CHANNELS>::Init();
  if (ret != 0) ZELK_TRACE(kModule, "Init", 24);
  return ret;
}

void ivs_ch_mngr::Uninit() {
  for (int h = 0; h < FP_MAX_CHANNELS; ++h) {
    if (IsHandleBusy(h)) Stop(h);
  }
  memset(busy, 0, static_cast<size_t>(count));
  lock.Close();
}

int ivs_ch_mngr::del_ivs_ch(ivs_ch *object) {
  if (object == nullptr) {
    ZELK_TRACE(kModule, "del_ivs_ch", 342);
    return FP_ERR_PARAM;
  }
  if (object->is_started()) object->stop();
  delete object;
  return 0;
}

int ivs_ch_mngr::Start(int *out) {
  ivs_ch *ch = new (std::nothrow) ivs_ch();
  if (ch == nullptr) {
    ZELK_TRACE(kModule, "Start", 66);
    return FP_ERR_RESOURCE;
  }
  int ret = ch->start();
  if (ret != 0) {
    ZELK_TRACE(kModule, "Start", 66);
    del_ivs_ch(ch);
    return ret;
  }
  int h = -1;
  if (CreateHandle(&h) != 0) {
    ZELK_TRACE(kModule, "Start", 76);
    del_ivs_ch(ch);
    return FP_ERR_NO_CHANNEL;
  }
  if (channels[h] != nullptr) {
    // A leftover object under a free number: destroy it, keep the number.
    ivs_ch *old = nullptr;
    {
      CAutoMutex guard(&channel_locks[h]);
      old = channels[h];
      channels[h] = nullptr;
    }
    del_ivs_ch(old);
    if (channel_locks[h].IsCreated()) channel_locks[h].Close();
  }
  if (channel_locks[h].Create() != 0) {
    ZELK_TRACE(kModule, "Start", 92);
    del_ivs_ch(ch);
    DestroyHandle(h);
    return FP_ERR_EXIST;
  }
  {
    CAutoMutex guard(&channel_locks[h]);
    channels[h] = ch;
    *out = h;
  }
  return 0;
}

int ivs_ch_mngr::Stop(int h) {
  ivs_ch *ch = nullptr;
  {
    CAutoMutex guard(&channel_locks[h]);
    ch = channels[h];
    channels[h] = nullptr;
  }
  if (ch != nullptr) del_ivs_ch(ch);
  // The lock goes before the number is freed, so a Start that takes the
  // number at once never meets the old lock.
  if (channel_locks[h].Close() != 0) ZELK_TRACE(kModule, "Stop", 127);
  DestroyHandle(h);
  return 0;
}

template <typename F>
int ivs_ch_mngr::run(int h, const char *op, int not_busy_line, int missing_line, int missing_code, int fail_line,
                     F call) {
  if (!IsHandleBusy(h)) {
    ZELK_TRACE(kModule, op, not_busy_line);
    return FP_ERR_NOT_STARTED;
  }
  CAutoMutex guard(&channel_locks[h]);
  ivs_ch *ch = channels[h];
  if (ch == nullptr) {
    ZELK_TRACE(kModule, op, missing_line);
    return missing_code;
  }
  int ret = call(*ch);
  if (ret != 0) ZELK_TRACE(kModule, op, fail_line);
  return ret;
}

int ivs_ch_mngr::PersonDetectYuv420(int h, const hisi_image &frame) {
  return run(h, "PersonDetectYuv420", 137, 144, FP_ERR_NOT_STARTED, 150,
             [&frame](ivs_ch &ch) { return ch.detect(frame); });
}

int ivs_ch_mngr::set_object_detect(int h, int area, const fp_rule *rule) {
  return run(h, "set_object_detect", 177, 183, FP_ERR_FAIL, 189,
             [area, rule](ivs_ch &ch) { return ch.do_rule(area, rule); });
}

int ivs_ch_mngr::get_result_list(int h, fp_result **list, int *count) {
  // An empty list is success; only other results print the failure line.
  return run(h, "get_result_list", 201, 207, FP_ERR_FAIL, 213, [list, count](ivs_ch &ch) {
    int ret = ch.get_result_list(list, count);
    return ret == ivs_ch::kEmptyList ? 0 : ret;
  });
}

int ivs_ch_mngr::release_result_list(int h, fp_result *list) {
  return run(h, "release_result_list", 225, 231, FP_ERR_FAIL, 237,
             [list](ivs_ch &ch) { return ch.release_result_list(list); });
}

int ivs_ch_mngr::set_mask(int h, int index, const fp_mask *mask) {
  return run(h, "set_mask", 248, 254, FP_ERR_FAIL, 260,
             [index, mask](ivs_ch &ch) { return ch.set_mask(index, mask); });
}

int ivs_ch_mngr::get_track_list(int h, fp_track **list, int *count) {
  return run(h, "get_track_list", 270, 276, FP_ERR_FAIL, 282,
             [list, count](ivs_ch &ch) { return ch.get_track_list(list, count); });
}

int ivs_ch_mngr::release_track_list(int h, fp_track *list) {
  return run(h, "release_track_list", 292, 298, FP_ERR_FAIL, 304,
             [list](ivs_ch &ch) { return ch.release_track_list(list); });
}

int ivs_ch_mngr::get_track_info(int h, int track_id, fp_track_info *info) {
  return run(h, "get_track_info", 315, 321, FP_ERR_FAIL, 327,
             [track_id, info](ivs_ch &ch) { return ch.get_track_info(track_id, info); });
}

}  // namespace ZELK_NS
