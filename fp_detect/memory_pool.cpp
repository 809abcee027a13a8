#include "fp_detect/memory_pool.h"

#include <stdlib.h>

#include <algorithm>
#include <set>

#include "fp_detect/thread.h"
#include "hisi/zelk_log.h"

namespace ZELK_NS {

namespace {
const char kModule[] = "memory_pool";

// Trace line numbers that are fixed: the log prints these numbers, not the
// line a call sits on, because callers and tests match them. Calls that
// print __LINE__ report their own source line.
constexpr int k_line_init_pool_failed = 46;
constexpr int k_line_destroy_invalid = 122;
constexpr int k_line_destroy_pool_stop = 57;
}

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(fp_result) == 76 && sizeof(fp_track) == 496, "node sizes on the camera");
#endif

memory_pool::memory_pool() : grow_count_(kGrowCount) {}

memory_pool::~memory_pool() {
  // A pool that was never destroyed (a channel that failed to start) still
  // gives its blocks back.
  for (int k = 0; k < kKinds; ++k) {
    for (block_map::iterator it = blocks_[k].begin(); it != blocks_[k].end(); ++it) free(it->second.buffer);
  }
}

int memory_pool::init_pool(CThread &thread, int interval_ms) {
  lock_.Create();
  int ret = thread.Start(this, interval_ms);
  if (ret != 0) ZELK_TRACE(kModule, "init_pool", k_line_init_pool_failed);
  return ret;
}

void *memory_pool::acquire(int k) {
  if (!valid_kind(k)) return nullptr;
  CAutoMutex guard(&lock_);
  std::vector<uint8_t *> &free_list = free_list_[k];
  if (free_list.empty()) {
    const uint32_t size = node_size(k);
    uint8_t *buffer = static_cast<uint8_t *>(malloc(static_cast<size_t>(grow_count_) * size));
    if (buffer == nullptr) return nullptr;
    block b;
    b.buffer = buffer;
    b.count = grow_count_;
    blocks_[k][reinterpret_cast<uintptr_t>(buffer)] = b;
    for (int32_t j = 0; j < grow_count_; ++j) free_list.push_back(buffer + static_cast<size_t>(j) * size);
  }
  uint8_t *node = free_list.back();
  free_list.pop_back();
  return node;
}

// Under the lock: `node` starts a node of a block of kind k and is not in
// the free list.
bool memory_pool::handed_out_locked(int k, const void *node) {
  if (!valid_kind(k) || node == nullptr) return false;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(node);
  const uintptr_t size = node_size(k);
  // The block that could hold `node` is the last one starting at or below it.
  block_map::iterator it = blocks_[k].upper_bound(addr);
  if (it == blocks_[k].begin()) return false;
  --it;
  const uintptr_t diff = addr - it->first;
  if (diff >= static_cast<uintptr_t>(it->second.count) * size || diff % size != 0) return false;
  const std::vector<uint8_t *> &free_list = free_list_[k];
  return std::find(free_list.begin(), free_list.end(), static_cast<const uint8_t *>(node)) == free_list.end();
}

bool memory_pool::handed_out(int k, const void *node) {
  CAutoMutex guard(&lock_);
  return handed_out_locked(k, node);
}

int memory_pool::destroy(int k, void *node) {
  CAutoMutex guard(&lock_);
  if (!handed_out_locked(k, node)) {  // D-060
    ZELK_ERR(kModule, "destroy", k_line_destroy_invalid, "the object is invalid, %p\n", node);
    return 8;
  }
  free_list_[k].push_back(static_cast<uint8_t *>(node));
  return 0;
}

// One kind under the lock: blocks all of whose nodes are free (or every
// block, for `whatever_use`) are freed; the free list keeps the rest of its
// nodes in ascending address order.
int memory_pool::clean_kind(int k, bool whatever_use) {
  CAutoMutex guard(&lock_);
  std::set<uint8_t *> free_set(free_list_[k].begin(), free_list_[k].end());
  const uint32_t size = node_size(k);
  std::vector<uintptr_t> freed;
  for (block_map::iterator it = blocks_[k].begin(); it != blocks_[k].end(); ++it) {
    const block &b = it->second;
    bool all_free = true;
    if (!whatever_use) {
      for (int32_t j = 0; j < b.count; ++j) {
        if (free_set.count(b.buffer + static_cast<size_t>(j) * size) == 0) {
          all_free = false;
          break;
        }
      }
    }
    if (!all_free) continue;
    for (int32_t j = 0; j < b.count; ++j) free_set.erase(b.buffer + static_cast<size_t>(j) * size);
    free(b.buffer);
    freed.push_back(it->first);
  }
  free_list_[k].assign(free_set.begin(), free_set.end());
  for (size_t i = 0; i < freed.size(); ++i) blocks_[k].erase(freed[i]);
  return static_cast<int>(freed.size());
}

int memory_pool::clean_pass() {
  int freed = 0;
  for (int k = 0; k < kKinds; ++k) freed += clean_kind(k, false);
  return freed;
}

int memory_pool::destroy_pool(CThread &thread) {
  if (thread.Stop() != 0) ZELK_TRACE(kModule, "destroy_pool", k_line_destroy_pool_stop);
  for (int k = 0; k < kKinds; ++k) clean_kind(k, true);
  lock_.Close();
  return 0;
}

size_t memory_pool::block_count(int k) {
  CAutoMutex guard(&lock_);
  return valid_kind(k) ? blocks_[k].size() : 0;
}

size_t memory_pool::free_count(int k) {
  CAutoMutex guard(&lock_);
  return valid_kind(k) ? free_list_[k].size() : 0;
}

}  // namespace ZELK_NS
