#include "executor.h"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include "default_workers.h"

namespace zelk_sim_engine {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Spins up to about `us` microseconds for `done()`; false if it did not come.
template <class F>
bool spin_for(F done, uint32_t us) {
  if (us == 0) return done();
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();  // lets a thread waiting for this core run (more threads than cores)
  }
}

// Woken, a batch thread does not pre-empt a thread already running on its
// processor but takes a free one, or waits its turn. Most jobs an engine
// hands over are taken back by the thread that waits for them, so waking a
// thread would otherwise interrupt the application's threads for nothing.
void background() {
#if defined(__linux__) && defined(SCHED_BATCH)
  sched_param p{};
  p.sched_priority = 0;
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &p);
#endif
}

// The C library sets up a thread's allocation state (its arena, its cache)
// at the thread's first allocation: done as the thread starts, not in its
// first job.
void prime_allocator() {
  void *volatile p = malloc(1);
  free(p);
}

const uint32_t MAX_THREADS = 256;

}  // namespace

struct executor::worker {
  executor *owner = nullptr;
  std::condition_variable cv;
  std::atomic<job *> slot{nullptr};  // a job handed over, not yet taken up
  bool sleeping = false;             // waiting on cv (mu_)
  bool waiting = false;              // idle, its thread-start functions run (mu_)
  bool busy = false;                 // running a job (mu_)
  uint32_t starts_done = 0;          // thread-start functions run so far
  uint32_t linger_us = 0;            // of the last job it ran
  pthread_t thread;
};

executor::executor(uint32_t size)
    : size_(std::max(1u, std::min(size, MAX_THREADS))), workers_(new worker[MAX_THREADS]) {
  // Made here, so that starting a thread later allocates nothing of ours;
  // every thread can be idle at once, so the list never grows after this.
  idle_.reserve(MAX_THREADS);
  for (uint32_t i = 0; i < MAX_THREADS; ++i) workers_[i].owner = this;
}

executor::~executor() {
  {
    std::unique_lock<std::mutex> g(mu_);
    quit_ = true;
    quitting_.store(true);
    for (worker *w : idle_)
      if (w->sleeping) w->cv.notify_one();
  }
  for (uint32_t i = 0; i < started_; ++i) (void)pthread_join(workers_[i].thread, nullptr);
}

executor &executor::shared() {
  static executor *e = new executor(default_workers());
  return *e;
}

uint32_t executor::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return size_;
}

uint32_t executor::threads() const {
  std::lock_guard<std::mutex> g(mu_);
  return started_;
}

uint32_t executor::busy() const {
  std::lock_guard<std::mutex> g(mu_);
  return busy_;
}

void executor::reserve(uint32_t n) {
  std::unique_lock<std::mutex> g(mu_);
  size_ = std::max(size_, std::min(n, MAX_THREADS));
  // Jobs waiting for a thread get the new ones.
  uint32_t waiting = 0;
  for (job *j = head_; j != nullptr; j = j->next_) ++waiting;
  while (waiting-- > 0 && started_ < size_) start_thread(g);
}

void executor::add_thread_start(void (*fn)()) {
  std::unique_lock<std::mutex> g(mu_);
  const uint32_t n = nstarts_.load();
  for (uint32_t i = 0; i < n; ++i)
    if (starts_[i] == fn) return;
  if (n == MAX_STARTS || fn == nullptr) return;
  starts_[n] = fn;
  nstarts_.store(n + 1, std::memory_order_release);
  // Idle threads run it now, not in the job they are handed next.
  for (worker *w : idle_)
    if (w->sleeping) w->cv.notify_one();
  wait_ready(g);
}

void executor::prepare_threads(uint32_t n) {
  std::unique_lock<std::mutex> g(mu_);
  n = std::min(n, size_);
  while (started_ < n) {
    const uint32_t was = started_;
    start_thread(g);
    if (started_ == was) break;
  }
  wait_ready(g);
}

void executor::wait_ready(std::unique_lock<std::mutex> &g) {
  auto ready = [&]() {
    for (uint32_t i = 0; i < started_; ++i) {
      const worker &w = workers_[i];
      if (!w.busy && !(w.waiting && w.starts_done == nstarts_.load())) return false;
    }
    return true;
  };
  preparers_++;
  ready_cv_.wait(g, ready);
  preparers_--;
}

void *executor::entry(void *arg) {
  worker *w = static_cast<worker *>(arg);
  w->owner->loop(w);
  return nullptr;
}

void executor::start_thread(const std::unique_lock<std::mutex> &) {
  // A thread that cannot be had leaves the job queued, for a thread that
  // runs or for its poster to revoke.
  if (started_ == MAX_THREADS) return;
  worker &w = workers_[started_];
  if (pthread_create(&w.thread, nullptr, &executor::entry, &w) == 0) started_++;
}

void executor::unlink(const std::unique_lock<std::mutex> &, job &j) {
  (j.prev_ != nullptr ? j.prev_->next_ : head_) = j.next_;
  (j.next_ != nullptr ? j.next_->prev_ : tail_) = j.prev_;
  j.prev_ = j.next_ = nullptr;
}

void executor::post(job &j) {
  worker *wake = nullptr;
  {
    std::unique_lock<std::mutex> g(mu_);
    if (!idle_.empty()) {
      worker *w = idle_.back();
      idle_.pop_back();
      j.where_ = job::HANDED;
      j.to_ = w;
      w->slot.store(&j);
      if (w->sleeping) wake = w;
    } else {
      j.where_ = job::QUEUED;
      j.to_ = nullptr;
      j.prev_ = tail_;
      j.next_ = nullptr;
      (tail_ != nullptr ? tail_->next_ : head_) = &j;
      tail_ = &j;
      if (started_ < size_) start_thread(g);
    }
  }
  // Signalled after the lock is let go: the woken thread needs it.
  if (wake != nullptr) wake->cv.notify_one();
}

bool executor::revoke(job &j) {
  std::unique_lock<std::mutex> g(mu_);
  if (j.where_ == job::QUEUED) {
    unlink(g, j);
    j.where_ = job::NOWHERE;
    return true;
  }
  if (j.where_ == job::HANDED) {
    worker *w = static_cast<worker *>(j.to_);
    if (w->slot.load() != &j) return false;
    j.where_ = job::NOWHERE;
    j.to_ = nullptr;
    // The thread has not taken it up: it takes the oldest job waiting for a
    // thread instead, or is idle again.
    job *next = head_;
    if (next == nullptr) {
      w->slot.store(nullptr);
      idle_.push_back(w);
      return true;
    }
    unlink(g, *next);
    next->where_ = job::HANDED;
    next->to_ = w;
    w->slot.store(next);
    const bool wake = w->sleeping;
    g.unlock();
    if (wake) w->cv.notify_one();
    return true;
  }
  return false;
}

void executor::loop(worker *w) {
  background();
  prime_allocator();
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    job *j = head_;
    if (j != nullptr) {
      unlink(g, *j);
    } else {
      if (quit_) return;
      const uint32_t n = nstarts_.load();
      if (w->starts_done < n) {
        g.unlock();
        while (w->starts_done < n) starts_[w->starts_done++]();
        g.lock();
        continue;
      }
      idle_.push_back(w);
      w->waiting = true;
      if (preparers_ != 0) ready_cv_.notify_all();
      auto called = [&]() { return w->slot.load() != nullptr || quit_ || w->starts_done != nstarts_.load(); };
      if (w->linger_us != 0) {
        g.unlock();
        spin_for([&]() { return w->slot.load(std::memory_order_relaxed) != nullptr || quitting_.load(); },
                 w->linger_us);
        g.lock();
      }
      while (!called()) {
        w->sleeping = true;
        w->cv.wait(g);
        w->sleeping = false;
      }
      w->waiting = false;
      j = w->slot.exchange(nullptr);
      if (j == nullptr) {  // ending, or a thread-start function to run
        idle_.erase(std::find(idle_.begin(), idle_.end(), w));
        if (quit_ && head_ == nullptr) return;
        continue;
      }
    }
    j->where_ = job::TAKEN;
    j->to_ = nullptr;
    w->linger_us = j->linger_us;
    w->busy = true;
    busy_++;
    g.unlock();
    const uint32_t n = nstarts_.load(std::memory_order_acquire);
    while (w->starts_done < n) starts_[w->starts_done++]();
    j->run(j);  // j may be gone once this returns
    g.lock();
    w->busy = false;
    busy_--;
  }
}

namespace {

// One call of run_parts: its helper jobs and the count of those that ended.
struct parts_call {
  void (*fn)(void *, uint32_t);
  void *ctx;
  std::atomic<uint32_t> ended{0};
  std::mutex m;
  std::condition_variable cv;
};

struct part_job {
  job j;
  parts_call *call;
  uint32_t part;
};

void run_part(job *j) {
  part_job *p = static_cast<part_job *>(j->arg);
  parts_call *c = p->call;
  c->fn(c->ctx, p->part);
  // Counted under the lock: the caller takes it before it returns, so the
  // call's record outlives this.
  std::lock_guard<std::mutex> l(c->m);
  c->ended.fetch_add(1);
  c->cv.notify_one();
}

}  // namespace

void executor::run_parts(uint32_t parts, void (*fn)(void *, uint32_t), void *ctx, uint32_t linger_us) {
  if (parts <= 1) {
    if (parts == 1) fn(ctx, 0);
    return;
  }
  if (parts > MAX_THREADS) parts = MAX_THREADS;
  parts_call c;
  c.fn = fn;
  c.ctx = ctx;
  part_job helpers[MAX_THREADS - 1];
  for (uint32_t i = 1; i < parts; ++i) {
    part_job &h = helpers[i - 1];
    h.j.run = run_part;
    h.j.arg = &h;
    h.j.linger_us = linger_us;
    h.call = &c;
    h.part = i;
    post(h.j);
  }
  fn(ctx, 0);
  // What no thread took up is not run: its work was taken from ctx by the
  // parts that ran.
  uint32_t taken = 0;
  for (uint32_t i = 1; i < parts; ++i)
    if (!revoke(helpers[i - 1].j)) ++taken;
  spin_for([&]() { return c.ended.load() == taken; }, linger_us);
  std::unique_lock<std::mutex> l(c.m);
  c.cv.wait(l, [&]() { return c.ended.load() == taken; });
}

}  // namespace zelk_sim_engine
