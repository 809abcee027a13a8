// The network runner of the face-mask library: one model, and one cached
// chip-memory holder per blob of a nnie_param (see hisi_nnie.h).
#include "hisi/hisi_nnie.h"

#include <string.h>

#include "hi_mpi_sys.h"
#include "hisi/hisi_nnie_internal.h"
#include "hisi/zelk_log.h"

namespace ZELK_NS {

using nnie_internal::kModule;
using nnie_internal::round_up;
using nnie_internal::used_bytes;

// The chip-memory holders are not listed here, so they start through their own default
// constructors; start fills them later.
nnie_param::nnie_param() : forward_ctrl(), src_blob(), dst_blob(), abandoned(0) {}

// One static model serves each nnie_param of this library; the params hold just their own working
// memory and blobs.
SVP_NNIE_MODEL_S hisi_nnie::m_model;
hisi_mmz_mem hisi_nnie::m_model_mem;

namespace {
// Describes a holder's memory in the form the engine calls take. The record is a snapshot that
// owns nothing: once the holder is released, its addresses must not be used any more.
mem_info holder_info(const hisi_mmz_mem &m) {
  mem_info mi = {m.phys(), static_cast<HI_U64>(reinterpret_cast<uintptr_t>(m.virt())), m.size(), 0};
  return mi;
}
}  // namespace

// Allocates, reads, flushes and loads, in that order; a failure after the allocation releases the
// memory again. An allocation failure returns the holder's own code, the later ones return 1.
int hisi_nnie::load_model(FILE *file, uint32_t length) {
  int ret = m_model_mem.alloc_mmz(length, true);
  if (ret != 0) {
    ZELK_TRACE(kModule, "load_model", __LINE__);
    return ret;
  }
  if (file == nullptr || fread(m_model_mem.virt(), 1, length, file) != length) {
    ZELK_TRACE(kModule, "load_model", __LINE__);
    m_model_mem.release();
    return 1;
  }
  // The engine reads the network through memory: unflushed, it would load
  // whatever the block held before.
  if (m_model_mem.flush_mmz(0) != 0) {
    ZELK_TRACE(kModule, "load_model", __LINE__);
    m_model_mem.release();
    return 1;
  }
  memset(&m_model, 0, sizeof(m_model));
  mem_info buf = holder_info(m_model_mem);
  // The engine is given the length of the network file, whatever size the holder reports for its
  // block.
  buf.u32Size = length;
  const HI_S32 r = HI_MPI_SVP_NNIE_LoadModel(&buf, &m_model);
  if (r != HI_SUCCESS) {
    ZELK_ERR(kModule, "load_model", __LINE__, "HI_MPI_SVP_NNIE_LoadModel failed, ret = %#x\n",
             static_cast<unsigned>(r));
    m_model_mem.release();
    return 1;
  }
  if (m_model.u32NetSegNum != 1) {
    // Only single-segment networks are run: refuse the others at once.
    ZELK_ERR(kModule, "load_model", __LINE__, "Error,the network has %u segments, only 1 is supported!\n",
             static_cast<unsigned>(m_model.u32NetSegNum));
    (void)HI_MPI_SVP_NNIE_UnloadModel(&m_model);
    // Clearing the record sets the blob counts to 0, so get_src_blob, get_dst_blob and stop see no
    // blobs instead of those of the refused network.
    memset(&m_model, 0, sizeof(m_model));
    m_model_mem.release();
    return 1;
  }
  return 0;
}

// Unloads before releasing the memory the network was loaded from. Call stop on the params first:
// stop takes its blob counts from m_model, and once they are cleared here its loops release no
// blob.
int hisi_nnie::destroy() {
  (void)HI_MPI_SVP_NNIE_UnloadModel(&m_model);
  memset(&m_model, 0, sizeof(m_model));
  m_model_mem.release();
  return 0;
}

const SVP_NNIE_MODEL_S *hisi_nnie::get_model() { return &m_model; }

// Sets the blob's shape and stride by type, then allocates its memory in the holder. The holder
// owns the memory and the blob merely carries its addresses, so the holder has to outlive any use
// of the blob.
int hisi_nnie::malloc_blob(hisi_mmz_mem *holder, SVP_BLOB_S *blob, uint32_t type, uint32_t num, uint32_t chn,
                           uint32_t width, uint32_t height, bool cached) {
  blob->enType = static_cast<SVP_BLOB_TYPE_E>(type);
  blob->u32Num = num;
  // Rows are padded to 16 bytes, for one-byte and for four-byte elements. A width of 30 gives a =
  // 32 and a4 = 128, as 4 x 30 = 120 is rounded up.
  const uint32_t a = round_up(width, 16), a4 = round_up(4 * width, 16);
  uint64_t size = 0;
  blob->u32Width = width;
  blob->u32Height = height;
  switch (type) {
    case SVP_BLOB_TYPE_S32:
    case SVP_BLOB_TYPE_U8:
      blob->u32Chn = chn;
      blob->u32Stride = type == SVP_BLOB_TYPE_S32 ? a4 : a;
      // The cast makes the whole product 64 bits wide, so the limit check further down sees the
      // true size. A U8 blob of 100 x 50 with 3 channels and 1 image takes 112 x 1 x 3 x 50 =
      // 16800 bytes.
      size = static_cast<uint64_t>(blob->u32Stride) * num * chn * height;
      break;
    case SVP_BLOB_TYPE_YVU420SP:
      blob->u32Chn = 3;
      blob->u32Stride = a;
      size = static_cast<uint64_t>(a) * num * chn * height * 3 / 2;
      break;
    case SVP_BLOB_TYPE_YVU422SP:
      blob->u32Chn = 3;
      blob->u32Stride = a;
      size = static_cast<uint64_t>(a) * num * chn * height * 2;
      break;
    case SVP_BLOB_TYPE_VEC_S32:
      blob->u32Chn = 1;
      blob->u32Stride = a4;
      size = static_cast<uint64_t>(a4) * num * chn * height;
      break;
    // Sequence blobs are refused with 6 and unknown types with 8. Nothing has been allocated by
    // then, but type, count, width and height are already written to the blob.
    case SVP_BLOB_TYPE_SEQ_S32:
      ZELK_ERR(kModule, "malloc_blob", __LINE__, "enType SEQ_S32 should invoke SvpSampleMallocSeqBlob!\n");
      return 6;
    default:
      ZELK_TRACE(kModule, "malloc_blob", __LINE__);
      return 8;
  }
  // The holder takes a 32-bit size; a larger product would wrap in the cast and allocate too
  // little.
  if (size > 0xFFFFFFFFull) {
    ZELK_TRACE(kModule, "malloc_blob", __LINE__);
    return 1;
  }
  const int ret = holder->alloc_mmz(static_cast<uint32_t>(size), cached);
  if (ret != 0) {
    ZELK_TRACE(kModule, "malloc_blob", __LINE__);
    return ret;
  }
  blob->u64PhyAddr = holder->phys();
  blob->u64VirAddr = static_cast<HI_U64>(reinterpret_cast<uintptr_t>(holder->virt()));
  return 0;
}

// Refuses an empty shape with 8 before malloc_blob touches the blob. A channel count of 0 is
// refused just for S32 and U8, the types whose u32Chn is taken from the argument; the others set a
// fixed one.
int hisi_nnie::malloc_blob_checked(hisi_mmz_mem *holder, SVP_BLOB_S *blob, uint32_t type, uint32_t num,
                                   uint32_t chn, uint32_t width, uint32_t height, bool cached) {
  if (width == 0 || height == 0 || ((type == SVP_BLOB_TYPE_S32 || type == SVP_BLOB_TYPE_U8) && chn == 0)) {
    ZELK_TRACE(kModule, "malloc_blob", __LINE__);
    return 8;
  }
  return malloc_blob(holder, blob, type, num, chn, width, height, cached);
}

// Takes temporary memory, task memory and then one block per blob, and fills the control record
// last. load_model must have succeeded before, since sizes and shapes come from m_model. Blobs are
// sized for batch images each.
int hisi_nnie::start(nnie_param *param, SVP_NNIE_ID_E nnie_id, uint32_t batch) {
  const SVP_NNIE_SEG_S &seg = m_model.astSeg[0];
  int ret = param->tmp_mem.alloc_mmz(m_model.u32TmpBufSize, false);
  if (ret != 0) {
    ZELK_TRACE(kModule, "start", __LINE__);
    return ret;
  }
  HI_U32 sizes[SVP_NNIE_MAX_NET_SEG_NUM] = {0};
  const HI_S32 r = HI_MPI_SVP_NNIE_GetTskBufSize(batch, 0, &m_model, sizes, m_model.u32NetSegNum);
  if (r != HI_SUCCESS) {
    ZELK_ERR(kModule, "start", __LINE__, "HI_MPI_SVP_NNIE_GetTskBufSize failed, ret = %#x\n",
             static_cast<unsigned>(r));
    // Up to the registration of the task memory, each failure releases by hand what was taken so
    // far.
    param->tmp_mem.release();
    return 1;
  }
  ret = param->task_mem.alloc_mmz(sizes[0], false);
  if (ret != 0) {
    ZELK_TRACE(kModule, "start", __LINE__);
    param->tmp_mem.release();
    return ret;
  }
  const mem_info task = holder_info(param->task_mem);
  const HI_S32 a = HI_MPI_SVP_NNIE_AddTskBuf(&task);
  if (a != HI_SUCCESS)
    ZELK_ERR(kModule, "start", __LINE__, "HI_MPI_SVP_NNIE_AddTskBuf failed, ret = %#x\n", static_cast<unsigned>(a));
  const uint32_t src_num = seg.u16SrcNum < NNIE_MAX_BLOBS ? seg.u16SrcNum : NNIE_MAX_BLOBS;
  const uint32_t dst_num = seg.u16DstNum < NNIE_MAX_BLOBS ? seg.u16DstNum : NNIE_MAX_BLOBS;
  for (int dir = 0; dir < 2; ++dir) {
    const SVP_NNIE_NODE_S *nodes = dir == 0 ? seg.astSrcNode : seg.astDstNode;
    for (uint32_t i = 0; i < (dir == 0 ? src_num : dst_num); ++i) {
      const SVP_NNIE_NODE_S &n = nodes[i];
      ret = malloc_blob_checked(dir == 0 ? &param->src_mem[i] : &param->dst_mem[i],
                                dir == 0 ? &param->src_blob[i] : &param->dst_blob[i],
                                static_cast<uint32_t>(n.enType), batch, n.u32Chn, n.u32Width, n.u32Height, true);
      if (ret != 0) {
        ZELK_TRACE(kModule, "start", __LINE__);
        // From here on stop does the cleanup, as the task memory may be registered with the engine
        // and some blobs may already have memory.
        stop(param);
        return ret;
      }
    }
  }
  SVP_NNIE_FORWARD_CTRL_S &ctrl = param->forward_ctrl;
  ctrl.u32SrcNum = src_num;
  ctrl.u32DstNum = dst_num;
  ctrl.u32NetSegId = 0;
  ctrl.enNnieId = nnie_id;
  ctrl.stTmpBuf = holder_info(param->tmp_mem);
  ctrl.stTskBuf = task;
  return 0;
}

// Must run while the model is still loaded, because the number of blobs to release is read from
// it.
int hisi_nnie::stop(nnie_param *param) {
  release_abandoned(param);
  const SVP_NNIE_SEG_S &seg = m_model.astSeg[0];
  for (uint32_t i = 0; i < seg.u16SrcNum && i < NNIE_MAX_BLOBS; ++i) param->src_mem[i].release();
  for (uint32_t i = 0; i < seg.u16DstNum && i < NNIE_MAX_BLOBS; ++i) param->dst_mem[i].release();
  param->tmp_mem.release();
  // The record is read from the holder before its release, as deregistering needs the addresses.
  // The task memory is freed only after the engine has been told to drop it.
  const mem_info task = holder_info(param->task_mem);
  (void)HI_MPI_SVP_NNIE_RemoveTskBuf(&task);
  param->task_mem.release();
  memset(&param->forward_ctrl, 0, sizeof(param->forward_ctrl));
  memset(param->src_blob, 0, sizeof(param->src_blob));
  memset(param->dst_blob, 0, sizeof(param->dst_blob));
  return 0;
}

// Works like a started param expects: settle an abandoned run, flush each input, run, flush each
// output. After stop the control record's counts are 0, so neither loop would flush anything.
int hisi_nnie::forward(nnie_param *param) {
  const SVP_NNIE_FORWARD_CTRL_S &ctrl = param->forward_ctrl;
  const int settled = settle_abandoned(param, "forward");
  if (settled != 0) {
    ZELK_TRACE(kModule, "forward", __LINE__);
    return settled;
  }
  // Per blob, only the images of the current batch. A failed flush fails the
  // inference: the engine would read the previous input, or the CPU the
  // previous output. (D-113)
  for (uint32_t i = 0; i < ctrl.u32SrcNum && i < NNIE_MAX_BLOBS; ++i) {
    // The length follows the blob's present u32Num: at 224 rows, a stride of 224 and 3 channels,
    // one image flushes 150528 bytes and two flush 301056.
    if (param->src_mem[i].flush_mmz(static_cast<uint32_t>(used_bytes(param->src_blob[i]))) != 0) {
      ZELK_TRACE(kModule, "forward", __LINE__);
      return 1;
    }
  }
  const int ret = run_inference(param, &m_model, true);
  if (ret != 0) return ret;
  for (uint32_t i = 0; i < ctrl.u32DstNum && i < NNIE_MAX_BLOBS; ++i) {
    if (param->dst_mem[i].flush_mmz(static_cast<uint32_t>(used_bytes(param->dst_blob[i]))) != 0) {
      ZELK_TRACE(kModule, "forward", __LINE__);
      return 1;
    }
  }
  return 0;
}

// The count is the loaded model's and the array the param's own; the blobs carry usable addresses
// from start until stop.
SVP_SRC_BLOB_S *hisi_nnie::get_src_blob(nnie_param *param, uint32_t *count) {
  *count = m_model.astSeg[0].u16SrcNum;
  return param->src_blob;
}

SVP_DST_BLOB_S *hisi_nnie::get_dst_blob(nnie_param *param, uint32_t *count) {
  *count = m_model.astSeg[0].u16DstNum;
  return param->dst_blob;
}

}  // namespace ZELK_NS
