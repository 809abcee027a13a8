// Simulated media memory zone of the camera's system service.
//
// Every block gets a page-aligned 32-bit physical address in a 1 GiB zone,
// by next fit over the gaps between the live blocks: the search starts where
// the last block ended and goes round to the zone's base, so a freed range is
// handed out again only after the search has come round to it, and a stale
// physical address fails instead of silently reaching a newer block. A block
// is placed only in a gap; when no gap fits, the allocation fails. (D-002)
//
// Cache model: an uncached block has one buffer, seen alike by the CPU and the
// engines. A cached block has three: what the CPU sees (`cpu`), the memory
// behind the cache that engines read and write (`mem`), and the CPU view as
// it stood after the last flush (`clean`). A flush compares `cpu` with `clean`
// line by line; lines that differ are dirty and are written back to `mem`;
// then every line of the range is invalidated (refilled from `mem`). So a CPU
// write an engine has not been given by a flush stays invisible to it, an
// engine write stays invisible to the CPU until a flush, and a dirty line
// flushed after an engine wrote the same line overwrites the engine's data -
// all as on the chip.
//
// Locking: the registry (which physical range belongs to which block) has one
// lock, held only to find, add or remove a block. The cache lines of a block
// are worked on under that block's own lock, so flushes of different blocks
// run side by side. A block's storage is shared by the registry and by the
// engine tasks that pinned it: freeing a block an engine still works on takes
// it out of the registry at once, and its memory goes when the task lets go.
//
// Optional eviction: with a seed set, dirty lines of cached blocks are
// written back at random moments (on the memory service's and the engines'
// calls), as a real cache evicts them, so code that relies on an unflushed
// write staying invisible to the engines fails.

#include "hi_mpi_sys.h"
#include "zelk_sim_mmz.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "../engine/fault_countdown.h"
#include "../engine/spin_mutex.h"

namespace zelk_mmz_sim {

struct Storage {
  std::mutex lock;  // the cache lines of this block
  uint32_t size = 0;
  bool cached = false;
  uint8_t *cpu = nullptr;
  std::vector<uint8_t> mem;    // cached only
  std::vector<uint8_t> clean;  // cached only
  std::atomic<uint32_t> pins{0};
  ~Storage() { std::free(cpu); }

  // Writes back the dirty lines of [first, end) (line-aligned offsets); with
  // `invalidate`, refills every line from memory afterwards. `rng` (eviction):
  // each line stays in the cache with a chance of keep_per_256 / 256.
  void clean_lines(uint32_t first, uint32_t end, bool invalidate, uint64_t *rng, uint32_t keep_per_256) {
    if (rng == nullptr) {
      flush_lines(first, end, invalidate);
      return;
    }
    for (uint32_t line = first; line < end; line += ZELK_SIM_CACHE_LINE) {
      const uint32_t n = end - line < ZELK_SIM_CACHE_LINE ? end - line : ZELK_SIM_CACHE_LINE;
      *rng = *rng * 6364136223846793005ull + 1442695040888963407ull;
      if (((*rng >> 33) & 0xFF) < keep_per_256) continue;  // this line stays in the cache
      if (std::memcmp(cpu + line, clean.data() + line, n) != 0) {
        std::memcpy(mem.data() + line, cpu + line, n);  // write back the dirty line
        std::memcpy(clean.data() + line, cpu + line, n);
      }
      if (invalidate) {
        std::memcpy(cpu + line, mem.data() + line, n);  // refill from memory
        std::memcpy(clean.data() + line, mem.data() + line, n);
      }
    }
  }

  // The whole-range form of clean_lines: the same result, with the copies
  // that would not change a byte left out (a line just written back already
  // equals memory; a clean line that equals memory needs no refill). Each
  // line is compared and copied before the next is read, while its three
  // copies are in the processor's cache: a pass of comparisons over a
  // range of megabytes, then a pass of copies, would read each from memory
  // twice.
  void flush_lines(uint32_t first, uint32_t end, bool invalidate) {
    uint8_t *m = mem.data();
    uint8_t *c = clean.data();
    for (uint32_t line = first; line < end; line += ZELK_SIM_CACHE_LINE) {
      uint8_t *pc = cpu + line, *pk = c + line, *pm = m + line;
      if (end - line >= ZELK_SIM_CACHE_LINE) {
        if (line_differs(pc, pk)) {  // dirty: written back; memory, CPU view and clean copy then agree
          std::memcpy(pm, pc, ZELK_SIM_CACHE_LINE);
          std::memcpy(pk, pc, ZELK_SIM_CACHE_LINE);
        } else if (invalidate && line_differs(pc, pm)) {  // stale: refilled from memory
          std::memcpy(pc, pm, ZELK_SIM_CACHE_LINE);
          std::memcpy(pk, pm, ZELK_SIM_CACHE_LINE);
        }
        continue;
      }
      const uint32_t n = end - line;  // the short last line of a block
      if (std::memcmp(pc, pk, n) != 0) {
        std::memcpy(pm, pc, n);
        std::memcpy(pk, pc, n);
      } else if (invalidate && std::memcmp(pc, pm, n) != 0) {
        std::memcpy(pc, pm, n);
        std::memcpy(pk, pm, n);
      }
    }
  }

  // Whether two whole cache lines differ (eight words compared at once).
  static bool line_differs(const uint8_t *a, const uint8_t *b) {
    uint64_t d = 0;
    for (uint32_t i = 0; i < ZELK_SIM_CACHE_LINE; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      d |= x ^ y;
    }
    return d != 0;
  }
};

}  // namespace zelk_mmz_sim

using zelk_mmz_sim::Storage;

struct zelk_sim_mmz_pin {
  std::shared_ptr<Storage> storage;
};

namespace {

struct Block {
  uint32_t phys;
  uint32_t size;
  std::shared_ptr<Storage> storage;
};

struct Zone {
  zelk_sim_engine::spin_mutex lock;  // the registry, the counters and the injected faults
  std::map<uint32_t, Block> blocks;  // by physical address
  uint64_t next = ZELK_SIM_MMZ_BASE;  // where the search for a gap starts
  uint64_t end = static_cast<uint64_t>(ZELK_SIM_MMZ_BASE) + ZELK_SIM_MMZ_SIZE;  // tests may shorten the zone
  zelk_sim_mmz_counters counters{};
  zelk_sim_engine::fault_countdown alloc_fault;
  zelk_sim_engine::fault_countdown flush_fault;
  // Eviction: off while the rate is 0. The rate is also read without the
  // lock, so an eviction moment costs nothing while eviction is off.
  zelk_sim_engine::spin_mutex evict_lock;
  uint64_t evict_rng = 0;
  std::atomic<uint32_t> evict_per_1000{0};
  uint64_t env_seed = 0;      // ZELK_SIM_EVICT=seed:rate, restored by a reset
  uint32_t env_per_1000 = 0;

  Zone() {
    const char *v = std::getenv("ZELK_SIM_EVICT");
    if (v != nullptr) {
      char *end = nullptr;
      env_seed = std::strtoull(v, &end, 10);
      if (end != nullptr && *end == ':') env_per_1000 = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 10));
      if (env_per_1000 > 1000) env_per_1000 = 1000;
    }
    evict_rng = env_seed;
    evict_per_1000 = env_per_1000;
  }

  // The lowest page-aligned address at or after `from` where `span` bytes
  // lie in a gap between live blocks and below the zone's end; false when
  // there is none. Registry lock held.
  bool first_fit(uint64_t from, uint32_t span, uint64_t *at_out) const {
    uint64_t at = from;
    auto it = blocks.upper_bound(static_cast<uint32_t>(from));
    if (it != blocks.begin()) {  // the block below `from` may reach past it
      const auto below = std::prev(it);
      at = std::max<uint64_t>(at, static_cast<uint64_t>(below->first) + span_of(below->second.size));
    }
    for (; it != blocks.end() && it->first < end; ++it) {
      if (at + span <= it->first) break;  // the gap below this block fits
      at = std::max<uint64_t>(at, static_cast<uint64_t>(it->first) + span_of(it->second.size));
    }
    if (at + span > end) return false;
    *at_out = at;
    return true;
  }

  // Next fit: the first gap from the cursor up, else the first from the base.
  bool place(uint32_t span, uint64_t *at) const {
    const bool cursor_inside = next > ZELK_SIM_MMZ_BASE && next < end;
    if (cursor_inside && first_fit(next, span, at)) return true;
    return first_fit(ZELK_SIM_MMZ_BASE, span, at);
  }

  static uint64_t span_of(uint32_t size) {
    return (static_cast<uint64_t>(size) + ZELK_SIM_MMZ_PAGE - 1) & ~static_cast<uint64_t>(ZELK_SIM_MMZ_PAGE - 1);
  }

  // Returns the block holding [phys, phys + len), or nullptr. Registry lock held.
  Block *find(uint64_t phys, uint64_t len) {
    if (phys > 0xFFFFFFFFull) return nullptr;
    auto it = blocks.upper_bound(static_cast<uint32_t>(phys));
    if (it == blocks.begin()) return nullptr;
    --it;
    Block &b = it->second;
    if (phys < b.phys || phys + len > static_cast<uint64_t>(b.phys) + b.size) return nullptr;
    return &b;
  }
};

Zone &zone() {
  static Zone *z = new Zone;  // never destroyed: blocks may be freed from exit handlers
  return *z;
}

uint32_t page_round(uint32_t n) { return (n + ZELK_SIM_MMZ_PAGE - 1) & ~(ZELK_SIM_MMZ_PAGE - 1); }

uint64_t next_random(uint64_t *s) {
  *s = *s * 6364136223846793005ull + 1442695040888963407ull;
  return *s >> 33;
}

// An eviction moment: with the configured chance, some dirty lines of one
// cached block, picked at random, are written back. Takes no lock the caller holds.
void maybe_evict() {
  Zone &z = zone();
  std::shared_ptr<Storage> victim;
  uint64_t seed = 0;
  if (z.evict_per_1000.load(std::memory_order_relaxed) == 0) return;
  {
    std::lock_guard<zelk_sim_engine::spin_mutex> e(z.evict_lock);
    if (z.evict_per_1000 == 0) return;
    if (next_random(&z.evict_rng) % 1000 >= z.evict_per_1000) return;
    seed = next_random(&z.evict_rng) << 31 | next_random(&z.evict_rng);
  }
  {
    std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
    std::vector<const Block *> cached;
    for (const auto &kv : z.blocks)
      if (kv.second.storage->cached) cached.push_back(&kv.second);
    if (cached.empty()) return;
    victim = cached[seed % cached.size()]->storage;
    z.counters.evictions++;
  }
  std::lock_guard<std::mutex> b(victim->lock);
  // About half of the block's lines, chosen by the seed, are evicted.
  victim->clean_lines(0, victim->size, false, &seed, 128);
}

HI_S32 allocate(HI_U64 *phys, HI_VOID **virt, HI_U32 len, bool cached) {
  maybe_evict();
  Zone &z = zone();
  auto fail = [&z](HI_S32 code) {
    std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
    z.counters.alloc_failures++;
    return code;
  };
  {
    std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
    if (z.alloc_fault.fires()) {
      z.counters.alloc_failures++;
      return z.alloc_fault.code();
    }
  }
  if (phys == nullptr || virt == nullptr) return fail(HI_ERR_SYS_NULL_PTR);
  if (len == 0) return fail(HI_ERR_SYS_ILLEGAL_PARAM);
  if (len > ZELK_SIM_MMZ_SIZE / 2) return fail(HI_ERR_SYS_NOMEM);
  const uint32_t span = page_round(len);
  // The storage is made before the registry lock is taken (zeroing megabytes
  // under a spin lock would stall every other memory call).
  std::shared_ptr<Storage> s;
  try {
    s = std::make_shared<Storage>();
    s->size = len;
    s->cached = cached;
    void *p = nullptr;
    if (posix_memalign(&p, ZELK_SIM_MMZ_PAGE, span) != 0) return fail(HI_ERR_SYS_NOMEM);
    std::memset(p, 0, span);  // D-001
    s->cpu = static_cast<uint8_t *>(p);
    if (cached) {
      s->mem.assign(len, 0);
      s->clean.assign(len, 0);
    }
  } catch (...) {
    return fail(HI_ERR_SYS_NOMEM);
  }
  void *const cpu = s->cpu;
  uint64_t at = 0;
  {
    std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
    bool added = z.place(span, &at);
    if (added) {
      // place() never returns a taken address; an insertion that fails
      // anyway is a failed allocation, never a success.
      try {
        added = z.blocks.emplace(static_cast<uint32_t>(at), Block{static_cast<uint32_t>(at), len, s}).second;
      } catch (...) {
        added = false;
      }
    }
    if (!added) {
      z.counters.alloc_failures++;
      return HI_ERR_SYS_NOMEM;  // the storage is released after the lock, with `s`
    }
    z.next = at + span;
    z.counters.allocs++;
    if (cached) z.counters.allocs_cached++;
    z.counters.bytes_live += len;
  }
  *phys = at;
  *virt = cpu;
  return HI_SUCCESS;
}

}  // namespace

extern "C" {

HI_S32 HI_MPI_SYS_MmzAlloc(HI_U64 *pu64PhyAddr, HI_VOID **ppVirAddr, const HI_CHAR *, const HI_CHAR *,
                           HI_U32 u32Len) {
  return allocate(pu64PhyAddr, ppVirAddr, u32Len, false);
}

HI_S32 HI_MPI_SYS_MmzAlloc_Cached(HI_U64 *pu64PhyAddr, HI_VOID **ppVirAddr, const HI_CHAR *, const HI_CHAR *,
                                  HI_U32 u32Len) {
  return allocate(pu64PhyAddr, ppVirAddr, u32Len, true);
}

HI_S32 HI_MPI_SYS_MmzFree(HI_U64 u64PhyAddr, HI_VOID *pVirAddr) {
  maybe_evict();
  std::shared_ptr<Storage> gone;  // released after the registry lock
  Zone &z = zone();
  std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
  auto it = u64PhyAddr > 0xFFFFFFFFull ? z.blocks.end() : z.blocks.find(static_cast<uint32_t>(u64PhyAddr));
  if (it == z.blocks.end() || it->second.storage->cpu != pVirAddr) {
    z.counters.free_failures++;
    return HI_ERR_SYS_ILLEGAL_PARAM;
  }
  if (it->second.storage->pins.load() != 0) z.counters.frees_while_pinned++;
  z.counters.bytes_live -= it->second.size;
  gone = std::move(it->second.storage);
  z.blocks.erase(it);
  z.counters.frees++;
  return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_MmzFlushCache(HI_U64 u64PhyAddr, HI_VOID *pVirAddr, HI_U32 u32Size) {
  maybe_evict();
  Zone &z = zone();
  std::shared_ptr<Storage> s;
  uint32_t off = 0;
  {
    std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
    if (z.flush_fault.fires()) {
      z.counters.flush_failures++;
      return z.flush_fault.code();
    }
    Block *b = z.find(u64PhyAddr, u32Size == 0 ? 1 : u32Size);
    if (b == nullptr || pVirAddr != b->storage->cpu + (u64PhyAddr - b->phys)) {
      z.counters.flush_failures++;
      return HI_ERR_SYS_ILLEGAL_PARAM;
    }
    z.counters.flushes++;
    if (!b->storage->cached) return HI_SUCCESS;
    s = b->storage;
    off = static_cast<uint32_t>(u64PhyAddr - b->phys);
  }
  // Whole cache lines: the line holding the first byte to the one holding the last.
  const uint32_t first = off & ~(ZELK_SIM_CACHE_LINE - 1);
  uint32_t end = (off + u32Size + ZELK_SIM_CACHE_LINE - 1) & ~(ZELK_SIM_CACHE_LINE - 1);
  if (end > s->size) end = s->size;
  std::lock_guard<std::mutex> l(s->lock);
  s->clean_lines(first, end, true, nullptr, 0);
  return HI_SUCCESS;
}

void zelk_sim_mmz_reset(void) {
  Zone &z = zone();
  {
    std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
    const uint64_t live = z.counters.bytes_live;
    z.counters = zelk_sim_mmz_counters{};
    z.counters.bytes_live = live;
    z.alloc_fault.disarm();
    z.flush_fault.disarm();
    z.end = static_cast<uint64_t>(ZELK_SIM_MMZ_BASE) + ZELK_SIM_MMZ_SIZE;
  }
  std::lock_guard<zelk_sim_engine::spin_mutex> e(z.evict_lock);
  z.evict_rng = z.env_seed;
  z.evict_per_1000 = z.env_per_1000;
}

void zelk_sim_mmz_fail_alloc(uint32_t nth, int32_t code) {
  Zone &z = zone();
  std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
  z.alloc_fault.arm(nth, code);
}

void zelk_sim_mmz_set_zone_size(uint32_t bytes) {
  Zone &z = zone();
  std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
  bytes &= ~(ZELK_SIM_MMZ_PAGE - 1);
  if (bytes == 0 || bytes > ZELK_SIM_MMZ_SIZE) bytes = ZELK_SIM_MMZ_SIZE;
  z.end = static_cast<uint64_t>(ZELK_SIM_MMZ_BASE) + bytes;
  z.next = ZELK_SIM_MMZ_BASE;
}

void zelk_sim_mmz_fail_flush(uint32_t nth, int32_t code) {
  Zone &z = zone();
  std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
  z.flush_fault.arm(nth, code);
}

void zelk_sim_mmz_set_eviction(uint64_t seed, uint32_t per_1000) {
  Zone &z = zone();
  std::lock_guard<zelk_sim_engine::spin_mutex> e(z.evict_lock);
  z.evict_rng = seed;
  z.evict_per_1000 = per_1000 > 1000 ? 1000 : per_1000;
}

void zelk_sim_mmz_get_counters(zelk_sim_mmz_counters *out) {
  Zone &z = zone();
  std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
  if (out) *out = z.counters;
}

uint32_t zelk_sim_mmz_live_blocks(zelk_sim_mmz_block *out, uint32_t max) {
  Zone &z = zone();
  std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
  uint32_t i = 0;
  for (auto &kv : z.blocks) {
    if (out && i < max)
      out[i] = zelk_sim_mmz_block{kv.second.phys, kv.second.storage->cpu, kv.second.size, kv.second.storage->cached};
    ++i;
  }
  return i;
}

uint8_t *zelk_sim_mmz_engine_view(uint64_t phys, uint32_t len) {
  Zone &z = zone();
  std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
  Block *b = z.find(phys, len == 0 ? 1 : len);
  if (b == nullptr) return nullptr;
  const uint32_t off = static_cast<uint32_t>(phys - b->phys);
  return b->storage->cached ? b->storage->mem.data() + off : b->storage->cpu + off;
}

zelk_sim_mmz_pin *zelk_sim_mmz_engine_pin(uint64_t phys, uint32_t len, uint8_t **view) {
  maybe_evict();
  Zone &z = zone();
  std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
  if (view != nullptr) *view = nullptr;
  Block *b = z.find(phys, len == 0 ? 1 : len);
  if (b == nullptr || view == nullptr) return nullptr;
  const uint32_t off = static_cast<uint32_t>(phys - b->phys);
  *view = b->storage->cached ? b->storage->mem.data() + off : b->storage->cpu + off;
  b->storage->pins++;
  return new zelk_sim_mmz_pin{b->storage};
}

void zelk_sim_mmz_engine_unpin(zelk_sim_mmz_pin *pin) {
  if (pin == nullptr) return;
  pin->storage->pins--;
  delete pin;
}

void zelk_sim_mmz_evict_moment(void) { maybe_evict(); }

void *zelk_sim_mmz_cpu_address(uint64_t phys) {
  Zone &z = zone();
  std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
  Block *b = z.find(phys, 1);
  return b == nullptr ? nullptr : b->storage->cpu + (phys - b->phys);
}

}  // extern "C"
