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

#include "hi_mpi_sys.h"
#include "zelk_sim_mmz.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct Block {
  uint32_t phys;
  uint32_t size;
  bool cached;
  uint8_t *cpu;
  std::vector<uint8_t> mem;    // cached only
  std::vector<uint8_t> clean;  // cached only
};

struct Zone {
  std::mutex lock;
  std::map<uint32_t, Block> blocks;  // by physical address
  uint64_t next = ZELK_SIM_MMZ_BASE;
  zelk_sim_mmz_counters counters{};
  uint32_t alloc_countdown = 0;
  int32_t alloc_code = 0;
  uint32_t flush_countdown = 0;
  int32_t flush_code = 0;

  // Returns the block holding [phys, phys + len), or nullptr.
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

HI_S32 allocate(HI_U64 *phys, HI_VOID **virt, HI_U32 len, bool cached) {
  Zone &z = zone();
  std::lock_guard<std::mutex> g(z.lock);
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
  Block b;
  b.phys = static_cast<uint32_t>(at);
  b.size = len;
  b.cached = cached;
  b.cpu = static_cast<uint8_t *>(p);
  if (cached) {
    b.mem.assign(len, 0);
    b.clean.assign(len, 0);
  }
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
  Zone &z = zone();
  std::lock_guard<std::mutex> g(z.lock);
  auto it = u64PhyAddr > 0xFFFFFFFFull ? z.blocks.end() : z.blocks.find(static_cast<uint32_t>(u64PhyAddr));
  if (it == z.blocks.end() || it->second.cpu != pVirAddr) {
    z.counters.free_failures++;
    return HI_ERR_SYS_ILLEGAL_PARAM;
  }
  z.counters.bytes_live -= it->second.size;
  std::free(it->second.cpu);
  z.blocks.erase(it);
  z.counters.frees++;
  return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_MmzFlushCache(HI_U64 u64PhyAddr, HI_VOID *pVirAddr, HI_U32 u32Size) {
  Zone &z = zone();
  std::lock_guard<std::mutex> g(z.lock);
  if (z.flush_countdown != 0 && --z.flush_countdown == 0) {
    z.counters.flush_failures++;
    return z.flush_code;
  }
  Block *b = z.find(u64PhyAddr, u32Size == 0 ? 1 : u32Size);
  if (b == nullptr || pVirAddr != b->cpu + (u64PhyAddr - b->phys)) {
    z.counters.flush_failures++;
    return HI_ERR_SYS_ILLEGAL_PARAM;
  }
  if (b->cached) {
    // Whole cache lines: the line holding the first byte to the one holding the last.
    const uint32_t off = static_cast<uint32_t>(u64PhyAddr - b->phys);
    const uint32_t first = off & ~(ZELK_SIM_CACHE_LINE - 1);
    uint32_t end = (off + u32Size + ZELK_SIM_CACHE_LINE - 1) & ~(ZELK_SIM_CACHE_LINE - 1);
    if (end > b->size) end = b->size;
    for (uint32_t line = first; line < end; line += ZELK_SIM_CACHE_LINE) {
      const uint32_t n = end - line < ZELK_SIM_CACHE_LINE ? end - line : ZELK_SIM_CACHE_LINE;
      if (std::memcmp(b->cpu + line, b->clean.data() + line, n) != 0)
        std::memcpy(b->mem.data() + line, b->cpu + line, n);  // write back the dirty line
      std::memcpy(b->cpu + line, b->mem.data() + line, n);    // invalidate: refill from memory
      std::memcpy(b->clean.data() + line, b->mem.data() + line, n);
    }
  }
  z.counters.flushes++;
  return HI_SUCCESS;
}

void zelk_sim_mmz_reset(void) {
  Zone &z = zone();
  std::lock_guard<std::mutex> g(z.lock);
  const uint64_t live = z.counters.bytes_live;
  z.counters = zelk_sim_mmz_counters{};
  z.counters.bytes_live = live;
  z.alloc_countdown = z.flush_countdown = 0;
}

void zelk_sim_mmz_fail_alloc(uint32_t nth, int32_t code) {
  Zone &z = zone();
  std::lock_guard<std::mutex> g(z.lock);
  z.alloc_countdown = nth;
  z.alloc_code = code;
}

void zelk_sim_mmz_fail_flush(uint32_t nth, int32_t code) {
  Zone &z = zone();
  std::lock_guard<std::mutex> g(z.lock);
  z.flush_countdown = nth;
  z.flush_code = code;
}

void zelk_sim_mmz_get_counters(zelk_sim_mmz_counters *out) {
  Zone &z = zone();
  std::lock_guard<std::mutex> g(z.lock);
  if (out) *out = z.counters;
}

uint32_t zelk_sim_mmz_live_blocks(zelk_sim_mmz_block *out, uint32_t max) {
  Zone &z = zone();
  std::lock_guard<std::mutex> g(z.lock);
  uint32_t i = 0;
  for (auto &kv : z.blocks) {
    if (out && i < max) out[i] = zelk_sim_mmz_block{kv.second.phys, kv.second.cpu, kv.second.size, kv.second.cached};
    ++i;
  }
  return i;
}

uint8_t *zelk_sim_mmz_engine_view(uint64_t phys, uint32_t len) {
  Zone &z = zone();
  std::lock_guard<std::mutex> g(z.lock);
  Block *b = z.find(phys, len == 0 ? 1 : len);
  if (b == nullptr) return nullptr;
  const uint32_t off = static_cast<uint32_t>(phys - b->phys);
  return b->cached ? b->mem.data() + off : b->cpu + off;
}

void *zelk_sim_mmz_cpu_address(uint64_t phys) {
  Zone &z = zone();
  std::lock_guard<std::mutex> g(z.lock);
  Block *b = z.find(phys, 1);
  return b == nullptr ? nullptr : b->cpu + (phys - b->phys);
}

}  // extern "C"
