// The handle manager of both analysis libraries: a handle table that also
// keeps one object and one lock per handle. Start creates and starts an
// object and gives it the lowest free handle; Stop destroys it; every
// operation on an object runs under its handle's lock in the caller's
// thread. The libraries differ only in the object type and in the names
// their trace lines carry (`Names`: module(), del_name(), del_line()).
//
// The handle locks live from Init to Uninit, as long as a handle can be
// called: Start and Stop never create or destroy one, so a call that races a
// Stop on the same handle never meets a lock being destroyed (D-054). Under its lock
// each handle is open (its object stored by Start) or not (taken by Stop):
// a call that took the lock after a Stop reports the handle not in use. (D-055)
#ifndef ZELK_HANDLE_MANAGER_H
#define ZELK_HANDLE_MANAGER_H

#include <string.h>

#include <new>

#include "fp_detect/handle_dispather.h"
#include "fp_detect/mutex.h"
#include "hisi/zelk_log.h"

namespace ZELK_NS {

// Trace line numbers that are fixed: the log prints these numbers, not the
// line a call sits on, because callers and tests match them. Calls that
// print __LINE__ report their own source line.
constexpr int k_line_manager_init_table = 24;
constexpr int k_line_manager_start_object = 66;
constexpr int k_line_manager_start_no_handle = 76;
constexpr int k_line_manager_stop_not_open = 127;

// The fixed trace line numbers of one operation that handle_manager::run
// frames, given by each library's manager.
struct op_lines {
  int not_busy;  // the handle is not in use (or was stopped meanwhile)
  int missing;   // the handle is open without an object
  int failed;    // the operation returned an error
};

template <typename T, int N, typename Names>
class handle_manager : public handle_dispather<T, N> {
  typedef handle_dispather<T, N> table;

 public:
  handle_manager() {
    for (int i = 0; i < N; ++i) open_[i] = false;
  }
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

  // Prepares the table and creates the handle locks; 1 (changing nothing)
  // when the table lock still exists.
  int Init() {
    const int ret = table::Init();
    if (ret != 0) {
      ZELK_TRACE(Names::module(), "Init", k_line_manager_init_table);
      return ret;
    }
    for (int i = 0; i < N; ++i) {
      if (!channel_locks[i].IsCreated()) channel_locks[i].Create();
      open_[i] = false;
    }
    return 0;
  }

  // Stops every object in use, clears the flags, destroys the table lock
  // and the handle locks.
  void Uninit() {
    for (int h = 0; h < N; ++h) {
      if (this->IsHandleBusy(h)) Stop(h);
    }
    memset(this->busy, 0, static_cast<size_t>(this->count));
    this->lock.Close();
    for (int i = 0; i < N; ++i) {
      if (channel_locks[i].IsCreated()) channel_locks[i].Close();
    }
  }

  // Creates and starts an object, *out = its handle; 11 when all are in use.
  int Start(int *out) {
    T *obj = new (std::nothrow) T();
    if (obj == nullptr) {
      ZELK_TRACE(Names::module(), "Start", k_line_manager_start_object);
      return 10;
    }
    int ret = obj->start();
    if (ret != 0) {
      ZELK_TRACE(Names::module(), "Start", k_line_manager_start_object);
      destroy_object(obj);
      return ret;
    }
    int h = -1;
    if (this->CreateHandle(&h) != 0) {
      ZELK_TRACE(Names::module(), "Start", k_line_manager_start_no_handle);
      destroy_object(obj);
      return 11;
    }
    // Stored under the handle's lock, which exists from Init on. A leftover
    // object under the free handle is destroyed; the handle stays taken. (D-058)
    T *old = nullptr;
    {
      CAutoMutex guard(&channel_locks[h]);
      old = this->channels[h];
      this->channels[h] = obj;
      open_[h] = true;
      *out = h;
    }
    if (old != nullptr) destroy_object(old);
    return 0;
  }

  // Stops and destroys the object of h and frees h; 0 also for a free one.
  // Only the Stop that closes an open handle frees it: a second Stop racing
  // the first, or one that meets a Start still under way, leaves the handle
  // to its owner. (D-057)
  int Stop(int h) {
    T *obj = nullptr;
    bool was_open = false;
    {
      CAutoMutex guard(&channel_locks[h]);
      obj = this->channels[h];
      this->channels[h] = nullptr;
      was_open = open_[h];
      open_[h] = false;
    }
    // Calls that take the lock from now on find the handle closed.
    if (obj != nullptr) destroy_object(obj);
    if (!was_open) {
      ZELK_TRACE(Names::module(), "Stop", k_line_manager_stop_not_open);
      return 0;
    }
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

  // Whether handle h is open for calls; read under its lock (tests).
  bool is_open(int h) {
    CAutoMutex guard(&channel_locks[h]);
    return open_[h];
  }

 protected:
  // The frame of every object operation: busy check, the handle's lock, the
  // missing object, the call, its failure line.
  template <typename F>
  int run(int h, const char *op, const op_lines &lines, int missing_code, F call) {
    if (!this->IsHandleBusy(h)) {
      ZELK_TRACE(Names::module(), op, lines.not_busy);
      return 4;
    }
    CAutoMutex guard(&channel_locks[h]);
    if (!open_[h]) {
      // Stopped (or not yet stored by its Start) since the busy check: the
      // call goes as on a handle not in use.
      ZELK_TRACE(Names::module(), op, lines.not_busy);
      return 4;
    }
    T *obj = this->channels[h];
    if (obj == nullptr) {
      ZELK_TRACE(Names::module(), op, lines.missing);
      return missing_code;
    }
    const int ret = call(*obj);
    if (ret != 0) ZELK_TRACE(Names::module(), op, lines.failed);
    return ret;
  }

 private:
  // Per handle, guarded by its lock: set by Start with the object, cleared
  // by Stop when it takes the object.
  bool open_[N];
};

}  // namespace ZELK_NS

#endif
