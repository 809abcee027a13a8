// The lock, the periodic thread and the node pool.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fp_detect/memory_pool.h"
#include "fp_detect/mutex.h"
#include "fp_detect/thread.h"
#include "log_lines.h"

using namespace fp_entry_test;
using ZELK_NS::CAutoMutex;
using ZELK_NS::CMutex;
using ZELK_NS::CThread;
using ZELK_NS::memory_pool;

namespace {

// The kind picks which blocks and free list a call works on; the tests check the counts of each
// kind separately.
const int R = memory_pool::kResultNode;
const int T = memory_pool::kTrackNode;

uint8_t *at(void *p) { return static_cast<uint8_t *>(p); }

TEST(Mutex, UsedBeforeCreateWarnsOnEveryWaitAndRelease) {
  CMutex m;
  const std::string wait = warn("mutex", "Wait", 80, "mutex not create");
  const std::string release = warn("mutex", "Release", 116, "mutex not create");
  int ret = 0;
  // The second round shows that the warning is repeated on later calls and not given just once.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(captured([&] { m.Wait(); }), wait);
    EXPECT_EQ(captured([&] { ret = m.Release(); }), release);
    EXPECT_EQ(ret, 4);
  }
  // The guard waits in its constructor and releases in its destructor, which runs before the
  // lambda ends. The captured text is therefore both warnings, in that order.
  EXPECT_EQ(captured([&] { CAutoMutex guard(&m); }), wait + release);
  EXPECT_EQ(captured([&] { ret = m.Close(); }), trace("mutex", "Close", 60));
  // The whole output is compared, so a null lock gives one trace at construction and nothing when
  // the guard is destroyed.
  EXPECT_EQ(captured([&] { CAutoMutex guard(nullptr); }), trace("mutex", "CAutoMutex", 149));
}

TEST(Mutex, CreateOnceThenLocksQuietly) {
  CMutex m;
  ASSERT_EQ(m.Create(), 0);
  int ret = 0;
  // The second Create is refused with a trace and a non-zero result, but the existing lock stays
  // usable, as the quiet guard below shows.
  EXPECT_EQ(captured([&] { ret = m.Create(); }), trace("mutex", "Create", 38));
  EXPECT_NE(ret, 0);
  EXPECT_TRUE(m.IsCreated());
  EXPECT_EQ(captured([&] { CAutoMutex guard(&m); }), "");
  EXPECT_EQ(m.Close(), 0);
  EXPECT_FALSE(m.IsCreated());
  EXPECT_EQ(m.Create(), 0) << "a closed lock can be created again";
}

// Records every sleep of the worker and lets the test wait for a number of
// them; the sleep numbered `hold_at` (1-based) waits until the test lets go.
struct SleepLog {
  // Guards slices and released. The one condition variable serves both directions: the worker
  // announces a new slice, and the test lets a held worker go on.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> slices;
  // Compared with the count after a push, which is at least 1, so 0 means that no sleep is held.
  size_t hold_at = 0;
  bool released = false;
  // The slice is recorded and announced before the hold. A test that returns from wait_for(n) with
  // hold_at set to n therefore knows that the worker is still inside sleep n.
  void add(int ms) {
    std::unique_lock<std::mutex> lk(mu);
    slices.push_back(ms);
    cv.notify_all();
    if (slices.size() == hold_at) cv.wait(lk, [&] { return released; });
  }
  // The result can be larger than n, because an unheld worker goes on adding slices while the
  // caller wakes up.
  size_t wait_for(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return slices.size() >= n; });
    return slices.size();
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    released = true;
    cv.notify_all();
  }
  // Returns a copy made under the lock, so it may be called while the worker is still adding
  // slices.
  std::vector<int> snapshot() {
    std::lock_guard<std::mutex> lk(mu);
    return slices;
  }
};
// The sleep hook is a plain function with no context argument, so it finds the log of the running
// test through this pointer. Each test stops its worker before the fixture and its log are
// destroyed.
SleepLog *g_log = nullptr;
void logged_sleep(int ms) {
  g_log->add(ms);
  // The real pause is 200000 ns, or 0.2 ms, whatever was asked for. An interval of 250 ms in three
  // slices then passes in well under a real slice, yet the worker still yields the processor.
  struct timespec ts = {0, 200000};
  nanosleep(&ts, nullptr);
}

struct Thread : ::testing::Test {
  SleepLog log;
  memory_pool pool;
  void SetUp() override {
    g_log = &log;
    // A null hook selects the normal function, so threads are really created here and just the
    // sleep is replaced.
    CThread::set_hooks(nullptr, logged_sleep);
    pool.lock().Create();
  }
  void TearDown() override { CThread::set_hooks(nullptr, nullptr); }
};

TEST_F(Thread, SleepsTheIntervalInSlicesOf100Ms) {
  CThread t;
  ASSERT_EQ(t.Start(&pool, 250), 0);
  // Six slices cover two whole intervals, which shows that the remainder of 50 ms is followed by a
  // fresh interval. The worker may add more before Stop takes effect, so the comparison is limited
  // to the first six.
  log.wait_for(6);
  EXPECT_EQ(t.Stop(), 0);
  const std::vector<int> s = log.snapshot();
  ASSERT_GE(s.size(), 6u);
  EXPECT_EQ(std::vector<int>(s.begin(), s.begin() + 6), (std::vector<int>{100, 100, 50, 100, 100, 50}));
}

TEST_F(Thread, AStopDuringATenMinuteIntervalEndsWithTheCurrentSlice) {
  // Set before Start, because the worker reads it as soon as it begins to sleep.
  log.hold_at = 3;
  CThread t;
  ASSERT_EQ(t.Start(&pool, memory_pool::kCleanIntervalMs), 0);
  EXPECT_TRUE(t.IsRunning());
  log.wait_for(3);  // the worker is inside its third 100 ms slice
  std::string out;
  // Stop waits for the worker, which is held in its sleep. Called on this thread it would block
  // before the release below could run.
  std::thread stopper([&] { out = captured([&] { EXPECT_EQ(t.Stop(), 0); }); });
  while (t.IsRunning()) sched_yield();
  // The running flag is seen clear before the worker is let go. Released earlier, the worker could
  // find the flag still set and begin a fourth slice.
  log.release();
  stopper.join();
  EXPECT_EQ(log.snapshot(), (std::vector<int>{100, 100, 100})) << "no further slice once the flag is clear";
  EXPECT_EQ(out, info("thread", "ThreadFunc", 208, "quit thread object"));
}

TEST_F(Thread, StartStopMisuseAndANullObject) {
  CThread t;
  int ret = 0;
  EXPECT_EQ(captured([&] { ret = t.Stop(); }), trace("thread", "Stop", 117));
  EXPECT_NE(ret, 0);
  ASSERT_EQ(t.Start(&pool, 100000), 0);
  // The refused start leaves the first worker alone: the Stop that follows still succeeds.
  EXPECT_EQ(captured([&] { ret = t.Start(&pool, 100000); }), trace("thread", "Start", 64));
  EXPECT_EQ(ret, 3);
  EXPECT_EQ(t.Stop(), 0);

  // Starts as its own address, which is neither null nor 1, so the check below passes only on a
  // value that ThreadFunc returned.
  void *end = &end;
  EXPECT_EQ(captured([&] { end = CThread::ThreadFunc(nullptr); }), trace("thread", "ThreadFunc", 175));
  EXPECT_EQ(reinterpret_cast<intptr_t>(end), 1);
  CThread without_object;
  // A thread object that was never started has no object to work on and ends in the same way as a
  // null argument.
  EXPECT_EQ(captured([&] { end = CThread::ThreadFunc(&without_object); }), trace("thread", "ThreadFunc", 175));
  EXPECT_EQ(reinterpret_cast<intptr_t>(end), 1);
}

TEST_F(Thread, ZeroIntervalRepeatsTheWorkWithoutSleeping) {
  CThread t;
  // A block whose nodes are all free is left for the worker. When the block count drops to 0, at
  // least one cleaning pass has run.
  void *node = pool.acquire(R);
  ASSERT_EQ(pool.destroy(R, node), 0);
  ASSERT_EQ(pool.block_count(R), 1u);
  ASSERT_EQ(t.Start(&pool, 0), 0);
  while (pool.block_count(R) != 0) sched_yield();
  // The worker cleans without a pause during this loop, so a block can be freed between any two
  // rounds. Each acquire must still deliver a node that destroy accepts.
  for (int i = 0; i < 100; ++i) {
    void *n = pool.acquire(T);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(pool.destroy(T, n), 0);
  }
  captured([&] { EXPECT_EQ(t.Stop(), 0); });
  EXPECT_TRUE(log.snapshot().empty());
}

// Starts no thread. Start reports its own code 1 to the caller, not the 11 returned here.
int failing_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return 11; }

TEST_F(Thread, ACreationFailureIsReportedAndLeavesItStopped) {
  CThread::set_hooks(failing_create, logged_sleep);
  CThread t;
  int ret = 0;
  EXPECT_EQ(captured([&] { ret = t.Start(&pool, 100); }), info("thread", "Start", 104, "pthread_create failed"));
  EXPECT_EQ(ret, 1);
  EXPECT_FALSE(t.IsRunning());
  CThread::set_hooks(nullptr, logged_sleep);
  EXPECT_EQ(t.Start(&pool, 100), 0) << "a later start works";
  captured([&] { t.Stop(); });
}

struct Pool : ::testing::Test {
  memory_pool pool;
  void SetUp() override { ASSERT_EQ(pool.lock().Create(), 0); }
};

TEST_F(Pool, NodesComeFromBlocksOf8LastInFirstOut) {
  EXPECT_EQ(memory_pool::node_size(R), sizeof(fp_result));
  EXPECT_EQ(memory_pool::node_size(T), sizeof(fp_track));
  for (int k : {R, T}) {
    const uint32_t size = memory_pool::node_size(k);
    uint8_t *first = at(pool.acquire(k));
    ASSERT_NE(first, nullptr);
    // The first node handed out is the last of its block, node 7, so the block begins seven nodes
    // below it.
    uint8_t *base = first - 7 * size;
    EXPECT_EQ(pool.block_count(k), 1u);
    EXPECT_EQ(pool.free_count(k), 7u);
    std::vector<uint8_t *> got{first};
    for (int j = 6; j >= 0; --j) {
      got.push_back(at(pool.acquire(k)));
      EXPECT_EQ(got.back(), base + j * size) << "kind " << k << " node " << j;
    }
    EXPECT_EQ(pool.block_count(k), 1u);
    // got[3] is node 4 and got[1] is node 6. Given back in this order, they come out again as 6,
    // then 4.
    EXPECT_EQ(pool.destroy(k, got[3]), 0);
    EXPECT_EQ(pool.destroy(k, got[1]), 0);
    EXPECT_EQ(at(pool.acquire(k)), got[1]) << "the last given back is the next handed out";
    EXPECT_EQ(at(pool.acquire(k)), got[3]);
    // All eight nodes are out again at this point, so the free list is empty.
    uint8_t *ninth = at(pool.acquire(k));
    EXPECT_EQ(pool.block_count(k), 2u) << "a ninth node opens a second block";
    EXPECT_TRUE(ninth < base || ninth >= base + 8 * size);
  }
}

TEST_F(Pool, InvalidGiveBacksAreReportedAndChangeNothing) {
  uint8_t *node = at(pool.acquire(R));
  uint8_t *track = at(pool.acquire(T));
  // This node is given back for the "second give-back" case. As node 7 it also ends its block, so
  // adding one node size gives an address just past the block.
  ASSERT_EQ(pool.destroy(R, node), 0);
  ASSERT_EQ(pool.free_count(R), 8u);
  fp_result foreign;
  struct Case {
    const char *what;
    int kind;
    void *p;
  };
  const std::vector<Case> cases = {
      {"second give-back", R, node},
      {"middle of a node", R, node + 1},
      {"one node short of the block end", R, node + memory_pool::node_size(R) - 4},
      {"past the block", R, node + memory_pool::node_size(R)},
      {"foreign", R, &foreign},
      {"other kind", R, track},
      {"null", T, nullptr},
  };
  for (const Case &c : cases) {
    // The same judgement, asked quietly first (a list walk asks before it
    // reads a node).
    bool out = true;
    // handed_out gives its answer without output, while destroy reports the same pointer.
    EXPECT_EQ(captured([&] { out = pool.handed_out(c.kind, c.p); }), "") << c.what;
    EXPECT_FALSE(out) << c.what;
    int ret = 0;
    EXPECT_EQ(captured([&] { ret = pool.destroy(c.kind, c.p); }), invalid_object(c.p)) << c.what;
    EXPECT_NE(ret, 0) << c.what;
  }
  EXPECT_EQ(pool.free_count(R), 8u);
  EXPECT_EQ(pool.free_count(T), 7u);
  EXPECT_TRUE(pool.handed_out(T, track));
  EXPECT_EQ(pool.destroy(T, track), 0);
  EXPECT_FALSE(pool.handed_out(T, track));
}

TEST_F(Pool, CleaningFreesOnlyWhollyFreeBlocksAndSortsTheFreeList) {
  const uint32_t size = memory_pool::node_size(R);
  std::vector<uint8_t *> a;
  for (int i = 0; i < 8; ++i) a.push_back(at(pool.acquire(R)));
  // The first block is used up by the eight nodes in a, so this one comes from a new block, which
  // then has 7 free nodes.
  uint8_t *b_out = at(pool.acquire(R));  // the second block, node 7
  uint8_t *b_base = b_out - 7 * size;
  uint8_t *t_out = at(pool.acquire(T));
  ASSERT_EQ(pool.block_count(R), 2u);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(pool.destroy(R, a[i]), 0);
  // The result is the number of blocks freed. The first block has 7 of its 8 nodes back and must
  // stay.
  EXPECT_EQ(pool.clean_pass(), 0) << "one node of each block still out";
  EXPECT_EQ(pool.block_count(R), 2u);
  EXPECT_EQ(pool.block_count(T), 1u);
  ASSERT_EQ(pool.destroy(R, a[7]), 0);
  // Before this pass 15 nodes are free, 8 of the first block and 7 of the second. The first block
  // takes its 8 entries out of the free list with it.
  EXPECT_EQ(pool.clean_pass(), 1);
  EXPECT_EQ(pool.block_count(R), 1u);
  EXPECT_EQ(pool.free_count(R), 7u);
  EXPECT_EQ(pool.block_count(T), 1u);
  for (int j = 6; j >= 0; --j) EXPECT_EQ(at(pool.acquire(R)), b_base + j * size) << "sorted free list, node " << j;
  int ret = 0;
  // This address lies in no block that the pool still holds, so it is judged like a foreign
  // pointer.
  EXPECT_EQ(captured([&] { ret = pool.destroy(R, a[0]); }), invalid_object(a[0])) << "the freed block is gone";
  EXPECT_NE(ret, 0);
  ASSERT_EQ(pool.destroy(T, t_out), 0);
  EXPECT_EQ(pool.clean_pass(), 1);
  EXPECT_EQ(pool.block_count(T), 0u);
  EXPECT_EQ(pool.free_count(T), 0u);
}

TEST_F(Pool, TheCleaningThreadReturnsFreeBlocksAndDestroyFreesTheRest) {
  CThread thread;
  int ret = 0;
  EXPECT_EQ(captured([&] { ret = pool.init_pool(thread, 5); }), trace("mutex", "Create", 38))
      << "the lock made in SetUp already exists";
  ASSERT_EQ(ret, 0);
  // The second call fails at Start because the thread is running, and init_pool hands on Start's
  // code 3.
  EXPECT_EQ(captured([&] { ret = pool.init_pool(thread, 5); }),
            trace("mutex", "Create", 38) + trace("thread", "Start", 64) + trace("memory_pool", "init_pool", 46));
  EXPECT_EQ(ret, 3);
  // One node of kind T stays out and the R node goes back, so the worker may free the R block but
  // not the T block.
  void *keep = pool.acquire(T);
  void *back = pool.acquire(R);
  ASSERT_EQ(pool.destroy(R, back), 0);
  while (pool.block_count(R) != 0) sched_yield();
  EXPECT_EQ(pool.block_count(T), 1u) << "a block with a node out stays";
  ASSERT_NE(keep, nullptr);
  captured([&] { EXPECT_EQ(pool.destroy_pool(thread), 0); });
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_FALSE(pool.lock().IsCreated());
  // destroy_pool has closed the lock, so it is created again before the pool is queried.
  EXPECT_EQ(pool.lock().Create(), 0);
  EXPECT_EQ(pool.block_count(T), 0u) << "destroy frees blocks whatever their nodes";
  EXPECT_EQ(pool.free_count(T), 0u);
}

TEST_F(Pool, DestroyWithoutARunningThreadIsTraced) {
  CThread thread;
  ASSERT_NE(pool.acquire(R), nullptr);
  // The failed Stop is traced twice, by the thread and by the pool, but the lock is closed all the
  // same.
  EXPECT_EQ(captured([&] { pool.destroy_pool(thread); }),
            trace("thread", "Stop", 117) + trace("memory_pool", "destroy_pool", 57));
  EXPECT_FALSE(pool.lock().IsCreated());
}

}  // namespace
