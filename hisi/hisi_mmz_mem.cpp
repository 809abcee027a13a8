/*
 * Holds one chip-memory block through three members that change together: both addresses and the
 * capacity are set after a successful allocation and cleared when the block is given up. Growing
 * replaces the block, so old contents are not carried over.
 */
#include "hisi/hisi_mmz_mem.h"

#include "hi_mpi_sys.h"

namespace ZELK_NS {

namespace {
const char kModule[] = "hisi/hisi_mmz_mem";
}

hisi_mmz_mem::~hisi_mmz_mem() {
  if (size_ != 0 && phys_ != 0 && virt_ != nullptr) (void)HI_MPI_SYS_MmzFree(phys_, virt_);
}

int hisi_mmz_mem::alloc_mmz(uint32_t size, bool cached) {
  // With 4096 bytes held, a request for 1024 returns here and the capacity stays 4096; a request
  // for 0 succeeds even on an empty holder.
  if (size_ >= size) return 0;
  // The old block is freed before the new request, so addresses obtained earlier become stale even
  // if that request fails.
  if (size_ != 0) {
    if (phys_ != 0 && virt_ != nullptr) {
      (void)HI_MPI_SYS_MmzFree(phys_, virt_);
      phys_ = 0;
      virt_ = nullptr;
    }
    size_ = 0;
  }
  HI_U64 phys = 0;
  HI_VOID *virt = nullptr;
  HI_S32 ret = cached ? HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, nullptr, nullptr, size)
                      : HI_MPI_SYS_MmzAlloc(&phys, &virt, nullptr, nullptr, size);
  if (ret != HI_SUCCESS) {
    if (k_face_mask_build)  // the face-mask library's line: the code with 0x, and the length
      ZELK_ERR(kModule, "alloc_mmz", __LINE__, "HI_MPI_SYS_MmzAlloc failed, ret = %#x, u32Len = %d\n",
               static_cast<unsigned>(ret), static_cast<int>(size));
    else
      ZELK_ERR(kModule, "alloc_mmz", __LINE__, "HI_MPI_SYS_MmzAlloc failed, ret = %x\n", static_cast<unsigned>(ret));

    phys_ = 0;
    virt_ = nullptr;
    return 1;
  }
  phys_ = phys;
  virt_ = virt;
  size_ = size;
  return 0;
}

int hisi_mmz_mem::release() {
  if (phys_ != 0 && virt_ != nullptr) {
    (void)HI_MPI_SYS_MmzFree(phys_, virt_);
    phys_ = 0;
    virt_ = nullptr;
  }
  // Zero capacity makes the next alloc_mmz allocate afresh instead of returning early.
  size_ = 0;
  return 0;
}

int hisi_mmz_mem::flush_mmz(uint32_t len) {
  // With 4096 bytes held, lengths 0 and 5000 both become 4096, while 100 stays 100.
  if (len == 0 || len > size_) len = size_;
  if (size_ == 0) return 0;
  HI_S32 ret = HI_MPI_SYS_MmzFlushCache(phys_, virt_, len);
  if (ret != HI_SUCCESS) {
    // The face-mask library's line gives the code with 0x.
    if (k_face_mask_build) ZELK_ERR(kModule, "flush_mmz", __LINE__, "HI_MPI_SYS_MmzFlushCache failed, ret = %#x\n",
                                    static_cast<unsigned>(ret));
    else ZELK_ERR(kModule, "flush_mmz", __LINE__, "HI_MPI_SYS_MmzFlushCache failed, ret = %x\n",
                  static_cast<unsigned>(ret));
    return 1;
  }
  return 0;
}

}  // namespace ZELK_NS
