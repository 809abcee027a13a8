// The channel's pool of list nodes. Two kinds: result nodes (fp_result) and
// track nodes (fp_track). Nodes come from blocks of 8 obtained with malloc;
// a node given back goes to the end of its free list and is the next one
// handed out. Every give-back is checked (foreign, misaligned or repeated
// pointers are refused with an error line). Memory returns to the system in
// whole blocks only: by the cleaning pass, which the channel's CThread runs
// every ten minutes, for blocks none of whose nodes is in use, and by
// destroy_pool at channel stop.
//
// acquire, destroy and clean_pass take the pool's lock themselves; callers
// must not hold it around them.
#ifndef ZELK_MEMORY_POOL_H
#define ZELK_MEMORY_POOL_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

#include "zelk_fp_detect.h"
#include "fp_detect/mutex.h"

namespace ZELK_NS {

class CThread;

class memory_pool {
 public:
  enum { kResultNode = 0, kTrackNode = 1, kKinds = 2 };
  static const int kGrowCount = 8;
  static const int kCleanIntervalMs = 600000;

  // Bytes per node of kind k: the record it holds (76 and 496 bytes on the
  // camera; the records' pointer widens on a 64-bit host).
  static uint32_t node_size(int k) {
    return k == kResultNode ? static_cast<uint32_t>(sizeof(fp_result)) : static_cast<uint32_t>(sizeof(fp_track));
  }

  memory_pool();
  ~memory_pool();
  memory_pool(const memory_pool &) = delete;
  memory_pool &operator=(const memory_pool &) = delete;

  // Creates the lock and starts `thread` cleaning this pool every
  // `interval_ms`; the thread's failure code (3 or 1) when it cannot start.
  int init_pool(CThread &thread, int interval_ms = kCleanIntervalMs);
  // A free node of kind k, or null when a new block cannot be obtained.
  void *acquire(int k);
  // Gives a node back; 0, or 8 with an error line for a pointer that is not
  // a handed-out node of kind k (the pool is then unchanged).
  int destroy(int k, void *node);
  // Whether `node` is a node of kind k that is handed out (so its bytes may
  // be read); nothing is printed.
  bool handed_out(int k, const void *node);
  // Frees every block whose nodes are all free, for both kinds; sorts the
  // free lists by address. Returns the number of blocks freed.
  int clean_pass();
  // Stops `thread`, frees every block whatever its nodes, closes the lock.
  int destroy_pool(CThread &thread);

  CMutex &lock() { return lock_; }
  // Inspection (takes the lock).
  size_t block_count(int k);
  size_t free_count(int k);

 private:
  struct block {
    uint8_t *buffer;
    int32_t count;
  };
  typedef std::map<uintptr_t, block> block_map;

  bool valid_kind(int k) const { return k == kResultNode || k == kTrackNode; }
  bool handed_out_locked(int k, const void *node);
  int clean_kind(int k, bool whatever_use);

  block_map blocks_[kKinds];
  std::vector<uint8_t *> free_list_[kKinds];
  int32_t grow_count_;
  CMutex lock_;
};

}  // namespace ZELK_NS

#endif
