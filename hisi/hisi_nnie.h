// Runner of compiled networks on the chip's neural-network engine (NNIE).
//
// The network file is loaded into a chip-memory block that stays allocated
// while the network is loaded (the engine works from it). Each detector or
// classifier embeds one nnie_param: the engine's task and temporary memory
// and the input and output blobs, prepared by `start`, used by any number of
// `forward` calls and released by `stop`.
//
// The two library builds differ:
//  - detection library (hisi_nnie_detect.cpp): two model slots (0 face,
//    1 person); the blobs of a nnie_param are cut back to back from one
//    cached pool; allocation failures give 10, a refused network 21;
//  - face-mask library (hisi_nnie_face_mask.cpp): one model; every blob has
//    its own cached hisi_mmz_mem; most failures give 1.
// What both share - the waits, the abandoned-inference rule, the stride rule -
// is in hisi_nnie.cpp. All three files are the module "hisi/hisi_nnie" of
// the trace lines.
//
// Each piece of a nnie_param's chip memory is allocated once, at `start`:
// the task memory (uncached, registered with the engine), the temporary
// memory (uncached) and the blobs (detection library: one cached pool holding
// exactly the blobs; face-mask library: one cached block per blob).
//
// Results: 0 success; 1 a platform call failed (a failed cache flush of the
// network, the inputs or the outputs included); 6 blob type SEQ_S32; 7 the
// engine kept timing out (see hisi_engine_wait.h); 8 an invalid node shape
// or type (or model slot); 10 chip memory could not be allocated; 21 the
// engine refused the network or the inference.
//
// An inference still running when its wait reached the time bound (result
// 7) keeps working on the record's blobs, temporary and task memory. The
// record remembers its handle: the next `forward` first queries it (within
// the bound) and submits nothing - result 7, no flush, no submission - while
// it still runs; once a query has seen it end (finished, lost or no longer
// known to the engine) inferences go on as before. `stop` gives it one more
// bounded wait before it frees the memory.
//
// Blob row stride: width x element size (4 bytes for types 0, 4 and 5,
// 1 byte otherwise) rounded up to a multiple of 16.
#ifndef HISI_NNIE_H
#define HISI_NNIE_H

#include <stdint.h>
#include <stdio.h>

#include "hi_mpi_nnie.h"
#include "hisi/build_setting.h"
#include "hisi/hisi_engine_wait.h"
#include "hisi/hisi_mmz_mem.h"

// The two libraries hold a record's memory and their models differently, so
// the record's memory members and the runner's model calls are declared per
// build: their members and signatures differ, and `stop` has one signature
// with two bodies. hisi/CMakeLists.txt builds the matching source file,
// hisi_nnie_detect.cpp or hisi_nnie_face_mask.cpp.

namespace ZELK_NS {

// A chip-memory region as the engine takes it: physical and CPU address, size.
typedef SVP_MEM_INFO_S mem_info;

const uint32_t NNIE_MAX_BLOBS = 16;

// Per-network runtime record; constructed all zero (every holder empty).
struct nnie_param {
  SVP_NNIE_FORWARD_CTRL_S forward_ctrl;
  SVP_SRC_BLOB_S src_blob[NNIE_MAX_BLOBS];
  SVP_DST_BLOB_S dst_blob[NNIE_MAX_BLOBS];
  // The record's chip memory, declared per build (see above).
#ifdef ZELK_FACE_MASK_BUILD
  hisi_mmz_mem tmp_mem;
  hisi_mmz_mem task_mem;
  hisi_mmz_mem src_mem[NNIE_MAX_BLOBS];
  hisi_mmz_mem dst_mem[NNIE_MAX_BLOBS];
#else
  mem_info task_buf;  // uncached
  mem_info tmp_buf;   // uncached
  mem_info blob_buf;  // cached pool: all input blobs, then all output blobs (nothing else)
#endif
  // An inference given up at the time bound that no query has yet seen end
  // (0: none). Its buffers are this record's; see forward.
  SVP_NNIE_HANDLE abandoned;
  nnie_param();
  nnie_param(const nnie_param &) = delete;
  nnie_param &operator=(const nnie_param &) = delete;
};

class hisi_nnie {
 public:
  // Row stride of a blob of `type` and `width` (see the file comment).
  static uint32_t blob_stride(uint32_t type, uint32_t width);

  // The library's own calls and state, declared per build (see above).
#ifndef ZELK_FACE_MASK_BUILD
  // Detection library (hisi_nnie_detect.cpp).
  static const int MODEL_SLOTS = 2;

  // Loads `length` bytes read from `file` (positioned at the network image)
  // into slot `model_idx`. A network with other than one segment is refused.
  static int init(int model_idx, FILE *file, uint32_t length);
  // Unloads slot `model_idx` and frees its file block.
  static int destroy(int model_idx);
  // The network description of a slot (zero when the slot is empty), or null
  // for a slot number out of range.
  static const SVP_NNIE_MODEL_S *get_model(int model_idx);

  // Prepares `param` for the network of `model_idx` with `batch` images.
  static int start(nnie_param *param, int model_idx, SVP_NNIE_ID_E nnie_id, uint32_t batch);
  static int stop(nnie_param *param);
  // One inference; waits for it whatever `instant` says.
  static int forward(nnie_param *param, int model_idx, bool instant);

  // Input blobs and the input-node count of segment 0 (*count), output blobs
  // and their count.
  static SVP_SRC_BLOB_S *get_src_blob(nnie_param *param, int model_idx, uint32_t *count);
  static SVP_DST_BLOB_S *get_dst_blob(nnie_param *param, int model_idx, uint32_t *count);

  // Small wrappers over the system service.
  static int svp_malloc(const char *name, mem_info *mem, uint32_t size, bool cached);
  static int svp_free(mem_info *mem);
  static int svp_flush(const mem_info *mem);
  // Strides of `count` blobs (rows rounded up to 16 bytes for align 16, to 32
  // bytes otherwise) and their sizes (stride x num x height x channels).
  static int get_blob_size(SVP_BLOB_S *blobs, uint32_t count, uint32_t align, uint32_t sizes[]);

 private:
  static int get_task_and_blob_buf_size(nnie_param *param, int model_idx, uint32_t *task_size, uint32_t *tmp_size,
                                        uint32_t *total);
  static SVP_NNIE_MODEL_S m_stModel[MODEL_SLOTS];
  static mem_info m_stModelBuf[MODEL_SLOTS];
#else
  // Face-mask library (hisi_nnie_face_mask.cpp).
  // Loads the classifier's network: `length` bytes read from `file`.
  static int load_model(FILE *file, uint32_t length);
  static int destroy();
  static const SVP_NNIE_MODEL_S *get_model();

  static int start(nnie_param *param, SVP_NNIE_ID_E nnie_id, uint32_t batch);
  static int stop(nnie_param *param);
  // One inference, waiting for it.
  static int forward(nnie_param *param);

  static SVP_SRC_BLOB_S *get_src_blob(nnie_param *param, uint32_t *count);
  static SVP_DST_BLOB_S *get_dst_blob(nnie_param *param, uint32_t *count);

  // Sizes and allocates one blob in `holder` (see the type table in the
  // source); 6 for SEQ_S32, 8 for an unknown type, 1 when allocation fails.
  static int malloc_blob(hisi_mmz_mem *holder, SVP_BLOB_S *blob, uint32_t type, uint32_t num, uint32_t chn,
                         uint32_t width, uint32_t height, bool cached);
  // The same, refusing first (8) a zero width or height and types 0 and 1
  // with no channels.
  static int malloc_blob_checked(hisi_mmz_mem *holder, SVP_BLOB_S *blob, uint32_t type, uint32_t num,
                                 uint32_t chn, uint32_t width, uint32_t height, bool cached);

 private:
  static SVP_NNIE_MODEL_S m_model;
  static hisi_mmz_mem m_model_mem;
#endif

 public:
  // Waits for the inference `handle`: 0 done, 7 the engine reported a system
  // time-out or the task still ran at the time bound, 1 any other failure.
  static int query_nnie_finish(SVP_NNIE_ID_E nnie_id, SVP_NNIE_HANDLE handle);

 private:
  // Polls the engine until `handle` finishes: 0 done, 1 failure, -1 when the
  // engine lost the task (system time-out) and it must be submitted again,
  // -2 when the task still ran at the time bound of `wait` (logged).
  static int wait_task(SVP_NNIE_ID_E nnie_id, SVP_NNIE_HANDLE handle, engine_wait &wait);
  // Submits the inference and waits for it, submitting it again when the
  // engine loses it: 0, 21 refused, 1 a failed query, 7 the engine kept
  // timing out (bounds in hisi_engine_wait.h).
  static int run_inference(nnie_param *param, const SVP_NNIE_MODEL_S *model, bool instant);
  // Waits (bounded) for the record's abandoned inference, if any: 0 when
  // there is none any more, 7 while it still runs (logged for `func`). (D-110)
  static int settle_abandoned(nnie_param *param, const char *func);
  // Before a record's memory is freed: the same wait, then the record
  // forgets the inference whatever the engine answered. (D-111)
  static void release_abandoned(nnie_param *param);
};

}  // namespace ZELK_NS

#endif
