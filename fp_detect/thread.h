// A periodic worker thread: it does one round of its object's work (the node
// pool's cleaning pass), sleeps `interval` milliseconds in slices of at most
// 100 ms, and repeats until stopped. Because it looks at its run flag after
// every slice, Stop() returns within about 100 ms (plus a pass in progress)
// even with a ten-minute interval.
#ifndef ZELK_THREAD_H
#define ZELK_THREAD_H

#include <pthread.h>

#include <atomic>

namespace ZELK_NS {

class memory_pool;

class CThread {
 public:
  static const int kSliceMs = 100;

  // Seams for tests: how the thread is created and how it sleeps.
  typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  typedef void (*sleep_fn)(int ms);
  // Null restores the system's pthread_create / select sleep. Set them only
  // while no CThread is running.
  static void set_hooks(create_fn create, sleep_fn sleep);

  CThread();
  ~CThread();
  CThread(const CThread &) = delete;
  CThread &operator=(const CThread &) = delete;

  // Starts the thread for `object`; 3 when it runs already, 1 when the
  // thread cannot be created, else 0. An interval of 0 or less repeats the
  // work without sleeping.
  int Start(memory_pool *object, int interval_ms);
  // Clears the run flag and joins the thread: 0; 1 (trace) when not running.
  int Stop();
  bool IsRunning() const { return running_.load(); }

  // Thread body; `self` is the CThread. Ends with (void*)0 after a stop and
  // with (void*)1 when `self` or its object is null.
  static void *ThreadFunc(void *self);

 private:
  // Sleeps up to `interval_` ms; false as soon as the run flag is clear.
  bool Pause() const;

  memory_pool *object_;
  pthread_t thread_;
  bool has_thread_;
  // Written by Stop() in the owner's thread and read by the worker between
  // sleep slices. (D-062)
  std::atomic<bool> running_;
  int interval_;
};

}  // namespace ZELK_NS

#endif
