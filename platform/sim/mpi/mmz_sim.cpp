// Simulated media memory zone of the camera's system service.
//
// Every block gets a page-aligned 32-bit physical address from a bump
// allocator over a 1 GiB zone; addresses of freed blocks are not handed out
// again until the zone wraps, so a stale physical address fails instead of
// silently reaching a newer block.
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

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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
  uint64_t next = ZELK_SIM_MMZ_BASE;
  zelk_sim_mmz_counters counters{};
  uint32_t alloc_countdown = 0;
  int32_t alloc_code = 0;
  uint32_t flush_countdown = 0;
  int32_t flush_code = 0;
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
  std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
  if (z.alloc_countdown != 0 && --z.alloc_countdown == 0) {
    z.counters.alloc_failures++;
    return z.alloc_code;
  }
  if (phys == nullptr || virt == nullptr) {
    z.counters.alloc_failures++;
    return HI_ERR_SYS_NULL_PTR;
  }
  if (len == 0 || len > ZELK_SIM_MMZ_SIZE / 2) {
    z.counters.alloc_failures++;
    return len == 0 ? HI_ERR_SYS_ILLEGAL_PARAM : HI_ERR_SYS_NOMEM;
  }
  const uint32_t span = page_round(len);
  // Bump allocation; on reaching the end of the zone start again at its base
  // and look for the first gap that fits.
  uint64_t at = z.next;
  if (at + span > static_cast<uint64_t>(ZELK_SIM_MMZ_BASE) + ZELK_SIM_MMZ_SIZE) {
    at = ZELK_SIM_MMZ_BASE;
    for (auto &kv : z.blocks) {
      if (at + span <= kv.first) break;
      at = static_cast<uint64_t>(kv.first) + page_round(kv.second.size);
    }
    if (at + span > static_cast<uint64_t>(ZELK_SIM_MMZ_BASE) + ZELK_SIM_MMZ_SIZE) {
      z.counters.alloc_failures++;
      return HI_ERR_SYS_NOMEM;
    }
  }
  void *p = nullptr;
  if (posix_memalign(&p, ZELK_SIM_MMZ_PAGE, span) != 0) {
    z.counters.alloc_failures++;
    return HI_ERR_SYS_NOMEM;
  }
  std::memset(p, 0, span);
  std::shared_ptr<Storage> s = std::make_shared<Storage>();
  s->size = len;
  s->cached = cached;
  s->cpu = static_cast<uint8_t *>(p);
  if (cached) {
    s->mem.assign(len, 0);
    s->clean.assign(len, 0);
  }
  Block b{static_cast<uint32_t>(at), len, std::move(s)};
  z.blocks.emplace(b.phys, std::move(b));
  z.next = at + span;
  z.counters.allocs++;
  if (cached) z.counters.allocs_cached++;
  z.counters.bytes_live += len;
  *phys = at;
  *virt = p;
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
    if (z.flush_countdown != 0 && --z.flush_countdown == 0) {
      z.counters.flush_failures++;
      return z.flush_code;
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
    z.alloc_countdown = z.flush_countdown = 0;
  }
  std::lock_guard<zelk_sim_engine::spin_mutex> e(z.evict_lock);
  z.evict_rng = z.env_seed;
  z.evict_per_1000 = z.env_per_1000;
}

void zelk_sim_mmz_fail_alloc(uint32_t nth, int32_t code) {
  Zone &z = zone();
  std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
  z.alloc_countdown = nth;
  z.alloc_code = code;
}

void zelk_sim_mmz_fail_flush(uint32_t nth, int32_t code) {
  Zone &z = zone();
  std::lock_guard<zelk_sim_engine::spin_mutex> g(z.lock);
  z.flush_countdown = nth;
  z.flush_code = code;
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
