// Owner of one chip-memory (MMZ) block: grow-only allocation, release and
// cache flush. Embedded by value in its owner and never copied.
#ifndef HISI_MMZ_MEM_H
#define HISI_MMZ_MEM_H

#include <stdint.h>

#include "hisi/build_setting.h"
#include "hisi/zelk_log.h"

namespace ZELK_NS {

// The module name and line number the header's inline `init` prints: the
// face-mask library reaches this header from its detect/ folder.
constexpr const char *k_mmz_init_module = k_face_mask_build ? "detect/../hisi/hisi_mmz_mem" : "hisi/hisi_mmz_mem";
constexpr int k_mmz_init_line = k_face_mask_build ? 62 : 65;

class hisi_mmz_mem {
 public:
  hisi_mmz_mem() : phys_(0), virt_(nullptr), size_(0) {}
  ~hisi_mmz_mem();
  hisi_mmz_mem(const hisi_mmz_mem &) = delete;
  hisi_mmz_mem &operator=(const hisi_mmz_mem &) = delete;

  // Grows the block to at least `size` bytes; a block that is large enough is
  // kept whatever cache mode is asked for. 0 on success, 1 when the platform
  // refused (the holder is then empty).
  int alloc_mmz(uint32_t size, bool cached);
  // Frees the block (if any); always 0.
  int release();
  // Writes back and invalidates the CPU cache over the first `len` bytes
  // (0 or more than the capacity: the whole block). 0, or 1 on failure.
  int flush_mmz(uint32_t len);

  // Frame-preparation helper: makes the block a cached one of at least `size`
  // bytes, re-creating it only when it has to grow.
  int init(uint32_t size) {
    if (size_ >= size) return 0;
    release();
    int ret = alloc_mmz(size, true);
    if (ret != 0) ZELK_TRACE(k_mmz_init_module, "init", k_mmz_init_line);
    return ret;
  }

  uint64_t phys() const { return phys_; }
  void *virt() const { return virt_; }
  uint8_t *data() const { return static_cast<uint8_t *>(virt_); }
  uint32_t size() const { return size_; }

 private:
  uint64_t phys_;
  void *virt_;
  uint32_t size_;
};

}  // namespace ZELK_NS

#endif
