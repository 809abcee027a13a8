// Task execution shared by the engine simulators: a queue of submitted tasks
// run by the simulator's executor (executor.h) beside the caller, as the
// chip's engines do.
//
// - A task is queued at submission and run on one of the executor's
//   threads; its outputs appear when it runs, not at submission.
// - Tasks submitted by one thread run one after another in submission order
//   (a thread's later task may read an earlier one's output, as on an
//   in-order engine); tasks of different threads run side by side. At most
//   `workers` tasks of an engine run at once; with one worker every task
//   runs in submission order.
// - Workers: ZELK_SIM_WORKERS from the environment, else as many as the
//   cores the process may run on; set_workers() changes it for tasks
//   started afterwards.
// - Deferred mode (tests): a queued task starts only once a query asked for
//   it or for a later task, which makes "before the task ran" observable.
// The engine's state, its own data and this bookkeeping, is one guarded<>
// value: every operation goes through lock(), whose view holds the lock, and
// no task runs under it. A task that may start is posted to the executor as
// a runner; a runner that ends a task takes the same thread's next one (or
// any that may start) without going back to the executor, and a waiter
// sleeps on its task's own signal, signalled after the lock is let go.
//
// Header-only and in an unnamed namespace: each engine library has its own copy.
#ifndef ZELK_SIM_TASK_ENGINE_H
#define ZELK_SIM_TASK_ENGINE_H

#include <stdint.h>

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
#include "executor.h"
#include "guarded.h"

namespace zelk_sim_engine {
namespace {

enum task_state { TASK_QUEUED, TASK_RUNNING, TASK_DONE, TASK_LOST };

struct task {
  uint64_t stream = 0;             // the submitting thread
  std::function<int32_t()> run;    // 0, or the error code the task ends with
  task_state state = TASK_QUEUED;  // running from the moment it was posted to run
  int32_t result = 0;
  bool released = false;  // deferred mode: a query asked for it
  bool doomed = false;    // lost to an injected system time-out: never runs
  // Made by the first thread that waits for this task; signalled when it ends.
  std::shared_ptr<std::condition_variable_any> ended;
};

uint64_t this_stream() { return static_cast<uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id())); }

// `Data`: the engine's own state, guarded by the same lock as its queue.
template <class Data>
class task_engine {
  struct runner;
  struct running_task {
    uint64_t stream;
    uint32_t id;
    runner *by;
  };
  struct state {
    Data data;
    std::map<uint32_t, task> tasks;      // submitted, not forgotten
    std::deque<uint32_t> queue;          // queued ids in submission order
    std::vector<running_task> running;   // tasks running or posted to run
    std::vector<runner *> spare;         // runners not posted
    std::vector<std::unique_ptr<runner>> runners;
    uint32_t target = 1;
    uint32_t active = 0;                 // runners posted or running
    bool deferred = false;
    uint32_t idle_waiters = 0;
    std::condition_variable_any idle_cv;  // wait_idle
    std::vector<uint64_t> blocked;        // pick()'s, kept for its capacity
  };
  using locked = typename guarded<state>::locked;

 public:
  // Called as each task ends (after its state is set), e.g. for counters.
  using end_hook = void (*)(Data &d, uint32_t id, const task &t);

  // `forget_done`: a finished task leaves the table at once (its handle then
  // reads as finished); otherwise it stays until the owner forgets it.
  explicit task_engine(bool forget_done, end_hook on_end = nullptr)
      : forget_done_(forget_done), on_end_(on_end) {
    state_.lock()->target = default_workers();
  }

  // The engine's state, locked for as long as this view lives; the queue's
  // operations go through it.
  class access {
   public:
    access(access &&) = default;
    Data &operator*() const { return g_->data; }
    Data *operator->() const { return &g_->data; }

    // Queues task `id`; it is posted to run at once if it may start.
    void enqueue(uint32_t id, std::function<int32_t()> run, bool doomed) {
      task &t = g_->tasks[id];
      t.stream = this_stream();
      t.run = std::move(run);
      t.doomed = doomed;
      g_->queue.push_back(id);
      e_->dispatch(g_);
    }

    // Deferred mode: lets every queued task up to `id` start.
    void release_upto(uint32_t id) {
      bool any = false;
      for (uint32_t q : g_->queue) {
        task &t = g_->tasks[q];
        if (q <= id && !t.released) t.released = any = true;
      }
      if (any) e_->dispatch(g_);
    }

    // Waits until task `id` finished or was lost, letting go of the lock
    // meanwhile. While a task of the calling thread sits posted and not yet
    // taken up by a thread, the caller runs it in its place (and the
    // thread's tasks after it, up to `id`): the engine does the same work,
    // and the hand-over costs no sleep and wake-up on either side.
    void wait(uint32_t id) {
      state &s = *g_;
      auto it = s.tasks.find(id);
      while (it != s.tasks.end() && !ended(it->second) && e_->help(g_, id)) it = s.tasks.find(id);
      if (it == s.tasks.end() || ended(it->second)) return;
      // The task's own signal: only its waiters wake when it ends.
      if (!it->second.ended) it->second.ended = std::make_shared<std::condition_variable_any>();
      const std::shared_ptr<std::condition_variable_any> cv = it->second.ended;
      cv->wait(g_.lock(), [&]() {
        auto i = s.tasks.find(id);
        return i == s.tasks.end() || ended(i->second);
      });
    }

    // A task still queued is dropped (state lost); true if it was.
    bool cancel(uint32_t id) {
      state &s = *g_;
      auto q = std::find(s.queue.begin(), s.queue.end(), id);
      if (q == s.queue.end()) return false;
      s.queue.erase(q);
      task &t = s.tasks[id];
      t.state = TASK_LOST;
      if (t.ended) t.ended->notify_all();
      e_->dispatch(g_);  // a later task of the same thread may start now
      return true;
    }

    // Task `id` as it stands, or null when it is not (or no longer) known.
    const task *find(uint32_t id) const {
      auto it = g_->tasks.find(id);
      return it == g_->tasks.end() ? nullptr : &it->second;
    }
    // Task `id` leaves the table (one that is queued or running must not).
    void forget(uint32_t id) { g_->tasks.erase(id); }
    void forget_all() { g_->tasks.clear(); }

    // Drops every queued task (running ones finish).
    void drop_queued() {
      state &s = *g_;
      for (uint32_t id : s.queue) {
        auto it = s.tasks.find(id);
        if (it == s.tasks.end()) continue;
        if (it->second.ended) it->second.ended->notify_all();
        s.tasks.erase(it);
      }
      s.queue.clear();
    }

    // Waits until no task runs.
    void wait_idle() {
      state &s = *g_;
      s.idle_waiters++;
      s.idle_cv.wait(g_.lock(), [&]() { return s.running.empty(); });
      s.idle_waiters--;
    }

    uint32_t queued() const { return static_cast<uint32_t>(g_->queue.size()); }
    uint32_t running() const { return static_cast<uint32_t>(g_->running.size()); }

    // 0: the default. Tasks running go on; the new count applies to those
    // started from now on.
    void set_workers(uint32_t n) {
      g_->target = n == 0 ? default_workers() : n;
      // As many threads as workers, whatever the size the process started with.
      executor::shared().reserve(g_->target);
      e_->dispatch(g_);
    }
    uint32_t workers() const { return g_->target; }

    void set_deferred(bool on) {
      g_->deferred = on;
      e_->dispatch(g_);
    }
    bool deferred() const { return g_->deferred; }

   private:
    friend class task_engine;
    explicit access(task_engine &e) : e_(&e), g_(e.state_.lock()) {}
    task_engine *e_;
    locked g_;
  };

  access lock() { return access(*this); }

 private:
  // Runs the engine's tasks on an executor thread, or on a waiting caller
  // that took it back (help()).
  struct runner {
    job j;
    task_engine *owner = nullptr;
    uint32_t id = 0;
    std::function<int32_t()> run;
  };

  static bool ended(const task &t) { return t.state == TASK_DONE || t.state == TASK_LOST; }

  // The next task that may start, or 0.
  static uint32_t pick(locked &g) {
    state &s = *g;
    std::vector<uint64_t> &blocked = s.blocked;
    blocked.clear();
    for (const running_task &r : s.running) blocked.push_back(r.stream);
    for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
      task &t = s.tasks[*it];
      if (std::find(blocked.begin(), blocked.end(), t.stream) != blocked.end()) continue;
      if (t.doomed || !s.deferred || t.released) {
        const uint32_t id = *it;
        s.queue.erase(it);
        return id;
      }
      blocked.push_back(t.stream);  // this thread's later tasks wait for it
    }
    return 0;
  }

  // Task `id` (just picked) is lost without running: an injected system time-out.
  void lose(locked &g, uint32_t id) {
    task &t = g->tasks[id];
    t.state = TASK_LOST;
    if (on_end_ != nullptr) on_end_(g->data, id, t);
    if (t.ended) t.ended->notify_all();
  }

  // The next task runner `r` may run: picked, marked running and its
  // function moved to the runner; 0 when none may start now.
  uint32_t take(locked &g, runner *r) {
    for (;;) {
      const uint32_t id = pick(g);
      if (id == 0) return 0;
      task &t = g->tasks[id];
      if (t.doomed) {
        lose(g, id);
        continue;
      }
      t.state = TASK_RUNNING;
      g->running.push_back(running_task{t.stream, id, r});
      r->id = id;
      r->run = std::move(t.run);
      t.run = nullptr;
      return id;
    }
  }

  // Posts the tasks that may start, as long as fewer than `target` runners
  // are out.
  void dispatch(locked &g) {
    state &s = *g;
    // At most one task runs per worker: the list of running tasks never
    // grows in the steady state, whatever peak of concurrency comes when.
    if (s.running.capacity() < s.target) s.running.reserve(s.target);
    while (s.active < s.target) {
      if (s.spare.empty()) {
        std::unique_ptr<runner> r(new runner);
        r->owner = this;
        r->j.run = &task_engine::run_job;
        r->j.arg = r.get();
        s.spare.push_back(r.get());
        s.runners.push_back(std::move(r));
      }
      runner *r = s.spare.back();
      if (take(g, r) == 0) return;
      s.spare.pop_back();
      s.active++;
      executor::shared().post(r->j);
    }
  }

  // Task `id` ended with `res`; answers its waiters' signal, to be notified
  // (the caller may let go of the lock first).
  std::shared_ptr<std::condition_variable_any> finish(locked &g, uint32_t id, int32_t res) {
    state &s = *g;
    for (auto it = s.running.begin(); it != s.running.end(); ++it)
      if (it->id == id) {
        s.running.erase(it);
        break;
      }
    task &t = s.tasks[id];
    t.state = TASK_DONE;
    t.result = res;
    if (on_end_ != nullptr) on_end_(s.data, id, t);
    std::shared_ptr<std::condition_variable_any> cv = std::move(t.ended);
    if (forget_done_) s.tasks.erase(id);
    if (s.running.empty() && s.idle_waiters != 0) s.idle_cv.notify_all();
    return cv;
  }

  // Runner `r` ended its task: it takes the next one that may start, unless
  // the engine has more runners out than workers now. False when it is
  // spare again.
  bool next(locked &g, runner *r) {
    state &s = *g;
    if (s.active <= s.target && take(g, r) != 0) return true;
    s.active--;
    s.spare.push_back(r);
    return false;
  }

  // One round of wait()'s help: if a task of the calling thread was posted
  // and no thread took it up, takes it back and runs it, then the thread's
  // next tasks while `until` has not ended; what the runner may run after
  // that is posted again. True if a task ran.
  bool help(locked &g, uint32_t until) {
    state &s = *g;
    const uint64_t me = this_stream();
    runner *r = nullptr;
    for (const running_task &rt : s.running)
      if (rt.stream == me) {
        r = rt.by;
        break;
      }
    if (r == nullptr || !executor::shared().revoke(r->j)) return false;
    for (;;) {
      g.lock().unlock();
      const int32_t res = r->run ? r->run() : 0;
      r->run = nullptr;
      g.lock().lock();
      const std::shared_ptr<std::condition_variable_any> cv = finish(g, r->id, res);
      if (cv) cv->notify_all();
      if (!next(g, r)) return true;
      auto u = s.tasks.find(until);
      if (s.tasks[r->id].stream != me || u == s.tasks.end() || ended(u->second)) {
        executor::shared().post(r->j);
        return true;
      }
    }
  }

  static void run_job(job *j) {
    runner *r = static_cast<runner *>(j->arg);
    task_engine *e = r->owner;
    for (;;) {
      const int32_t res = r->run ? r->run() : 0;
      r->run = nullptr;  // whatever the task held goes before the lock is taken
      std::shared_ptr<std::condition_variable_any> cv;
      bool more;
      {
        locked g = e->state_.lock();
        cv = e->finish(g, r->id, res);
        more = e->next(g, r);
      }
      // Signalled after the lock is let go: the woken thread needs it.
      if (cv) cv->notify_all();
      if (!more) return;
    }
  }

  const bool forget_done_;
  const end_hook on_end_;
  guarded<state> state_;
};

}  // namespace
}  // namespace zelk_sim_engine

#endif
