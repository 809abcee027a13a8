// Task execution shared by the engine simulators: a queue of submitted tasks
// and worker threads that run them beside the caller, as the chip's engines
// do.
//
// - A task is queued at submission and run by a worker; its outputs appear
//   when it runs, not at submission.
// - Tasks submitted by one thread run one after another in submission order
//   (a thread's later task may read an earlier one's output, as on an
//   in-order engine); tasks of different threads run side by side on
//   different workers. With one worker every task runs in submission order.
// - Workers: ZELK_SIM_WORKERS from the environment, else as many as the
//   machine has cores; set_workers() changes it for tasks started afterwards.
// - Deferred mode (tests): a queued task starts only once a query asked for
//   it or for a later task, which makes "before the task ran" observable.
// The lock guards the bookkeeping only; no task runs under it.
//
// Header-only and in an unnamed namespace: each engine library has its own copy.
#ifndef ZELK_SIM_TASK_ENGINE_H
#define ZELK_SIM_TASK_ENGINE_H

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk_sim_engine {
namespace {

enum task_state { TASK_QUEUED, TASK_RUNNING, TASK_DONE, TASK_LOST };

struct task {
  uint64_t stream = 0;             // the submitting thread
  std::function<int32_t()> run;    // 0, or the error code the task ends with
  task_state state = TASK_QUEUED;
  int32_t result = 0;
  bool released = false;  // deferred mode: a query asked for it
  bool doomed = false;    // lost to an injected system time-out: never runs
};

uint32_t default_workers() {
  const char *v = getenv("ZELK_SIM_WORKERS");
  if (v != nullptr) {
    const long n = strtol(v, nullptr, 10);
    if (n > 0 && n <= 256) return static_cast<uint32_t>(n);
  }
  const unsigned c = std::thread::hardware_concurrency();
  return c == 0 ? 1u : c;
}

uint64_t this_stream() { return static_cast<uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id())); }

class task_engine {
 public:
  // `forget_done`: a finished task leaves the table at once (its handle then
  // reads as finished); otherwise it stays until the owner erases it.
  explicit task_engine(bool forget_done) : forget_done_(forget_done), target_(default_workers()) {}

  std::mutex lock;                 // bookkeeping of the engine using this queue
  std::map<uint32_t, task> tasks;  // submitted, not forgotten; guarded by `lock`

  // Lock held. Queues task `id`.
  void enqueue(uint32_t id, std::function<int32_t()> run, bool doomed) {
    task &t = tasks[id];
    t.stream = this_stream();
    t.run = std::move(run);
    t.doomed = doomed;
    queue_.push_back(id);
    start_workers();
    // One idle worker is enough: a task held back by its thread's running
    // task is picked up by that task's worker when it ends.
    work_cv_.notify_one();
  }

  // Lock held. Deferred mode: lets every queued task up to `id` start.
  void release_upto(uint32_t id) {
    bool any = false;
    for (uint32_t q : queue_) {
      task &t = tasks[q];
      if (q <= id && !t.released) t.released = any = true;
    }
    if (any) work_cv_.notify_all();
  }

  // Lock held (through `g`). Waits until task `id` finished or was lost.
  void wait(std::unique_lock<std::mutex> &g, uint32_t id) {
    waiters_++;
    done_cv_.wait(g, [&]() {
      auto it = tasks.find(id);
      return it == tasks.end() || it->second.state == TASK_DONE || it->second.state == TASK_LOST;
    });
    waiters_--;
  }

  // Lock held. A task still queued is dropped (state lost); true if it was.
  bool cancel(uint32_t id) {
    auto q = std::find(queue_.begin(), queue_.end(), id);
    if (q == queue_.end()) return false;
    queue_.erase(q);
    tasks[id].state = TASK_LOST;
    work_cv_.notify_all();
    return true;
  }

  // Lock held. Drops every queued task (running ones finish).
  void drop_queued() {
    for (uint32_t id : queue_) tasks.erase(id);
    queue_.clear();
  }

  // Lock held (through `g`). Waits until no task runs.
  void wait_idle(std::unique_lock<std::mutex> &g) {
    waiters_++;
    done_cv_.wait(g, [&]() { return busy_.empty(); });
    waiters_--;
  }

  uint32_t queued() const { return static_cast<uint32_t>(queue_.size()); }
  uint32_t running() const { return static_cast<uint32_t>(busy_.size()); }

  // Lock held. 0: the default.
  void set_workers(uint32_t n) {
    target_ = n == 0 ? default_workers() : n;
    generation_++;  // the current workers leave once idle; new ones start
    started_ = 0;
    work_cv_.notify_all();
    if (!queue_.empty()) start_workers();
  }
  uint32_t workers() const { return target_; }

  // Lock held.
  void set_deferred(bool on) {
    deferred_ = on;
    work_cv_.notify_all();
  }
  bool deferred() const { return deferred_; }

  // Lock held. Called as each task ends (after its state is set), e.g. for counters.
  std::function<void(uint32_t id, const task &t)> on_end;

 private:
  void start_workers() {
    while (started_ < target_) {
      started_++;
      std::thread(&task_engine::work, this, generation_).detach();
    }
  }

  // Lock held. The next task a worker may start, or 0.
  uint32_t pick() {
    std::vector<uint64_t> blocked(busy_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      task &t = tasks[*it];
      if (std::find(blocked.begin(), blocked.end(), t.stream) != blocked.end()) continue;
      if (t.doomed || !deferred_ || t.released) {
        const uint32_t id = *it;
        queue_.erase(it);
        return id;
      }
      blocked.push_back(t.stream);  // this thread's later tasks wait for it
    }
    return 0;
  }

  void work(uint64_t generation) {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
      uint32_t id = 0;
      work_cv_.wait(g, [&]() { return generation != generation_ || (id = pick()) != 0; });
      if (id == 0) return;  // replaced by a new set of workers
      task &t = tasks[id];
      if (t.doomed) {
        t.state = TASK_LOST;
      } else {
        t.state = TASK_RUNNING;
        busy_.push_back(t.stream);
        std::function<int32_t()> run = std::move(t.run);
        g.unlock();
        const int32_t r = run ? run() : 0;
        run = nullptr;  // whatever the task held goes before the lock is taken again
        g.lock();
        busy_.erase(std::find(busy_.begin(), busy_.end(), t.stream));
        t.state = TASK_DONE;
        t.result = r;
      }
      if (on_end) on_end(id, t);
      if (forget_done_ && t.state == TASK_DONE) tasks.erase(id);
      if (waiters_ != 0) done_cv_.notify_all();
      // The next task of the same thread, now free to start, is picked by
      // this worker's next round.
      if (generation != generation_) {
        work_cv_.notify_all();  // this worker leaves: another one may take it
        return;
      }
    }
  }

  const bool forget_done_;
  uint32_t target_;
  uint32_t started_ = 0;
  uint64_t generation_ = 0;
  bool deferred_ = false;
  uint32_t waiters_ = 0;
  std::deque<uint32_t> queue_;    // queued ids in submission order
  std::vector<uint64_t> busy_;    // streams with a running task
  std::condition_variable work_cv_, done_cv_;
};

}  // namespace
}  // namespace zelk_sim_engine

#endif
