// The handle table of the analysis libraries: numbers 0 .. count-1, each
// free or busy, and the object of each number. One source for both
// libraries: a template over the object type, instantiated by each
// library's manager. The table lock is held only while one busy flag is read
// or written, never across a call on the object.
#ifndef ZELK_HANDLE_DISPATHER_H
#define ZELK_HANDLE_DISPATHER_H

#include <stdint.h>
#include <string.h>

#include "fp_detect/mutex.h"
#include "hisi/build_setting.h"
#include "hisi/zelk_log.h"

namespace ZELK_NS {

// The module name of the table's trace lines: the face-mask library names
// this header "handledispather" (face_mask/handledispather.h). (D-050)
constexpr const char *k_handle_dispather_module = k_face_mask_build ? "handledispather" : "handle_dispather";

// Trace line numbers that are fixed: the log prints these numbers, not the
// line a call sits on, because callers and tests match them. Calls that
// print __LINE__ report their own source line.
constexpr int k_line_dispather_init_lock = 45;
constexpr int k_line_dispather_create_full = 87;
constexpr int k_line_dispather_busy_range = 110;
constexpr int k_line_dispather_destroy_range = 98;

template <typename T, int N = 64>
class handle_dispather {
 public:
  // Size of the flag table; only the first `count` flags are used.
  static const int kFlagCapacity = 128;
  static const int kHandles = N;

  handle_dispather() : count(kFlagCapacity) {
    memset(busy, 0, sizeof(busy));
    for (int i = 0; i < N; ++i) channels[i] = nullptr;
  }

  // 0; 1 (with the lock's trace and an info line) when the table lock
  // still exists, changing nothing else.
  int Init() {
    count = N;
    if (lock.Create() != 0) {
      ZELK_INFO(k_handle_dispather_module, "Init", k_line_dispather_init_lock, "CreateMutex failed \n");
      return 1;
    }
    memset(busy, 0, static_cast<size_t>(count));
    for (int i = 0; i < N; ++i) channels[i] = nullptr;
    return 0;
  }

  // Marks the lowest free number busy and stores it in *out; 11 when none.
  int CreateHandle(int *out) {
    CAutoMutex guard(&lock);
    for (int i = 0; i < count; ++i) {
      if (busy[i] == 0) {
        busy[i] = 1;
        *out = i;
        return 0;
      }
    }
    ZELK_TRACE(k_handle_dispather_module, "CreateHandle", k_line_dispather_create_full);
    return 11;
  }

  bool IsHandleBusy(int h) {
    if (h < 0 || h >= count) {
      ZELK_TRACE(k_handle_dispather_module, "IsHandleBusy", k_line_dispather_busy_range);
      return false;
    }
    CAutoMutex guard(&lock);
    return busy[h] == 1;
  }

  void DestroyHandle(int h) {
    if (h < 0 || h >= count) {
      ZELK_TRACE(k_handle_dispather_module, "DestroyHandle", k_line_dispather_destroy_range);
      return;
    }
    CAutoMutex guard(&lock);
    busy[h] = 0;
  }

  CMutex lock;
  uint8_t busy[kFlagCapacity];
  int32_t count;
  T *channels[N];
};

}  // namespace ZELK_NS

#endif
