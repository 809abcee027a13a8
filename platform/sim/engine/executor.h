// The simulator's threads: one executor per process serving the image
// engine's and the network engine's tasks and the split of the network
// engine's convolutions.
//
// - Its size is the worker-count rule (default_workers.h: ZELK_SIM_WORKERS,
//   else the cores of the process's CPU affinity), fixed when it is first
//   used; reserve() can only raise it (a test or benchmark asking an engine
//   for more workers than that).
// - Threads start on first need: a job posted while no thread is idle
//   starts one, as long as fewer than `size` run. An idle thread sleeps on a
//   signal of its own; a job is handed to the most recently idle one.
// - Jobs are the poster's own records (`job`): posting and revoking allocate
//   nothing. A job posted and not yet taken up by a thread can be revoked,
//   so a poster that would otherwise wait for it runs it itself.
// - Threads are batch threads (Linux SCHED_BATCH): woken, one takes a free
//   processor or waits its turn rather than pre-empting a running
//   application thread.
//
// Built into the system-service library (libmpi.so), which both engine
// libraries load, so they share one instance; programs that use the network
// arithmetic without the engine build it in themselves.
#ifndef ZELK_SIM_EXECUTOR_H
#define ZELK_SIM_EXECUTOR_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk_sim_engine {

class executor;

// A unit of work: run(this) is called once, on one of the executor's
// threads, unless it is revoked first. It must stay alive until run()
// returned or revoke() succeeded; the executor does not touch it after
// calling run().
struct job {
  void (*run)(job *) = nullptr;
  void *arg = nullptr;  // the poster's, for run()
  // After this job the thread waits about this many microseconds for the
  // next one before it sleeps (0: sleeps at once). For work that comes in
  // quick succession, such as the layers of one network.
  uint32_t linger_us = 0;

 private:
  friend class executor;
  enum where_t : uint8_t { NOWHERE, QUEUED, HANDED, TAKEN };
  job *prev_ = nullptr, *next_ = nullptr;  // the executor's queue
  void *to_ = nullptr;                     // the thread it was handed to
  where_t where_ = NOWHERE;
};

class executor {
 public:
  // At most `size` threads (1 ... 256). None starts before the first job.
  explicit executor(uint32_t size);
  // Waits for every job posted to have run, then ends the threads.
  ~executor();
  executor(const executor &) = delete;
  executor &operator=(const executor &) = delete;

  // The process's executor, sized by the worker-count rule. Never destroyed:
  // engines may be called from exit handlers.
  static executor &shared();

  // Queues `j` (which must not be queued or running): an idle thread takes
  // it at once; with none idle, a new thread starts if fewer than size()
  // run, else the next thread to finish a job takes it.
  void post(job &j);
  // True when `j` was posted and no thread has begun it: it is withdrawn
  // and will not run (the caller may run it itself). False once a thread
  // took it up.
  bool revoke(job &j);

  // Runs fn(ctx, 0) on the calling thread and offers fn(ctx, part) for
  // 0 < part < parts to the executor's threads; returns when every part
  // that ran has returned. A part no thread took up by the time the
  // caller's own returned is not run at all: fn takes its work from `ctx`
  // as it comes, until none is left, so the parts that run do all of it
  // and a part that starts late delays no one. Allocates nothing.
  void run_parts(uint32_t parts, void (*fn)(void *, uint32_t), void *ctx, uint32_t linger_us = 0);

  uint32_t size() const;
  // Raises the size to at least n (at most 256); never lowers it.
  void reserve(uint32_t n);
  // Threads started so far.
  uint32_t threads() const;
  // Jobs being run now.
  uint32_t busy() const;

  // `fn` runs on each thread, once: on the threads idle now before this
  // returns, on a busy one before its next job, on a new one as it starts
  // (e.g. a library's per-thread scratch, so that no job allocates it).
  // At most 8; adding the same function again changes nothing. Must not throw.
  void add_thread_start(void (*fn)());

  // Starts threads until min(n, size()) run and waits until each that is
  // not busy is idle with its thread-start functions run: for a caller that
  // will soon split work across them and wants nothing of that done then.
  void prepare_threads(uint32_t n);

 private:
  struct worker;

  // The first parameter is the lock on mu_ the caller holds.
  void start_thread(const std::unique_lock<std::mutex> &);
  void unlink(const std::unique_lock<std::mutex> &, job &j);
  void wait_ready(std::unique_lock<std::mutex> &g);
  static void *entry(void *w);
  void loop(worker *w);

  mutable std::mutex mu_;
  uint32_t size_;
  uint32_t started_ = 0;
  uint32_t busy_ = 0;
  bool quit_ = false;
  job *head_ = nullptr, *tail_ = nullptr;  // jobs waiting for a thread, oldest first
  std::vector<worker *> idle_;             // threads waiting for a job, most recent last
  std::unique_ptr<worker[]> workers_;      // the first started_ have a thread
  std::atomic<bool> quitting_{false};      // the same as quit_, for lingering threads
  std::condition_variable ready_cv_;       // prepare_threads, add_thread_start
  uint32_t preparers_ = 0;                 // callers waiting on ready_cv_
  static const uint32_t MAX_STARTS = 8;
  void (*starts_[MAX_STARTS])() = {};
  std::atomic<uint32_t> nstarts_{0};
};

}  // namespace zelk_sim_engine

#endif
