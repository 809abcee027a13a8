// The handle manager of both analysis libraries: a handle table that also
// keeps one object and one lock per handle. Start creates and starts an
// object and gives it the lowest free handle; Stop destroys it; every
// operation on an object runs under its handle's lock in the caller's
// thread. The libraries differ only in the object type and in the names
// their trace lines carry (`Names`: module(), del_name(), del_line()).
#ifndef ZELK_HANDLE_MANAGER_H
#define ZELK_HANDLE_MANAGER_H

#include <string.h>

#include <new>

#include "fp_detect/handle_dispather.h"
#include "fp_detect/mutex.h"
#include "fp_detect/zelk_log.h"

namespace ZELK_NS {

template <typename T, int N, typename Names>
class handle_manager : public handle_dispather<T, N> {
  typedef handle_dispather<T, N> table;

 public:
  handle_manager() {}
  ~handle_manager() {
    // Normally emptied by Uninit; objects left over are still stopped.
    for (int i = 0; i < N; ++i) {
      if (this->channels[i] != nullptr) {
        destroy_object(this->channels[i]);
        this->channels[i] = nullptr;
      }
    }
  }
  handle_manager(const handle_manager &) = delete;
  handle_manager &operator=(const handle_manager &) = delete;

  int Init() {
    const int ret = table::Init();
    if (ret != 0) ZELK_TRACE(Names::module(), "Init", 24);
    return ret;
  }

  // Stops every object in use, clears the flags, destroys the table lock.
  void Uninit() {
    for (int h = 0; h < N; ++h) {
      if (this->IsHandleBusy(h)) Stop(h);
    }
    memset(this->busy, 0, static_cast<size_t>(this->count));
    this->lock.Close();
  }

  // Creates and starts an object, *out = its handle; 11 when all are in use.
  int Start(int *out) {
    T *obj = new (std::nothrow) T();
    if (obj == nullptr) {
      ZELK_TRACE(Names::module(), "Start", 66);
      return 10;
    }
    int ret = obj->start();
    if (ret != 0) {
      ZELK_TRACE(Names::module(), "Start", 66);
      destroy_object(obj);
      return ret;
    }
    int h = -1;
    if (this->CreateHandle(&h) != 0) {
      ZELK_TRACE(Names::module(), "Start", 76);
      destroy_object(obj);
      return 11;
    }
    if (this->channels[h] != nullptr) {
      // A leftover object under a free handle: destroy it, keep the handle.
      T *old = nullptr;
      {
        CAutoMutex guard(&channel_locks[h]);
        old = this->channels[h];
        this->channels[h] = nullptr;
      }
      destroy_object(old);
      if (channel_locks[h].IsCreated()) channel_locks[h].Close();
    }
    if (channel_locks[h].Create() != 0) {
      ZELK_TRACE(Names::module(), "Start", 92);
      destroy_object(obj);
      this->DestroyHandle(h);
      return 3;
    }
    {
      CAutoMutex guard(&channel_locks[h]);
      this->channels[h] = obj;
      *out = h;
    }
    return 0;
  }

  // Stops and destroys the object of h and frees h; 0 also for a free one.
  int Stop(int h) {
    T *obj = nullptr;
    {
      CAutoMutex guard(&channel_locks[h]);
      obj = this->channels[h];
      this->channels[h] = nullptr;
    }
    if (obj != nullptr) destroy_object(obj);
    // The lock goes before the handle is freed, so a Start that takes the
    // handle at once never meets the old lock.
    if (channel_locks[h].Close() != 0) ZELK_TRACE(Names::module(), "Stop", 127);
    this->DestroyHandle(h);
    return 0;
  }

  // Stops (when started) and frees an object; 8 for null.
  int destroy_object(T *object) {
    if (object == nullptr) {
      ZELK_TRACE(Names::module(), Names::del_name(), Names::del_line());
      return 8;
    }
    if (object->is_started()) object->stop();
    delete object;
    return 0;
  }

  CMutex channel_locks[N];

 protected:
  // The frame of every object operation: busy check, the handle's lock, the
  // missing object, the call, its failure line.
  template <typename F>
  int run(int h, const char *op, int not_busy_line, int missing_line, int missing_code, int fail_line, F call) {
    if (!this->IsHandleBusy(h)) {
      ZELK_TRACE(Names::module(), op, not_busy_line);
      return 4;
    }
    CAutoMutex guard(&channel_locks[h]);
    T *obj = this->channels[h];
    if (obj == nullptr) {
      ZELK_TRACE(Names::module(), op, missing_line);
      return missing_code;
    }
    const int ret = call(*obj);
    if (ret != 0) ZELK_TRACE(Names::module(), op, fail_line);
    return ret;
  }
};

}  // namespace ZELK_NS

#endif
