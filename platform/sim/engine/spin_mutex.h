// The simulator's bookkeeping lock: a mutex that, when taken, first spins
// for a while before it sleeps. Its critical sections are short (a table
// look-up, a queue step), and on a loaded host a thread put to sleep on a
// lock is woken tens to hundreds of microseconds after the lock was let go:
// with plain sleeping mutexes the engines' threads queued behind one
// another's wake-ups rather than behind the work under the lock. Used with
// std::lock_guard, std::unique_lock and std::condition_variable_any.
//
// Header-only and in an unnamed namespace: each simulator library has its own copy.
#ifndef ZELK_SIM_SPIN_MUTEX_H
#define ZELK_SIM_SPIN_MUTEX_H

#include <atomic>
#include <mutex>

namespace zelk_sim_engine {
namespace {

class spin_mutex {
 public:
  void lock() {
    // Spins while the holder is likely still running (reading, not writing,
    // the flag, so spinners do not slow the holder down), then sleeps.
    for (int i = 0; i < kSpins; ++i) {
      if (!held_.load(std::memory_order_relaxed) && m_.try_lock()) {
        held_.store(true, std::memory_order_relaxed);
        return;
      }
      relax();
    }
    m_.lock();
    held_.store(true, std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    held_.store(true, std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    held_.store(false, std::memory_order_relaxed);
    m_.unlock();
  }

 private:
  static const int kSpins = 4000;  // some tens of microseconds

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  }

  std::mutex m_;
  std::atomic<bool> held_{false};  // a hint for spinners only; m_ decides
};

}  // namespace
}  // namespace zelk_sim_engine

#endif
