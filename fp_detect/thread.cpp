/*
 * Runs clean_pass() on a borrowed memory_pool again and again in one pthread. Start() publishes
 * the object, interval and run flag before creating the thread; ThreadFunc() then alternates
 * passes with Pause() until Stop() clears the flag and joins. The pool must outlive that join.
 */
#include "fp_detect/thread.h"

#include <stdint.h>
#include <sys/select.h>

#include "fp_detect/memory_pool.h"
#include "hisi/zelk_log.h"

namespace ZELK_NS {

namespace {

const char kModule[] = "thread";

// Trace line numbers that are fixed: the log prints these numbers, not the
// line a call sits on, because callers and tests match them. Calls that
// print __LINE__ report their own source line.
constexpr int k_line_start_running = 64;
constexpr int k_line_start_create_failed = 104;
constexpr int k_line_stop_not_running = 117;
constexpr int k_line_thread_func_no_object = 175;
constexpr int k_line_thread_func_quit = 208;

// With no descriptors, select() acts as a plain timer; 1500 ms splits into 1 s and 500000 us.
void select_sleep(int ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  select(0, nullptr, nullptr, nullptr, &tv);
}

CThread::create_fn g_create = pthread_create;
CThread::sleep_fn g_sleep = select_sleep;

}  // namespace

void CThread::set_hooks(create_fn create, sleep_fn sleep) {
  g_create = create != nullptr ? create : pthread_create;
  g_sleep = sleep != nullptr ? sleep : select_sleep;
}

CThread::CThread() : object_(nullptr), thread_(), has_thread_(false), running_(false), interval_(0) {}

CThread::~CThread() {
  // The worker keeps using this object, so it must be joined before the members go away.
  if (running_.load()) Stop();
}

int CThread::Start(memory_pool *object, int interval_ms) {
  if (running_.load()) {
    ZELK_TRACE(kModule, "Start", k_line_start_running);
    return 3;
  }
  interval_ = interval_ms;
  object_ = object;
  // Set before the thread exists, because a worker that found the flag clear would quit at once; a
  // failed create takes it back.
  running_.store(true);
  if (g_create(&thread_, nullptr, ThreadFunc, this) != 0) {
    ZELK_INFO(kModule, "Start", k_line_start_create_failed, "pthread_create failed\n");
    running_.store(false);
    has_thread_ = false;
    return 1;
  }
  has_thread_ = true;
  return 0;
}

int CThread::Stop() {
  if (!running_.load()) {
    ZELK_TRACE(kModule, "Stop", k_line_stop_not_running);
    return 1;
  }
  running_.store(false);
  if (has_thread_) {
    pthread_join(thread_, nullptr);
    has_thread_ = false;
  }
  return 0;
}

bool CThread::Pause() const {
  int remaining = interval_;
  // An interval of 250 sleeps 100, 100 and 50 ms.
  while (remaining > kSliceMs) {
    g_sleep(kSliceMs);
    remaining -= kSliceMs;
    if (!running_.load()) return false;
  }
  if (remaining > 0) g_sleep(remaining);
  return true;
}

void *CThread::ThreadFunc(void *self) {
  CThread *t = static_cast<CThread *>(self);
  if (t == nullptr || t->object_ == nullptr) {
    ZELK_TRACE(kModule, "ThreadFunc", k_line_thread_func_no_object);
    return reinterpret_cast<void *>(static_cast<intptr_t>(1));
  }
  for (;;) {
    if (!t->running_.load()) {
      ZELK_INFO(kModule, "ThreadFunc", k_line_thread_func_quit, "quit thread object\n");
      return nullptr;
    }
    t->object_->clean_pass();
    // The result can be ignored, since the loop top reads the flag again before another pass.
    t->Pause();
  }
}

}  // namespace ZELK_NS
