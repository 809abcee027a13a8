#include "fp_detect/mutex.h"

#include "hisi/zelk_log.h"

namespace ZELK_NS {

namespace {
const char kModule[] = "mutex";

// Trace line numbers that are fixed: the log prints these numbers, not the
// line a call sits on, because callers and tests match them. Calls that
// print __LINE__ report their own source line.
constexpr int k_line_create_twice = 38;
constexpr int k_line_close_not_created = 60;
constexpr int k_line_wait_not_created = 80;
constexpr int k_line_release_not_created = 116;
constexpr int k_line_auto_mutex_null = 149;
}

CMutex::CMutex() : created_(false) {}

CMutex::~CMutex() {
  // After an explicit Close the flag is false, so the mutex is not destroyed twice.
  if (created_) pthread_mutex_destroy(&mutex_);
}

int CMutex::Create() {
  if (created_) {
    ZELK_TRACE(kModule, "Create", k_line_create_twice);
    return 3;
  }
  pthread_mutex_init(&mutex_, nullptr);
  created_ = true;
  return 0;
}

int CMutex::Close() {
  if (!created_) {
    ZELK_TRACE(kModule, "Close", k_line_close_not_created);
    return 4;
  }
  pthread_mutex_destroy(&mutex_);
  created_ = false;
  return 0;
}

void CMutex::Wait() {
  if (!created_) {
    ZELK_WARN(kModule, "Wait", k_line_wait_not_created, "mutex not create\n");
    return;
  }
  pthread_mutex_lock(&mutex_);
}

int CMutex::Release() {
  if (!created_) {
    ZELK_WARN(kModule, "Release", k_line_release_not_created, "mutex not create\n");
    return 4;
  }
  pthread_mutex_unlock(&mutex_);
  return 0;
}

CAutoMutex::CAutoMutex(CMutex *m) : m_(m) {
  if (m_ == nullptr) {
    ZELK_TRACE(kModule, "CAutoMutex", k_line_auto_mutex_null);
    return;
  }
  m_->Wait();
}

CAutoMutex::~CAutoMutex() {
  // If Wait found no mutex, this Release warns too.
  if (m_ != nullptr) m_->Release();
}

}  // namespace ZELK_NS
