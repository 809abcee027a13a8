// State reachable only under its lock: guarded<T> owns a T and a mutex, and
// lock() hands out a view that holds the mutex for as long as it lives. Code
// that needs the lock takes the view (or a reference to it) as a parameter,
// so "called with the lock held" is a type, not a comment.
//
// Header-only and in an unnamed namespace: each simulator library has its own copy.
#ifndef ZELK_SIM_GUARDED_H
#define ZELK_SIM_GUARDED_H

#include <mutex>
#include <utility>

#include "spin_mutex.h"

namespace zelk_sim_engine {
namespace {

template <class T, class Mutex = spin_mutex>
class guarded {
 public:
  template <class... A>
  explicit guarded(A &&...a) : value_(std::forward<A>(a)...) {}
  guarded(const guarded &) = delete;
  guarded &operator=(const guarded &) = delete;

  // The state, locked until the view goes.
  class locked {
   public:
    locked(locked &&) = default;
    T &operator*() const { return *value_; }
    T *operator->() const { return value_; }
    // The lock itself, for a condition variable to let go of while it waits
    // (the view holds it again when the wait returns).
    std::unique_lock<Mutex> &lock() { return lock_; }
    // False for a view try_lock() could not lock: the state is not to be used.
    bool owns() const { return lock_.owns_lock(); }

   private:
    friend class guarded;
    locked(Mutex &m, T &v) : lock_(m), value_(&v) {}
    locked(Mutex &m, T &v, bool attempt) : lock_(m, std::defer_lock), value_(&v) {
      if (attempt) (void)lock_.try_lock();
    }
    std::unique_lock<Mutex> lock_;
    T *value_;
  };

  locked lock() { return locked(m_, value_); }
  // The state if its lock is free now (and `attempt`); else a view that does
  // not own() it.
  locked try_lock(bool attempt = true) { return locked(m_, value_, attempt); }

 private:
  Mutex m_;
  T value_;
};

}  // namespace
}  // namespace zelk_sim_engine

#endif
