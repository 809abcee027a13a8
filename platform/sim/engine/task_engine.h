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
// The lock guards the bookkeeping only; no task runs under it. A task that
// may start is handed straight to an idle worker, which sleeps on its own
// condition variable; a waiter sleeps on its task's own signal, and both are
// signalled after the lock is let go, so no wake-up queues on the lock.
//
// Header-only and in an unnamed namespace: each engine library has its own copy.
#ifndef ZELK_SIM_TASK_ENGINE_H
#define ZELK_SIM_TASK_ENGINE_H

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "default_workers.h"

#include "spin_mutex.h"

namespace zelk_sim_engine {
namespace {

enum task_state { TASK_QUEUED, TASK_RUNNING, TASK_DONE, TASK_LOST };

struct task {
  uint64_t stream = 0;             // the submitting thread
  std::function<int32_t()> run;    // 0, or the error code the task ends with
  task_state state = TASK_QUEUED;  // running from the moment a worker was handed it
  int32_t result = 0;
  bool released = false;  // deferred mode: a query asked for it
  bool doomed = false;    // lost to an injected system time-out: never runs
  // Made by the first thread that waits for this task; signalled when it ends.
  std::shared_ptr<std::condition_variable_any> ended;
};

uint64_t this_stream() { return static_cast<uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id())); }

class task_engine {
 public:
  // `forget_done`: a finished task leaves the table at once (its handle then
  // reads as finished); otherwise it stays until the owner erases it.
  explicit task_engine(bool forget_done) : forget_done_(forget_done), target_(default_workers()) {}

  spin_mutex lock;                 // bookkeeping of the engine using this queue
  std::map<uint32_t, task> tasks;  // submitted, not forgotten; guarded by `lock`

  // Lock held. Queues task `id`; an idle worker takes it at once if it may start.
  void enqueue(uint32_t id, std::function<int32_t()> run, bool doomed) {
    task &t = tasks[id];
    t.stream = this_stream();
    t.run = std::move(run);
    t.doomed = doomed;
    queue_.push_back(id);
    start_workers();
    dispatch();
  }

  // Lock held. Deferred mode: lets every queued task up to `id` start.
  void release_upto(uint32_t id) {
    bool any = false;
    for (uint32_t q : queue_) {
      task &t = tasks[q];
      if (q <= id && !t.released) t.released = any = true;
    }
    if (any) dispatch();
  }

  // Lock held (through `g`). Waits until task `id` finished or was lost.
  // While a task of the calling thread sits handed to a worker that has not
  // taken it up yet, the caller runs it in that worker's place (and the
  // thread's tasks after it, up to `id`): the engine does the same work, and
  // the hand-over costs no sleep and wake-up on either side.
  void wait(std::unique_lock<spin_mutex> &g, uint32_t id) {
    auto it = tasks.find(id);
    while (it != tasks.end() && !ended(it->second) && help(g, id)) it = tasks.find(id);
    if (it == tasks.end() || ended(it->second)) return;
    // The task's own signal: only its waiters wake when it ends.
    if (!it->second.ended) it->second.ended = std::make_shared<std::condition_variable_any>();
    const std::shared_ptr<std::condition_variable_any> cv = it->second.ended;
    cv->wait(g, [&]() {
      auto i = tasks.find(id);
      return i == tasks.end() || ended(i->second);
    });
  }

  // Lock held. A task still queued is dropped (state lost); true if it was.
  bool cancel(uint32_t id) {
    auto q = std::find(queue_.begin(), queue_.end(), id);
    if (q == queue_.end()) return false;
    queue_.erase(q);
    task &t = tasks[id];
    t.state = TASK_LOST;
    if (t.ended) t.ended->notify_all();
    dispatch();  // a later task of the same thread may start now
    return true;
  }

  // Lock held. Drops every queued task (running ones finish).
  void drop_queued() {
    for (uint32_t id : queue_) {
      auto it = tasks.find(id);
      if (it == tasks.end()) continue;
      if (it->second.ended) it->second.ended->notify_all();
      tasks.erase(it);
    }
    queue_.clear();
  }

  // Lock held (through `g`). Waits until no task runs.
  void wait_idle(std::unique_lock<spin_mutex> &g) {
    idle_waiters_++;
    idle_cv_.wait(g, [&]() { return running_.empty(); });
    idle_waiters_--;
  }

  uint32_t queued() const { return static_cast<uint32_t>(queue_.size()); }
  uint32_t running() const { return static_cast<uint32_t>(running_.size()); }

  // Lock held. 0: the default.
  void set_workers(uint32_t n) {
    target_ = n == 0 ? default_workers() : n;
    generation_++;  // the current workers leave once idle; new ones start
    started_ = 0;
    for (const std::shared_ptr<worker> &w : idle_) {
      std::lock_guard<std::mutex> wl(w->m);
      w->leave = true;
      w->cv.notify_one();
    }
    idle_.clear();
    if (!queue_.empty()) {
      start_workers();
      dispatch();
    }
  }
  uint32_t workers() const { return target_; }

  // Lock held.
  void set_deferred(bool on) {
    deferred_ = on;
    dispatch();
  }
  bool deferred() const { return deferred_; }

  // Lock held. Called as each task ends (after its state is set), e.g. for counters.
  std::function<void(uint32_t id, const task &t)> on_end;

  // Run by each worker thread as it starts, before it takes a task: the
  // engine's per-thread scratch is made ready there, so that the first task
  // a worker is handed (which may come long after the others warmed up)
  // allocates no more than any other. Set before the first task is queued;
  // must not throw.
  std::function<void()> on_worker_start;

 private:
  // A worker thread. It sleeps on its own condition variable until a task is
  // handed to it, so waking it does not involve the engine's lock, and takes
  // the engine's lock only when its task ends.
  struct worker {
    std::mutex m;  // the hand-over below
    std::condition_variable cv;
    bool has = false;   // a task was handed over
    bool leave = false;  // replaced by a new set of workers
    uint32_t id = 0;
    std::function<int32_t()> run;
    uint64_t generation = 0;
  };

  // A task being run (or handed over to be run) by a worker.
  struct running_task {
    uint64_t stream;
    uint32_t id;
    std::shared_ptr<worker> by;
  };

  // The calling worker thread is scheduled as a batch thread: woken, it does
  // not pre-empt a thread already running on its processor but takes a
  // free one, or waits its turn. Most hand-overs are taken back by the
  // submitting thread (help()), so the wake-up of the worker would
  // otherwise interrupt the application's threads for nothing.
  static void background() {
#if defined(__linux__) && defined(SCHED_BATCH)
    sched_param p{};
    p.sched_priority = 0;
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &p);
#endif
  }

  static bool ended(const task &t) { return t.state == TASK_DONE || t.state == TASK_LOST; }

  void start_workers() {
    // At most one task runs per worker: the list of running tasks never
    // grows in the steady state, whatever peak of concurrency comes when.
    if (running_.capacity() < target_) running_.reserve(target_);
    while (started_ < target_) {
      started_++;
      std::shared_ptr<worker> w = std::make_shared<worker>();
      w->generation = generation_;
      idle_.push_back(w);
      std::thread(&task_engine::work, this, w, on_worker_start).detach();
    }
  }

  // Lock held. The next task a worker may start, or 0.
  uint32_t pick() {
    std::vector<uint64_t> blocked;
    for (const running_task &r : running_) blocked.push_back(r.stream);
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

  // Lock held. Task `id` (just picked) is lost without running: an injected
  // system time-out.
  void lose(uint32_t id) {
    task &t = tasks[id];
    t.state = TASK_LOST;
    if (on_end) on_end(id, t);
    if (t.ended) t.ended->notify_all();
  }

  // Lock held. The next task worker `w` may run: picked, marked running and
  // its function moved to `*run`; 0 when none may start now.
  uint32_t take(const std::shared_ptr<worker> &w, std::function<int32_t()> *run) {
    for (;;) {
      const uint32_t id = pick();
      if (id == 0) return 0;
      task &t = tasks[id];
      if (t.doomed) {
        lose(id);
        continue;
      }
      t.state = TASK_RUNNING;
      running_.push_back(running_task{t.stream, id, w});
      *run = std::move(t.run);
      t.run = nullptr;
      return id;
    }
  }

  // Lock held. Gives worker `w`, asleep, task `id`.
  static void hand_over(const std::shared_ptr<worker> &w, uint32_t id, std::function<int32_t()> run) {
    {
      std::lock_guard<std::mutex> wl(w->m);
      w->id = id;
      w->run = std::move(run);
      w->has = true;
    }
    w->cv.notify_one();
  }

  // Lock held. Hands the tasks that may start to idle workers, most recently
  // idle first (its caches are the warmest).
  void dispatch() {
    while (!idle_.empty()) {
      const std::shared_ptr<worker> w = idle_.back();
      std::function<int32_t()> run;
      const uint32_t id = take(w, &run);
      if (id == 0) return;
      idle_.pop_back();
      hand_over(w, id, std::move(run));
    }
  }

  // Lock held. Task `id` ended with `r`; answers its waiters' signal, to be
  // notified (the caller may let go of the lock first).
  std::shared_ptr<std::condition_variable_any> finish(uint32_t id, int32_t r) {
    for (auto it = running_.begin(); it != running_.end(); ++it)
      if (it->id == id) {
        running_.erase(it);
        break;
      }
    task &t = tasks[id];
    t.state = TASK_DONE;
    t.result = r;
    if (on_end) on_end(id, t);
    std::shared_ptr<std::condition_variable_any> cv = std::move(t.ended);
    if (forget_done_) tasks.erase(id);
    if (running_.empty() && idle_waiters_ != 0) idle_cv_.notify_all();
    return cv;
  }

  // Lock held (through `g`). One round of wait()'s help: if a task of the
  // calling thread was handed to a worker that has not taken it, takes it
  // and runs it as that worker, then the thread's next tasks while `until`
  // has not ended; what the worker may run after that is handed back to it.
  // True if a task ran.
  bool help(std::unique_lock<spin_mutex> &g, uint32_t until) {
    const uint64_t me = this_stream();
    std::shared_ptr<worker> w;
    uint32_t id = 0;
    for (const running_task &r : running_)
      if (r.stream == me) {
        w = r.by;
        id = r.id;
        break;
      }
    if (!w) return false;
    std::function<int32_t()> run;
    {
      std::lock_guard<std::mutex> wl(w->m);
      if (!w->has || w->id != id) return false;  // the worker has it already
      w->has = false;
      run = std::move(w->run);
    }
    for (;;) {
      g.unlock();
      const int32_t r = run ? run() : 0;
      run = nullptr;
      g.lock();
      const std::shared_ptr<std::condition_variable_any> cv = finish(id, r);
      if (cv) cv->notify_all();
      if (w->generation != generation_) {
        {
          std::lock_guard<std::mutex> wl(w->m);
          w->leave = true;
        }
        w->cv.notify_one();
        dispatch();
        return true;
      }
      id = take(w, &run);
      if (id == 0) {
        idle_.push_back(w);
        return true;
      }
      auto u = tasks.find(until);
      if (tasks[id].stream != me || u == tasks.end() || ended(u->second)) {
        hand_over(w, id, std::move(run));
        return true;
      }
    }
  }

  // The C library sets up a thread's allocation state (its arena, its
  // cache) at the thread's first allocation: done here, as the worker
  // starts, and not by its first task.
  static void prime_allocator() {
    void *volatile p = malloc(1);
    free(p);
  }

  void work(std::shared_ptr<worker> w, std::function<void()> on_start) {
    background();
    prime_allocator();
    if (on_start) on_start();
    for (;;) {
      uint32_t id = 0;
      std::function<int32_t()> run;
      {
        std::unique_lock<std::mutex> wl(w->m);
        w->cv.wait(wl, [&]() { return w->has || w->leave; });
        if (!w->has) return;  // replaced by a new set of workers
        w->has = false;
        id = w->id;
        run = std::move(w->run);
      }
      while (id != 0) {
        const int32_t r = run ? run() : 0;
        run = nullptr;  // whatever the task held goes before the lock is taken
        std::shared_ptr<std::condition_variable_any> cv;
        bool leave = false;
        {
          std::lock_guard<spin_mutex> g(lock);
          cv = finish(id, r);
          id = 0;
          if (w->generation != generation_) {
            leave = true;
            dispatch();  // what this worker leaves goes to the new set
          } else {
            // The next task of the same thread, now free to start, is
            // taken by this worker at once.
            id = take(w, &run);
            if (id == 0) idle_.push_back(w);
          }
        }
        // Signalled after the lock is let go: the woken thread needs it.
        if (cv) cv->notify_all();
        if (leave) return;
      }
    }
  }

  const bool forget_done_;
  uint32_t target_;
  uint32_t started_ = 0;
  uint64_t generation_ = 0;
  bool deferred_ = false;
  uint32_t idle_waiters_ = 0;
  std::deque<uint32_t> queue_;                  // queued ids in submission order
  std::vector<running_task> running_;           // tasks running or handed over
  std::vector<std::shared_ptr<worker>> idle_;   // workers waiting for a task
  std::condition_variable_any idle_cv_;             // wait_idle
};

}  // namespace
}  // namespace zelk_sim_engine

#endif
