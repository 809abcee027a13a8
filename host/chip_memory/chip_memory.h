// One block of chip memory (the media memory zone) owned by a C++ object:
// allocated by the constructor, freed by the destructor, moved but never
// copied. For host programs and tests; the libraries keep their own owner.
//
// The constructor does not throw: a refused allocation leaves the owner
// empty with the platform's code in status(). Host programs that treat a
// refusal as fatal use chip_memory::allocate, which throws.
#ifndef ZELK_HOST_CHIP_MEMORY_H
#define ZELK_HOST_CHIP_MEMORY_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "hi_mpi_sys.h"

namespace zelk_host {

class chip_memory {
 public:
  enum cache_mode { uncached, cached };

  chip_memory() noexcept = default;
  explicit chip_memory(uint32_t size, cache_mode mode = uncached) noexcept : cached_(mode == cached) {
    void *v = nullptr;
    HI_U64 p = 0;
    status_ = cached_ ? HI_MPI_SYS_MmzAlloc_Cached(&p, &v, nullptr, nullptr, size)
                      : HI_MPI_SYS_MmzAlloc(&p, &v, nullptr, nullptr, size);
    if (status_ == HI_SUCCESS && v != nullptr) {
      phys_ = p;
      virt_ = static_cast<uint8_t *>(v);
      size_ = size;
    }
  }
  // A block of `size` bytes, or std::runtime_error when the platform refuses.
  static chip_memory allocate(uint32_t size, cache_mode mode) {
    chip_memory m(size, mode);
    if (m.empty()) throw std::runtime_error("cannot allocate " + std::to_string(size) + " bytes of chip memory");
    return m;
  }
  ~chip_memory() { free(); }

  chip_memory(chip_memory &&o) noexcept { take(o); }
  chip_memory &operator=(chip_memory &&o) noexcept {
    if (this != &o) {
      free();
      take(o);
    }
    return *this;
  }
  chip_memory(const chip_memory &) = delete;
  chip_memory &operator=(const chip_memory &) = delete;

  bool empty() const { return virt_ == nullptr; }
  explicit operator bool() const { return virt_ != nullptr; }
  // 0, or the code of the refused allocation.
  int32_t status() const { return status_; }

  uint8_t *data() const { return virt_; }
  uint64_t phys() const { return phys_; }
  // The physical address as the libraries' image records hold it.
  uint32_t phys32() const { return static_cast<uint32_t>(phys_); }
  uint32_t size() const { return size_; }
  bool is_cached() const { return cached_; }

  // Writes back and invalidates the CPU cache over the whole block, or over
  // [offset, offset + len). The platform's status; an empty owner gives
  // HI_ERR_SYS_NULL_PTR without a call.
  int32_t flush() const { return flush(0, size_); }
  int32_t flush(uint32_t offset, uint32_t len) const {
    if (virt_ == nullptr) return HI_ERR_SYS_NULL_PTR;
    return HI_MPI_SYS_MmzFlushCache(phys_ + offset, virt_ + offset, len);
  }

  // Frees the block now; the owner is empty afterwards.
  void reset() noexcept {
    free();
    status_ = 0;
  }
  // Hands the block over: the owner forgets it without freeing it and gives
  // its CPU address (the caller frees it with its physical address).
  uint8_t *release() noexcept {
    uint8_t *v = virt_;
    phys_ = 0;
    virt_ = nullptr;
    size_ = 0;
    return v;
  }

 private:
  void free() noexcept {
    if (virt_ != nullptr) HI_MPI_SYS_MmzFree(phys_, virt_);
    phys_ = 0;
    virt_ = nullptr;
    size_ = 0;
  }
  void take(chip_memory &o) noexcept {
    phys_ = std::exchange(o.phys_, 0);
    virt_ = std::exchange(o.virt_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cached_ = o.cached_;
    status_ = o.status_;
  }

  HI_U64 phys_ = 0;
  uint8_t *virt_ = nullptr;
  uint32_t size_ = 0;
  bool cached_ = false;
  int32_t status_ = 0;
};

}  // namespace zelk_host

#endif
