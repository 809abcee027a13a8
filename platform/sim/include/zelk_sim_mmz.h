/* Control and engine-side access of the simulated media memory zone.
 *
 * Tests use the control calls to inject failures, read counters and list the
 * live blocks; the engine simulators (image engine, network engine) reach
 * memory only through zelk_sim_mmz_engine_view, by physical address, as the
 * real engines do. */
#ifndef ZELK_SIM_MMZ_H
#define ZELK_SIM_MMZ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELK_SIM_MMZ_BASE 0x80000000u   /* first physical address of the zone */
#define ZELK_SIM_MMZ_SIZE 0x40000000u   /* 1 GiB zone */
#define ZELK_SIM_MMZ_PAGE 4096u
#define ZELK_SIM_CACHE_LINE 64u

typedef struct {
  uint32_t allocs;        /* successful allocations, cached and uncached */
  uint32_t allocs_cached; /* of which cached */
  uint32_t alloc_failures;
  uint32_t frees;         /* successful frees */
  uint32_t free_failures;
  uint32_t flushes;       /* successful flushes */
  uint32_t flush_failures;
  uint64_t bytes_live;
  uint32_t frees_while_pinned; /* frees of a block an engine task was still working on */
  uint32_t evictions;          /* eviction moments that wrote back lines of a block */
} zelk_sim_mmz_counters;

typedef struct {
  uint64_t phys;
  void *virt;
  uint32_t size;
  int cached;
} zelk_sim_mmz_block;

/* Forgets injected faults, eviction settings and a shortened zone and zeroes
 * the counters. Live blocks stay. */
void zelk_sim_mmz_reset(void);
/* Tests: the zone ends `bytes` (rounded down to whole pages) after its base,
 * so filling it takes little memory, and the next allocation's search starts
 * at the base. 0 or more than ZELK_SIM_MMZ_SIZE: the whole zone. Blocks live
 * past the new end stay. */
void zelk_sim_mmz_set_zone_size(uint32_t bytes);
/* The nth allocation from now (1 = the next one) fails with `code`. */
void zelk_sim_mmz_fail_alloc(uint32_t nth, int32_t code);
/* The nth flush from now (1 = the next one) fails with `code`. */
void zelk_sim_mmz_fail_flush(uint32_t nth, int32_t code);
void zelk_sim_mmz_get_counters(zelk_sim_mmz_counters *out);
/* Number of live blocks; copies up to `max` of them (lowest address first). */
uint32_t zelk_sim_mmz_live_blocks(zelk_sim_mmz_block *out, uint32_t max);

/* Engine side: the memory behind [phys, phys + len) as an engine sees it, or
 * NULL when the range is not wholly inside one live block. For a cached block
 * this is the memory behind the CPU cache, not what the CPU sees. */
uint8_t *zelk_sim_mmz_engine_view(uint64_t phys, uint32_t len);
/* Engine side, for a task that works on a range: as zelk_sim_mmz_engine_view
 * (the view is stored in *view), and the block's memory stays valid until
 * the pin is given back, even when the block is freed meanwhile (counted in
 * frees_while_pinned). NULL (and *view NULL) when the range is not inside one
 * live block. */
typedef struct zelk_sim_mmz_pin zelk_sim_mmz_pin;
zelk_sim_mmz_pin *zelk_sim_mmz_engine_pin(uint64_t phys, uint32_t len, uint8_t **view);
void zelk_sim_mmz_engine_unpin(zelk_sim_mmz_pin *pin);

/* Cache eviction. With a rate above 0, every call of the memory service and
 * every engine task's start is an eviction moment: with a chance of
 * per_1000 / 1000 one cached block, picked at random, has about half of its
 * dirty lines (picked at random) written back to memory, as a real cache
 * evicts them. The choices follow `seed`. Rate 0 turns eviction off. The
 * default, restored by zelk_sim_mmz_reset, is off, or ZELK_SIM_EVICT=seed:rate
 * from the environment. */
void zelk_sim_mmz_set_eviction(uint64_t seed, uint32_t per_1000);
/* An eviction moment for an engine simulator. */
void zelk_sim_mmz_evict_moment(void);

/* The CPU address that corresponds to a physical address, or NULL. */
void *zelk_sim_mmz_cpu_address(uint64_t phys);

#ifdef __cplusplus
}
#endif

#endif
