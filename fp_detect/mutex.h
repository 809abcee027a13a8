// The lock of the analysis libraries: a non-recursive pthread mutex that
// knows whether it has been created. Used uncreated it prints a warning and
// the caller carries on without the lock, so a mistake in set-up order
// degrades instead of crashing. CAutoMutex holds one for a scope.
#ifndef ZELK_MUTEX_H
#define ZELK_MUTEX_H

#include <pthread.h>

namespace ZELK_NS {

class CMutex {
 public:
  CMutex();
  ~CMutex();
  CMutex(const CMutex &) = delete;
  CMutex &operator=(const CMutex &) = delete;

  // 0 on success; 3 (and a trace line) when the mutex exists already.
  int Create();
  // Destroys the mutex; 0, or 4 (and a trace line) when it was not created.
  int Close();
  // Locks; used uncreated: warning pair, no lock taken.
  void Wait();
  // Unlocks, 0; used uncreated: warning pair, 4.
  int Release();
  bool IsCreated() const { return created_; }

 private:
  bool created_;
  pthread_mutex_t mutex_;
};

class CAutoMutex {
 public:
  explicit CAutoMutex(CMutex *m);
  ~CAutoMutex();
  CAutoMutex(const CAutoMutex &) = delete;
  CAutoMutex &operator=(const CAutoMutex &) = delete;

 private:
  CMutex *m_;
};

}  // namespace ZELK_NS

#endif
