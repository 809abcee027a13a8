#include "fp_detect/mutex.h"

#include "hisi/zelk_log.h"

namespace ZELK_NS {

namespace {
const char kModule[] = "mutex";
}

CMutex::CMutex() : created_(false) {}

CMutex::~CMutex() {
  if (created_) pthread_mutex_destroy(&mutex_);
}

int CMutex::Create() {
  if (created_) {
    ZELK_TRACE(kModule, "Create", 38);
    return 3;
  }
  pthread_mutex_init(&mutex_, nullptr);
  created_ = true;
  return 0;
}

int CMutex::Close() {
  if (!created_) {
    ZELK_TRACE(kModule, "Close", 60);
    return 4;
  }
  pthread_mutex_destroy(&mutex_);
  created_ = false;
  return 0;
}

void CMutex::Wait() {
  if (!created_) {
    ZELK_WARN(kModule, "Wait", 80, "mutex not create\n");
    return;
  }
  pthread_mutex_lock(&mutex_);
}

int CMutex::Release() {
  if (!created_) {
    ZELK_WARN(kModule, "Release", 116, "mutex not create\n");
    return 4;
  }
  pthread_mutex_unlock(&mutex_);
  return 0;
}

CAutoMutex::CAutoMutex(CMutex *m) : m_(m) {
  if (m_ == nullptr) {
    ZELK_TRACE(kModule, "CAutoMutex", 149);
    return;
  }
  m_->Wait();
}

CAutoMutex::~CAutoMutex() {
  if (m_ != nullptr) m_->Release();
}

}  // namespace ZELK_NS
