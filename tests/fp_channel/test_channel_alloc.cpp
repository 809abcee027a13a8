// Allocations of the channel's steady cycles, and a pool that cannot grow.
// This program replaces the
// global operator new to count the heap allocations made through it and to
// refuse one nothrow allocation on request; chip memory is counted by the
// simulator. Allocations made by the platform simulator's own code (the
// libraries standing in for the chip's engines) are not the library's and
// are not counted: the caller of operator new is looked up with dladdr.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "fp_detect/detect/detect_ctrl.h"
#include "fp_detect/ivs_ch.h"
#include "fp_rules.h"
#include "fp_scene.h"
#include "fp_test_models.h"
#include "log_lines.h"
#include "zelk_sim_mmz.h"

namespace {

extern "C" void *__real_malloc(size_t n);

std::atomic<uint64_t> g_news(0);
std::atomic<int> g_fail_nothrow(0);  // the nth nothrow allocation from now returns null

// True when `address` lies in one of the simulator's libraries.
bool in_simulator(void *address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
  const char *name = strrchr(info.dli_fname, '/');
  name = name != nullptr ? name + 1 : info.dli_fname;
  return strcmp(name, "libive.so") == 0 || strcmp(name, "libnnie.so") == 0 || strcmp(name, "libmpi.so") == 0;
}

// True when the simulator is among the callers: its container code may run
// from this program's copy of a template, so the whole chain is looked at.
bool from_simulator(void *caller) {
  if (in_simulator(caller)) return true;
  void *frames[12];
  const int n = backtrace(frames, 12);
  for (int i = 0; i < n; ++i)
    if (in_simulator(frames[i])) return true;
  return false;
}

std::atomic<bool> g_counting(false);

__attribute__((noinline)) void *counted_from(size_t n, void *caller) {
  if (g_counting.load(std::memory_order_relaxed) && !from_simulator(caller))
    g_news.fetch_add(1, std::memory_order_relaxed);
  return __real_malloc(n == 0 ? 1 : n);
}

#define counted(n) counted_from((n), __builtin_return_address(0))

void *counted_nothrow(size_t n, void *caller) {
  const int left = g_fail_nothrow.load();
  if (left > 0 && g_fail_nothrow.fetch_sub(1) == 1) return nullptr;
  return counted_from(n, caller);
}

}  // namespace

// The program is linked with --wrap=malloc: a direct malloc of exactly
// g_fail_malloc_size bytes (a node block of the pool) fails while set.
// operator new takes its memory from the real malloc, so no container of
// the cycle is refused by it.
std::atomic<size_t> g_fail_malloc_size(0);
extern "C" void *__wrap_malloc(size_t n) {
  if (n != 0 && n == g_fail_malloc_size.load()) return nullptr;
  return __real_malloc(n);
}

void *operator new(size_t n) {
  void *p = counted(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void *operator new[](size_t n) {
  void *p = counted(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  return counted_nothrow(n, __builtin_return_address(0));
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
  return counted_nothrow(n, __builtin_return_address(0));
}
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }

namespace {

using fp_entry_test::captured;
using fp_entry_test::trace;
using fp_scene::frame;
using zelk_test_networks::picture;
using ZELK_NS::detect_ctrl;
using ZELK_NS::ivs_ch;

fp_rule whole_picture() { return fp_rules::whole_picture(OBJ_FACE | OBJ_PERSON | OBJ_CAR); }

class ChannelAlloc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(detect_ctrl::init(fp_test_models::directory()), 0); }
  static void TearDownTestSuite() { detect_ctrl::uninit(); }
};

TEST_F(ChannelAlloc, SteadyCyclesAllocateNeitherChipMemoryNorHeap) {
  // A person and a car moving back and forth over a 1920 x 1080 frame, with
  // an area and a mask set, the result list read and released, the track
  // list taken and given back and the track info asked every cycle.
  std::vector<frame *> frames;
  for (int f = 0; f < 6; ++f) {
    const int step = f < 3 ? f : 6 - f;
    picture pic(1920, 1080);
    pic.fill(4 * (32 + 16 * step), 192, 192, 448, zelk_test_networks::kGreen);
    pic.fill(4 * (160 + 16 * step), 640, 320, 192, zelk_test_networks::kRed);
    frames.push_back(new frame(pic, IMG_YVU420SP));
  }
  ivs_ch ch;
  ASSERT_EQ(ch.start(), 0);
  const fp_rule area = whole_picture();
  ASSERT_EQ(ch.do_rule(0, &area), 0);
  fp_mask mask;
  memset(&mask, 0, sizeof(mask));
  mask.point_count = 3;  // a small triangle in a corner, away from the objects
  mask.points[1].x.numerator = 4;
  mask.points[2].y.numerator = 4;
  ASSERT_EQ(ch.set_mask(0, &mask), 0);

  int events = 0, track_nodes = 0;
  auto cycle = [&](int f) {
    ASSERT_EQ(ch.detect(frames[static_cast<size_t>(f % 6)]->image()), 0);
    fp_result *list = nullptr;
    int count = 0;
    ch.get_result_list(&list, &count);
    events += count;
    fp_track *tracks = nullptr;
    ASSERT_EQ(ch.get_track_list(&tracks, &count), 0);
    track_nodes += count;
    if (tracks != nullptr) {
      fp_track_info info;
      ASSERT_EQ(ch.get_track_info(tracks->track_id, &info), 0);
    }
    ASSERT_EQ(ch.release_track_list(tracks), 0);
    ASSERT_EQ(ch.release_result_list(list), 0);
  };
  for (int f = 0; f < 6; ++f) cycle(f);  // the first frames grow every buffer
  ASSERT_GT(events, 0) << "the scene is reported";

  // Each steady cycle, then its two detectors once more on the same analysis
  // image: neither allocates once the first frames have grown every vector.
  std::vector<ZELK_NS::detect_box> faces, persons;
  ch.detectors().detect(ch.analysis_image(), faces, persons);  // these vectors' first growth
  zelk_sim_mmz_counters before, after;
  zelk_sim_mmz_get_counters(&before);
  uint64_t cycle_news = 0, detector_news = 0;
  events = track_nodes = 0;
  for (int f = 0; f < 6; ++f) {
    uint64_t start = g_news.load();
    g_counting.store(true);
    cycle(f);
    g_counting.store(false);
    cycle_news += g_news.load() - start;
    start = g_news.load();
    g_counting.store(true);
    ch.detectors().detect(ch.analysis_image(), faces, persons);
    g_counting.store(false);
    detector_news += g_news.load() - start;
  }
  zelk_sim_mmz_get_counters(&after);
  EXPECT_EQ(cycle_news, 0u) << "heap allocations in 6 steady cycles";
  EXPECT_EQ(detector_news, 0u) << "heap allocations of the detectors in 6 steady runs";
  EXPECT_EQ(after.allocs - before.allocs, 0u) << "chip-memory allocations in 6 steady cycles";
  EXPECT_EQ(events, 12) << "a person and a car event per cycle";
  EXPECT_EQ(track_nodes, 12);
  ASSERT_EQ(ch.stop(), 0);
  for (frame *f : frames) delete f;
}

TEST_F(ChannelAlloc, ARuleObjectThatCannotBeAllocatedGives10) {
  ivs_ch ch;
  ASSERT_EQ(ch.start(), 0);
  const fp_rule area = whole_picture();
  int ret = 0;
  g_fail_nothrow.store(1);
  const std::string out = captured([&] { ret = ch.do_rule(0, &area); });
  g_fail_nothrow.store(0);
  EXPECT_EQ(ret, FP_ERR_RESOURCE);
  EXPECT_EQ(out, trace("ivs_ch", "do_rule", 398) + trace("ivs_ch", "set_object_detect", 440));
  EXPECT_EQ(ch.rule(), nullptr);
  EXPECT_EQ(ch.do_rule(0, &area), 0) << "a later call creates it";
  EXPECT_NE(ch.rule(), nullptr);
  ASSERT_EQ(ch.stop(), 0);
}

TEST_F(ChannelAlloc, APoolThatCannotGrowGives10) {
  picture pic(1920, 1080);
  pic.fill(4 * 32, 192, 192, 448, zelk_test_networks::kGreen);
  pic.fill(4 * 160, 640, 320, 192, zelk_test_networks::kRed);
  frame f(pic, IMG_YVU420SP);
  ivs_ch ch;
  ASSERT_EQ(ch.start(), 0);
  const fp_rule area = whole_picture();
  ASSERT_EQ(ch.do_rule(0, &area), 0);
  // Result nodes: the first event finds no node, the cycle stops there.
  const size_t block = ZELK_NS::memory_pool::kGrowCount;
  g_fail_malloc_size.store(block * ZELK_NS::memory_pool::node_size(ZELK_NS::memory_pool::kResultNode));
  int ret = 0;
  std::string out = captured([&] { ret = ch.detect(f.image()); });
  g_fail_malloc_size.store(0);
  EXPECT_EQ(ret, FP_ERR_RESOURCE);
  EXPECT_EQ(out, trace("ivs_ch", "detect", 170));
  fp_result *list = nullptr;
  int count = -1;
  EXPECT_EQ(ch.get_result_list(&list, &count), ivs_ch::kEmptyList);
  EXPECT_EQ(count, 0);
  // Track nodes: no list at all.
  g_fail_malloc_size.store(block * ZELK_NS::memory_pool::node_size(ZELK_NS::memory_pool::kTrackNode));
  fp_track *tracks = reinterpret_cast<fp_track *>(&ch);
  count = -1;
  EXPECT_EQ(ch.get_track_list(&tracks, &count), FP_ERR_RESOURCE);
  g_fail_malloc_size.store(0);
  EXPECT_EQ(tracks, nullptr);
  EXPECT_EQ(count, 0);
  // With memory again, the next cycle reports both objects.
  ASSERT_EQ(ch.detect(f.image()), 0);
  EXPECT_EQ(ch.get_result_list(&list, &count), 0);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(ch.get_track_list(&tracks, &count), 0);
  EXPECT_EQ(count, 2);
  ch.release_track_list(tracks);
  ASSERT_EQ(ch.stop(), 0);
}

TEST_F(ChannelAlloc, APoolExhaustedAfterSomeNodesKeepsThePartialResultListAndGivesTrackNodesBack) {
  // A person and two cars in a 1920 x 1080 frame.
  picture pic(1920, 1080);
  pic.fill(4 * 32, 192, 192, 448, zelk_test_networks::kGreen);
  pic.fill(4 * 160, 640, 320, 192, zelk_test_networks::kRed);
  pic.fill(4 * 320, 192, 320, 192, zelk_test_networks::kRed);
  frame f(pic, IMG_YVU420SP);
  ivs_ch ch;
  ASSERT_EQ(ch.start(), 0);
  typedef ZELK_NS::memory_pool pool;
  const size_t block = pool::kGrowCount;

  // One area: three events, one block of result nodes.
  const fp_rule area = whole_picture();
  ASSERT_EQ(ch.do_rule(0, &area), 0);
  ASSERT_EQ(ch.detect(f.image()), 0);
  fp_result *list = nullptr;
  int count = -1;
  ASSERT_EQ(ch.get_result_list(&list, &count), 0);
  ASSERT_EQ(count, 3);
  ASSERT_EQ(ch.pool().block_count(pool::kResultNode), 1u);

  // Three areas: nine events. The eight nodes of the block are filled, the
  // ninth needs a block that cannot be had: 10, and the eight stay listed.
  ASSERT_EQ(ch.do_rule(1, &area), 0);
  ASSERT_EQ(ch.do_rule(2, &area), 0);
  g_fail_malloc_size.store(block * pool::node_size(pool::kResultNode));
  int ret = 0;
  std::string out = captured([&] { ret = ch.detect(f.image()); });
  g_fail_malloc_size.store(0);
  EXPECT_EQ(ret, FP_ERR_RESOURCE);
  EXPECT_EQ(out, trace("ivs_ch", "detect", 170));
  ASSERT_EQ(ch.get_result_list(&list, &count), 0);
  ASSERT_EQ(count, 8);
  std::vector<fp_result> partial;
  for (const fp_result *n = list; n != nullptr; n = n->next) partial.push_back(*n);
  ASSERT_EQ(partial.size(), 8u);
  EXPECT_EQ(ch.pool().free_count(pool::kResultNode), 0u);

  // With memory again the same frame gives all nine: the partial list was
  // their first eight, in order.
  ASSERT_EQ(ch.detect(f.image()), 0);
  ASSERT_EQ(ch.get_result_list(&list, &count), 0);
  ASSERT_EQ(count, 9);
  size_t i = 0;
  for (const fp_result *n = list; n != nullptr && i < partial.size(); n = n->next, ++i) {
    EXPECT_EQ(n->type, partial[i].type) << i;
    EXPECT_EQ(memcmp(&n->rect, &partial[i].rect, sizeof(n->rect)), 0) << i;
    EXPECT_EQ(n->u.object.track_id, partial[i].u.object.track_id) << i;
  }
  EXPECT_EQ(ch.release_result_list(list), 0);

  // Track nodes: two lists of three held, six of the block's eight nodes in
  // use. A third list takes the last two, finds no block for its third node,
  // gives the two back and returns 10 with no list.
  fp_track *held[2] = {nullptr, nullptr};
  for (fp_track *&h : held) {
    ASSERT_EQ(ch.get_track_list(&h, &count), 0);
    ASSERT_EQ(count, 3);
  }
  ASSERT_EQ(ch.pool().block_count(pool::kTrackNode), 1u);
  ASSERT_EQ(ch.pool().free_count(pool::kTrackNode), 2u);
  g_fail_malloc_size.store(block * pool::node_size(pool::kTrackNode));
  fp_track *third = reinterpret_cast<fp_track *>(&ch);
  count = -1;
  EXPECT_EQ(ch.get_track_list(&third, &count), FP_ERR_RESOURCE);
  g_fail_malloc_size.store(0);
  EXPECT_EQ(third, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ch.pool().free_count(pool::kTrackNode), 2u) << "the two nodes taken went back";
  EXPECT_EQ(ch.pool().block_count(pool::kTrackNode), 1u);
  for (fp_track *h : held) EXPECT_EQ(ch.release_track_list(h), 0);
  EXPECT_EQ(ch.pool().free_count(pool::kTrackNode), block);
  ASSERT_EQ(ch.stop(), 0);
}

}  // namespace
