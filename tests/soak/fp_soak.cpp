// Load run of the detection library through its C interface: every channel
// number at once, driven from many threads, each channel with a scene of
// its own whose boxes are known, every result list, track list and track
// info checked, and the memory before and after the steady phase compared.
//
// Scene of channel slot c (0 ... 63), 480 x 270 frames (analysis size =
// frame size, the person network at scale 1, 16-pixel grid): a person of
// 48 x 112 at (16 + 16 (c % 8) + 16 step, 16 + 16 ((c / 8) % 4)) walking
// four grid cells to the right and back (step 0, 1, 2, 3, 2, 1, ...), and a
// car of 80 x 48 standing at (240 + 16 (c / 8), 192). No two slots share a
// scene. One area over the whole picture reports persons and cars, so each
// cycle's result list holds exactly the person event and the car event, and
// the two tracks keep their identifiers for the whole run.
//
// Memory: chip memory (live blocks and bytes of the simulator), heap in use
// (the C library's allocator over all arenas), the operator new calls (all,
// and those made from the detection library's own code) and the process's
// resident size, taken after a warm-up and after the steady phase, with
// every channel started. Chip memory must be equal, the library must make
// no allocation in the driving threads, the heap in use must not grow by
// more than --heap-slack bytes (default 0). The simulator's network engine runs one inference at a time, as
// the chip's does, so the frame rate is that of one core.
#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "fp_rules.h"
#include "fp_scene.h"
#include "fp_test_models.h"
#include "zelk_fp_detect.h"
#include "zelk_sim_mmz.h"

// Every operator new of the process, the library's included, is counted.
namespace {
std::atomic<uint64_t> g_news(0);
std::atomic<uint64_t> g_library_news(0);  // called from the detection library's own code
std::atomic<void *> g_library_base(nullptr);
// Set in the threads that drive the channels: the library's allocations in
// them are allocations of a frame. (The pool's cleaning thread allocates its
// working set once every ten minutes; those are not counted.)
thread_local bool t_driver = false;

__attribute__((noinline)) void count_new(void *caller) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (!t_driver) return;
  void *base = g_library_base.load(std::memory_order_relaxed);
  Dl_info info;
  if (base != nullptr && dladdr(caller, &info) != 0 && info.dli_fbase == base)
    g_library_news.fetch_add(1, std::memory_order_relaxed);
}
// Out of line, so that the compiler does not pair malloc and free with the
// operators around them.
__attribute__((noinline)) void *raw_alloc(size_t n) { return malloc(n == 0 ? 1 : n); }
__attribute__((noinline)) void raw_free(void *p) { free(p); }
}  // namespace

void *operator new(size_t n) {
  count_new(__builtin_return_address(0));
  void *p = raw_alloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void *operator new[](size_t n) {
  count_new(__builtin_return_address(0));
  void *p = raw_alloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  count_new(__builtin_return_address(0));
  return raw_alloc(n);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
  count_new(__builtin_return_address(0));
  return raw_alloc(n);
}
void operator delete(void *p) noexcept { raw_free(p); }
void operator delete[](void *p) noexcept { raw_free(p); }
void operator delete(void *p, size_t) noexcept { raw_free(p); }
void operator delete[](void *p, size_t) noexcept { raw_free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { raw_free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { raw_free(p); }

namespace {

using fp_scene::frame;
using zelk_test_networks::picture;

const int32_t kW = 480, kH = 270;
const int kSteps = 4;          // person positions
const int kPeriod = 6;         // 0, 1, 2, 3, 2, 1

struct box {
  int32_t x, y, w, h;
};

box person_box(int slot, int step) {
  return box{16 + 16 * (slot % 8) + 16 * step, 16 + 16 * ((slot / 8) % 4), 48, 112};
}
box car_box(int slot) { return box{240 + 16 * ((slot / 8) % 8), 192, 80, 48}; }
int step_of(int cycle) {
  const int p = cycle % kPeriod;
  return p < kSteps ? p : kPeriod - p;
}

bool same(const fp_rect &r, const box &b) {
  return r.x.numerator == b.x && r.y.numerator == b.y && r.w.numerator == b.w && r.h.numerator == b.h &&
         r.x.denominator == kW && r.w.denominator == kW && r.y.denominator == kH && r.h.denominator == kH;
}

fp_rule whole_picture() { return fp_rules::whole_picture(OBJ_PERSON | OBJ_CAR); }

// All threads meet here; the main thread takes part too.
class barrier {
 public:
  explicit barrier(int parties) : parties_(parties) {}
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    const uint64_t gen = generation_;
    if (++waiting_ == parties_) {
      waiting_ = 0;
      ++generation_;
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return generation_ != gen; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  const int parties_;
  int waiting_ = 0;
  uint64_t generation_ = 0;
};

std::atomic<uint64_t> g_failures(0);
std::mutex g_print;

void fail(int slot, int cycle, const char *what, long got, long want) {
  if (g_failures.fetch_add(1) < 20) {
    std::lock_guard<std::mutex> lock(g_print);
    printf("FAIL slot %d cycle %d: %s (got %ld, expected %ld)\n", slot, cycle, what, got, want);
  }
}

void fail_box(int slot, int cycle, const char *what, const fp_rect &r, const box &b) {
  if (g_failures.fetch_add(1) < 20) {
    std::lock_guard<std::mutex> lock(g_print);
    printf("FAIL slot %d cycle %d: %s (got %d,%d %dx%d of %dx%d, expected %d,%d %dx%d of %dx%d)\n", slot, cycle, what,
           r.x.numerator, r.y.numerator, r.w.numerator, r.h.numerator, r.x.denominator, r.y.denominator, b.x, b.y,
           b.w, b.h, kW, kH);
  }
}

struct channel_state {
  int slot = -1;
  int number = -1;
  int32_t person_id = -1, car_id = -1;
  int cycles = 0;  // cycles run on this channel
  std::unique_ptr<frame> frames[kSteps];
};

// One cycle on one channel and every check of its lists.
void cycle(channel_state &c) {
  const int n = c.cycles;
  const int step = step_of(n);
  const box pb = person_box(c.slot, step), cb = car_box(c.slot);
  int ret = zelk_fp_detect_set_frame(c.number, c.frames[step]->image());
  if (ret != FP_OK) return fail(c.slot, n, "set_frame", ret, FP_OK);
  c.cycles += 1;

  fp_result *list = nullptr;
  int count = -1;
  ret = zelk_fp_detect_get_result_list(c.number, &list, &count);
  if (ret != FP_OK) return fail(c.slot, n, "get_result_list", ret, FP_OK);
  int seen = 0;
  int32_t person_id = -1, car_id = -1;
  for (const fp_result *r = list; r != nullptr; r = r->next) {
    ++seen;
    if (r->type == OBJ_PERSON) {
      if (!same(r->rect, pb)) fail_box(c.slot, n, "person event", r->rect, pb);
      person_id = r->u.object.track_id;
    } else if (r->type == OBJ_CAR) {
      if (!same(r->rect, cb)) fail_box(c.slot, n, "car event", r->rect, cb);
      car_id = r->u.object.track_id;
    } else {
      fail(c.slot, n, "event type", static_cast<long>(r->type), OBJ_PERSON);
    }
  }
  if (seen != 2 || count != 2) fail(c.slot, n, "events", seen, 2);
  zelk_fp_detect_release_result_list(c.number, list);
  if (person_id < 0 || car_id < 0) return fail(c.slot, n, "event track ids", person_id < 0 ? person_id : car_id, 0);
  if (c.person_id < 0) {
    c.person_id = person_id;
    c.car_id = car_id;
  } else if (person_id != c.person_id || car_id != c.car_id) {
    fail(c.slot, n, "person track id", person_id, c.person_id);
  }

  // Trajectory: one point per cycle (the box itself), the last 30.
  const int32_t points = c.cycles < FP_TRACK_POINTS ? c.cycles : FP_TRACK_POINTS;
  fp_track *tracks = nullptr;
  ret = zelk_fp_detect_get_track_list(c.number, &tracks, &count);
  if (ret != FP_OK) return fail(c.slot, n, "get_track_list", ret, FP_OK);
  seen = 0;
  for (const fp_track *t = tracks; t != nullptr; t = t->next) {
    ++seen;
    const bool person = t->track_id == c.person_id;
    if (!person && t->track_id != c.car_id) fail(c.slot, n, "track id", t->track_id, c.person_id);
    if (t->type != static_cast<uint32_t>(person ? OBJ_PERSON : OBJ_CAR)) fail(c.slot, n, "track type", t->type, 0);
    if (t->point_count != points) fail(c.slot, n, "track points", t->point_count, points);
    if (t->point_count >= 1 && !same(t->points[t->point_count - 1], person ? pb : cb))
      fail_box(c.slot, n, "track's last point", t->points[t->point_count - 1], person ? pb : cb);
  }
  if (seen != 2 || count != 2) fail(c.slot, n, "tracks", seen, 2);
  ret = zelk_fp_detect_release_track_list(c.number, tracks);
  if (ret != FP_OK) fail(c.slot, n, "release_track_list", ret, FP_OK);

  fp_track_info info;
  ret = zelk_fp_detect_get_track_info(c.number, c.person_id, &info);
  if (ret != FP_OK) return fail(c.slot, n, "get_track_info", ret, FP_OK);
  if (info.track_id != c.person_id || info.point_count != points || !same(info.points[points - 1], pb))
    fail(c.slot, n, "track info", info.track_id, c.person_id);
}

struct memory {
  uint32_t chip_blocks;
  uint64_t chip_bytes;
  uint64_t heap_in_use;  // allocator arenas
  uint64_t mapped;       // large blocks mapped on their own (the simulator's memory zone among them)
  uint64_t news;
  uint64_t library_news;
  uint64_t rss;
};

memory measure() {
  memory m;
  zelk_sim_mmz_counters c;
  zelk_sim_mmz_get_counters(&c);
  m.chip_blocks = zelk_sim_mmz_live_blocks(nullptr, 0);
  m.chip_bytes = c.bytes_live;
  const struct mallinfo2 mi = mallinfo2();
  m.heap_in_use = mi.uordblks;
  m.mapped = mi.hblkhd;
  m.news = g_news.load();
  m.library_news = g_library_news.load();
  long pages = 0, resident = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f != nullptr) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  m.rss = static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return m;
}

void print_memory(const char *when, const memory &m) {
  printf("%-7s chip memory %u blocks, %llu bytes; heap in use %llu bytes (+ %llu mapped); operator new %llu calls, "
         "%llu from the library; RSS %llu KiB\n",
         when, m.chip_blocks, static_cast<unsigned long long>(m.chip_bytes),
         static_cast<unsigned long long>(m.heap_in_use), static_cast<unsigned long long>(m.mapped),
         static_cast<unsigned long long>(m.news), static_cast<unsigned long long>(m.library_news),
         static_cast<unsigned long long>(m.rss / 1024));
}

}  // namespace

int main(int argc, char **argv) {
  // The allocator's per-thread caches count as memory in use, so with many
  // threads the heap figure wanders by a few kilobytes; the run restarts
  // itself once without them, so that a flat heap reads as exactly flat. (D-174)
  const char *tunables = getenv("GLIBC_TUNABLES");
  if (tunables == nullptr || strstr(tunables, "tcache_count") == nullptr) {
    std::string value = tunables != nullptr && *tunables != '\0' ? std::string(tunables) + ":" : std::string();
    value += "glibc.malloc.tcache_count=0";
    setenv("GLIBC_TUNABLES", value.c_str(), 1);
    execv("/proc/self/exe", argv);
    printf("cannot restart without the allocator's thread caches; heap figures may wander\n");
  }
  CLI::App app{"Load run of the detection library: every channel from many threads, every list checked."};
  int channels = FP_MAX_CHANNELS, threads = 16, cycles = 200, warmup = 2 * kPeriod;
  long heap_slack = 0;
  app.add_option("--channels", channels, "channels started (1 ... 64)")->check(CLI::Range(1, FP_MAX_CHANNELS));
  app.add_option("--threads", threads, "threads driving them (each its own channels)")->check(CLI::Range(1, 64));
  app.add_option("--cycles", cycles, "frames per channel in the measured phase")->check(CLI::PositiveNumber);
  app.add_option("--warmup", warmup, "frames per channel before the first measurement")->check(CLI::Range(1, 1000));
  app.add_option("--heap-slack", heap_slack, "bytes the heap in use may grow by")->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);
  if (threads > channels) threads = channels;

  Dl_info self;
  if (dladdr(reinterpret_cast<void *>(&zelk_fp_detect_init), &self) != 0) g_library_base.store(self.dli_fbase);
  if (zelk_fp_detect_init(fp_test_models::directory()) != FP_OK) {
    printf("zelk_fp_detect_init failed\n");
    return 2;
  }
  std::vector<channel_state> state(static_cast<size_t>(channels));
  for (int s = 0; s < channels; ++s) {
    state[s].slot = s;
    for (int k = 0; k < kSteps; ++k) {
      picture pic(kW, kH);
      const box p = person_box(s, k), c = car_box(s);
      pic.fill(p.x, p.y, p.w, p.h, zelk_test_networks::kGreen);
      pic.fill(c.x, c.y, c.w, c.h, zelk_test_networks::kRed);
      state[s].frames[k].reset(new frame(pic, IMG_YVU420SP));
      if (!state[s].frames[k]->ok()) {
        printf("no chip memory for the frames\n");
        return 2;
      }
    }
  }

  barrier meet(threads + 1);
  const fp_rule area = whole_picture();
  std::atomic<int> start_failures(0);
  auto worker = [&](int t) {
    t_driver = true;
    std::vector<channel_state *> mine;
    for (int s = t; s < channels; s += threads) mine.push_back(&state[s]);
    for (channel_state *c : mine) {
      if (zelk_fp_detect_start(&c->number) != FP_OK ||
          zelk_fp_detect_set_object_detect(c->number, 0, &area) != FP_OK) {
        start_failures.fetch_add(1);
        c->number = -1;
      }
    }
    for (int i = 0; i < warmup; ++i)
      for (channel_state *c : mine)
        if (c->number >= 0) cycle(*c);
    meet.wait();  // warmed up
    meet.wait();  // measured
    for (int i = 0; i < cycles; ++i)
      for (channel_state *c : mine)
        if (c->number >= 0) cycle(*c);
    meet.wait();  // done
    meet.wait();  // measured
    for (channel_state *c : mine)
      if (c->number >= 0 && zelk_fp_detect_stop(c->number) != FP_OK) start_failures.fetch_add(1);
  };

  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker, t);
  meet.wait();
  const memory before = measure();
  const auto t0 = std::chrono::steady_clock::now();
  meet.wait();
  meet.wait();
  const auto t1 = std::chrono::steady_clock::now();
  const memory after = measure();
  meet.wait();
  for (std::thread &th : pool) th.join();

  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  const uint64_t frames = static_cast<uint64_t>(channels) * static_cast<uint64_t>(cycles);
  printf("fp_soak: %d channels from %d threads, %d warm-up and %d measured frames per channel\n", channels, threads,
         warmup, cycles);
  printf("measured: %llu frames in %.2f s, %.0f frames/s\n", static_cast<unsigned long long>(frames), seconds,
         static_cast<double>(frames) / seconds);
  print_memory("before:", before);
  print_memory("after:", after);

  bool ok = true;
  if (start_failures.load() != 0) {
    printf("FAIL: %d start, area or stop calls failed\n", start_failures.load());
    ok = false;
  }
  if (g_failures.load() != 0) {
    printf("FAIL: %llu list checks failed\n", static_cast<unsigned long long>(g_failures.load()));
    ok = false;
  }
  if (after.chip_blocks != before.chip_blocks || after.chip_bytes != before.chip_bytes) {
    printf("FAIL: chip memory changed during the steady phase\n");
    ok = false;
  }
  if (after.library_news != before.library_news) {
    printf("FAIL: the library allocated %llu times during the steady phase\n",
           static_cast<unsigned long long>(after.library_news - before.library_news));
    ok = false;
  }
  if (after.heap_in_use > before.heap_in_use + static_cast<uint64_t>(heap_slack)) {
    printf("FAIL: the heap in use grew by %llu bytes\n",
           static_cast<unsigned long long>(after.heap_in_use - before.heap_in_use));
    ok = false;
  }
  for (channel_state &c : state)
    for (auto &f : c.frames) f.reset();
  if (zelk_fp_detect_uninit() != FP_OK) ok = false;
  const uint32_t left = zelk_sim_mmz_live_blocks(nullptr, 0);
  if (left != 0) {
    printf("FAIL: %u chip memory blocks left after uninit\n", left);
    ok = false;
  }
  printf("%s\n", ok ? "soak passed" : "soak FAILED");
  return ok ? 0 : 1;
}
