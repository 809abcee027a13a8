// A block of simulated chip memory for the image engine tests.
#ifndef TESTS_HISI_IVE_CHIP_BUFFER_H
#define TESTS_HISI_IVE_CHIP_BUFFER_H

#include <cstdint>
#include <cstring>

#include "hi_mpi_sys.h"

// Holds one block of chip memory for as long as the object lives and frees it in the destructor;
// copying is deleted, so a block is not freed twice. After a failed allocation virt is null and
// size is 0, which the destructor and flush() check for. A test that writes through data() needs
// the allocation to have succeeded.
struct ChipBuffer {
  HI_U64 phys = 0;
  void *virt = nullptr;
  uint32_t size = 0;
  bool cached = false;

  explicit ChipBuffer(uint32_t n, bool cached_block = false) : size(n), cached(cached_block) {
    const HI_S32 r = cached ? HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, nullptr, nullptr, n)
                            : HI_MPI_SYS_MmzAlloc(&phys, &virt, nullptr, nullptr, n);
    if (r != 0) {
      phys = 0;
      virt = nullptr;
      size = 0;
    }
  }
  ~ChipBuffer() {
    if (virt != nullptr) HI_MPI_SYS_MmzFree(phys, virt);
  }
  ChipBuffer(const ChipBuffer &) = delete;
  ChipBuffer &operator=(const ChipBuffer &) = delete;

  uint8_t *data() const { return static_cast<uint8_t *>(virt); }
  uint32_t phys32() const { return static_cast<uint32_t>(phys); }
  void flush() const {
    if (virt != nullptr) HI_MPI_SYS_MmzFlushCache(phys, virt, size);
  }
};

// Deterministic test pattern.
inline void fill_pattern(uint8_t *p, uint32_t n, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1u;
  for (uint32_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the lowest bits of such a power-of-two generator repeat after a
    // few steps.
    p[i] = static_cast<uint8_t>(x >> 16);
  }
}

#endif
