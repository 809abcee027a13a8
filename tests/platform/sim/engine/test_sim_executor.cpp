// The simulator's executor: threads started on need and never more than its
// size, the size's rule, jobs from many threads each run exactly once (or
// revoked), every posted job run before it is destroyed, and posting,
// running and revoking allocate nothing once the threads are up.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "executor.h"

// Every allocation of the process through operator new is counted.
std::atomic<long> g_allocations{0};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
__attribute__((noinline)) void *operator new(size_t n) {
  g_allocations.fetch_add(1);
  if (void *p = malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void *p) noexcept { free(p); }
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

using zelk_sim_engine::executor;
using zelk_sim_engine::job;

// A gate jobs wait at until it opens.
class gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> g(m_);
    arrived_++;
    cv_.notify_all();
    cv_.wait(g, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until n jobs wait at the gate.
  bool await(int n) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return arrived_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

struct counted_job {
  job j;
  std::atomic<int> *count = nullptr;
  gate *at = nullptr;
  int sleep_us = 0;
  counted_job() {
    j.arg = this;
    j.run = [](job *self) {
      counted_job *c = static_cast<counted_job *>(self->arg);
      if (c->at != nullptr) c->at->wait();
      if (c->sleep_us != 0) std::this_thread::sleep_for(std::chrono::microseconds(c->sleep_us));
      c->count->fetch_add(1);
    };
  }
};

bool eventually(const std::function<bool()> &f) {
  for (int i = 0; i < 20000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

TEST(SimExecutor, StartsThreadsOnNeedUpToItsSize) {
  std::atomic<int> ran(0);
  gate g;
  std::vector<counted_job> jobs(6);
  {
    executor e(4);
    EXPECT_EQ(e.size(), 4u);
    EXPECT_EQ(e.threads(), 0u);  // none before the first job
    for (counted_job &c : jobs) {
      c.count = &ran;
      c.at = &g;
    }
    e.post(jobs[0].j);
    ASSERT_TRUE(g.await(1));
    EXPECT_EQ(e.threads(), 1u);
    // Three more jobs while every thread is busy: three more threads.
    for (int i = 1; i < 4; ++i) e.post(jobs[i].j);
    ASSERT_TRUE(g.await(4));
    EXPECT_EQ(e.threads(), 4u);
    EXPECT_EQ(e.busy(), 4u);
    // Beyond the size, jobs wait for a thread.
    e.post(jobs[4].j);
    e.post(jobs[5].j);
    EXPECT_EQ(e.threads(), 4u);
    g.open();
    ASSERT_TRUE(eventually([&] { return ran.load() == 6; }));
    EXPECT_EQ(e.threads(), 4u);
    // An idle thread takes the next job: no new thread.
    std::atomic<int> more(0);
    counted_job one;
    one.count = &more;
    ASSERT_TRUE(eventually([&] { return e.busy() == 0; }));
    e.post(one.j);
    ASSERT_TRUE(eventually([&] { return more.load() == 1; }));
    EXPECT_EQ(e.threads(), 4u);
  }
  EXPECT_EQ(ran.load(), 6);
}

TEST(SimExecutor, SizeFollowsTheWorkerRuleAndOnlyGrows) {
  executor &s = executor::shared();
  const char *env = getenv("ZELK_SIM_WORKERS");
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const uint32_t cores = static_cast<uint32_t>(CPU_COUNT(&set));
  const uint32_t want = env != nullptr && atoi(env) > 0 ? static_cast<uint32_t>(atoi(env)) : cores;
  EXPECT_EQ(s.size(), want);
  EXPECT_LE(s.threads(), s.size());

  executor e(2);
  e.reserve(1);
  EXPECT_EQ(e.size(), 2u);
  e.reserve(5);
  EXPECT_EQ(e.size(), 5u);
  e.reserve(1000);
  EXPECT_EQ(e.size(), 256u);
  EXPECT_EQ(e.threads(), 0u);  // sizing starts nothing
  EXPECT_EQ(executor(0).size(), 1u);
}

// Eight threads post jobs at once and revoke some: each job runs exactly
// once, on the executor or (revoked) on its poster.
TEST(SimExecutor, ManyConcurrentPostersEachJobOnce) {
  executor e(3);
  const int kPosters = 8, kJobs = 400;
  std::vector<std::atomic<int>> runs(kPosters * kJobs);
  for (std::atomic<int> &r : runs) r.store(0);
  std::atomic<int> revoked(0);
  struct one {
    job j;
    std::atomic<int> *runs;
  };
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      std::vector<one> mine(kJobs);
      for (int i = 0; i < kJobs; ++i) {
        mine[i].runs = &runs[p * kJobs + i];
        mine[i].j.arg = &mine[i];
        mine[i].j.run = [](job *j) { static_cast<one *>(j->arg)->runs->fetch_add(1); };
        e.post(mine[i].j);
        if (i % 3 == 0 && e.revoke(mine[i].j)) {
          revoked.fetch_add(1);
          mine[i].j.run(&mine[i].j);
        }
      }
      // The records stay until every job of this poster ran.
      for (int i = 0; i < kJobs; ++i)
        while (runs[p * kJobs + i].load() == 0) std::this_thread::yield();
    });
  for (std::thread &t : posters) t.join();
  int wrong = 0;
  for (std::atomic<int> &r : runs) wrong += r.load() != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(e.threads(), 3u);
  // A job a thread has begun cannot be revoked.
  gate g;
  std::atomic<int> ran(0);
  counted_job busy;
  busy.count = &ran;
  busy.at = &g;
  e.post(busy.j);
  ASSERT_TRUE(g.await(1));
  EXPECT_FALSE(e.revoke(busy.j));
  g.open();
  ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
  EXPECT_FALSE(e.revoke(busy.j));  // nor one that ran
}

// A job revoked before its thread took it up leaves that thread to the
// jobs waiting behind it: with one thread, every job not revoked still runs.
TEST(SimExecutor, RevokingAHandedJobLeavesNoJobStranded) {
  executor e(1);
  e.prepare_threads(1);
  std::atomic<int> ran(0);
  int kept = 0;
  for (int round = 0; round < 2000; ++round) {
    counted_job a, b, c;
    a.count = b.count = c.count = &ran;
    e.post(a.j);  // handed to the idle thread
    e.post(b.j);  // waits for it
    e.post(c.j);
    if (e.revoke(a.j)) a.j.run(&a.j);
    if (e.revoke(c.j)) c.j.run(&c.j);
    ++kept;
    ASSERT_TRUE(eventually([&] { return ran.load() == 3 * kept; })) << "round " << round;
    ASSERT_TRUE(eventually([&] { return e.busy() == 0; }));
  }
}

// Destroyed with jobs running and queued: every one runs before it is gone.
TEST(SimExecutor, ShutdownRunsTheWorkInFlight) {
  std::atomic<int> ran(0);
  std::vector<counted_job> jobs(40);
  {
    executor e(2);
    for (counted_job &c : jobs) {
      c.count = &ran;
      c.sleep_us = 500;
      e.post(c.j);
    }
  }
  EXPECT_EQ(ran.load(), 40);
}

// Every unit of work of a split is done exactly once, whichever parts ran.
TEST(SimExecutor, RunPartsDoesAllTheWorkOnce) {
  executor e(4);
  struct work {
    std::atomic<uint32_t> next{0};
    std::vector<std::atomic<int>> done;
    std::atomic<uint32_t> parts_seen{0};
    explicit work(size_t n) : done(n) {
      for (std::atomic<int> &d : done) d.store(0);
    }
  };
  for (uint32_t parts : {1u, 2u, 4u, 9u}) {
    work w(5000);
    e.run_parts(parts, [](void *ctx, uint32_t part) {
      work &x = *static_cast<work *>(ctx);
      x.parts_seen.fetch_or(1u << part);
      for (uint32_t i; (i = x.next.fetch_add(1)) < x.done.size();) x.done[i].fetch_add(1);
    }, &w, 50);
    int wrong = 0;
    for (std::atomic<int> &d : w.done) wrong += d.load() != 1;
    EXPECT_EQ(wrong, 0) << parts << " parts";
    EXPECT_TRUE(w.parts_seen.load() & 1u);  // the caller's own part always runs
    EXPECT_EQ(w.parts_seen.load() >> parts, 0u);
  }
  EXPECT_LE(e.threads(), 4u);
}

void note_start() { g_allocations.load(); }
std::atomic<int> g_started{0};
void count_start() { g_started.fetch_add(1); }

// Once the threads are up, posting, running, revoking and splitting
// allocate nothing; a thread-start function runs once per thread.
TEST(SimExecutor, NoAllocationPerJobAfterWarmUp) {
  executor e(3);
  e.add_thread_start(count_start);
  e.add_thread_start(count_start);  // once only
  e.prepare_threads(3);
  EXPECT_EQ(e.threads(), 3u);
  EXPECT_EQ(g_started.load(), 3);
  std::atomic<int> ran(0);
  std::vector<counted_job> jobs(16);
  for (counted_job &c : jobs) c.count = &ran;
  struct ctx_t {
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> sum{0};
  } ctx;
  auto fn = [](void *c, uint32_t) {
    ctx_t &x = *static_cast<ctx_t *>(c);
    while (x.next.fetch_add(1) < 64) x.sum.fetch_add(1);
  };
  const long before = g_allocations.load();
  int expected = 0;
  for (int round = 0; round < 50; ++round) {
    for (counted_job &c : jobs) e.post(c.j);
    for (size_t i = 0; i < jobs.size(); i += 4)
      if (e.revoke(jobs[i].j)) jobs[i].j.run(&jobs[i].j);
    expected += static_cast<int>(jobs.size());
    while (ran.load() != expected) std::this_thread::yield();
    while (e.busy() != 0) std::this_thread::yield();  // the records are reposted next round
    ctx.next.store(0);
    e.run_parts(3, fn, &ctx, 20);
  }
  const long during = g_allocations.load() - before;
  EXPECT_EQ(during, 0);
  EXPECT_EQ(ctx.sum.load(), 50u * 64u);
  EXPECT_EQ(e.threads(), 3u);
  EXPECT_EQ(g_started.load(), 3);
  // Added later, a thread-start function runs on the idle threads at once.
  e.add_thread_start(note_start);
  e.add_thread_start([] { g_started.fetch_add(10); });
  EXPECT_EQ(g_started.load(), 33);
}

}  // namespace
