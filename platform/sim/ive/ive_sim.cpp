// Simulated image engine of the camera's media platform.
//
// Every call checks what the engine checks (types, sizes, stride and address
// alignment, control values, that each plane lies inside chip memory) and
// refuses a task it could not take with an error code, queuing nothing. An
// accepted task is queued and run by the engine's worker threads
// (task_engine.h): it reads its sources and writes its destinations when it
// runs, so until then a destination holds its old content and a CPU write to
// a source before the task completes races with it, as on the chip.
//
// The engine reads and writes memory only by physical address, through
// zelk_sim_mmz_engine_view: for a cached block that is the memory behind the
// CPU cache, so CPU writes not flushed are invisible to a task and a task's
// output is invisible to the CPU until it flushes.
#include "hi_mpi_ive.h"
#include "zelk_sim_ive.h"
#include "zelk_sim_mmz.h"

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "ive_ops.h"
#include "../engine/fault_countdown.h"
#include "../engine/task_engine.h"
#include "../engine/task_pins.h"

namespace {

// Limit on tasks queued and running together; submit() answers HI_ERR_IVE_BUSY once it is reached,
// so with 512 outstanding the next submission is refused until one ends.
const size_t kMaxQueued = 512;

// The engine's own state; its task queue's lock guards it (core().lock()).
struct Engine {
  // Handles are handed out by pre-increment, so the first is 1. Query refuses 0, negative values
  // and anything above this number as never issued.
  IVE_HANDLE last_issued = 0;
  // Plain counts changed under the lock. last_error keeps its value through later successful calls
  // and is cleared only by a reset.
  zelk_sim_ive_counters counters{};
  zelk_sim_ive_op fail_op = ZELK_SIM_IVE_ANY;  // the operation the submission fault counts
  zelk_sim_engine::fault_countdown submit_fault;
  // Queries or submissions the injected fault still affects. A system time-out may be used up in
  // submit() or in Query, any other code only in Query.
  uint32_t query_faults = 0;
  int32_t query_code = 0;
  std::map<IVE_HANDLE, zelk_sim_ive_op> ops;  // operation of each task not yet ended
};

using task_engine = zelk_sim_engine::task_engine<Engine>;

// End-of-task callback given to the task engine. A task counts as executed only if it reached
// TASK_DONE with result 0; one whose run returned 1, because its memory was gone, leaves the ops
// table without being counted.
void count_end(Engine &e, uint32_t id, const zelk_sim_engine::task &t) {
  auto it = e.ops.find(static_cast<IVE_HANDLE>(id));
  // The entry may already be gone, since Query erases it for a lost task and a reset clears the
  // whole table, so a missing id is no error.
  if (it == e.ops.end()) return;
  if (t.state == zelk_sim_engine::TASK_DONE && t.result == 0) e.counters.executed[it->second]++;
  e.ops.erase(it);
}

// The one engine of the process, built at the first call; C++ initialises a local static once even
// if several threads arrive together.
task_engine &core() {
  static task_engine *c = new task_engine(true, count_end);  // never destroyed: callers may run from exit handlers
  return *c;
}

// A plane as the engine reaches it: physical address, stride in bytes and the
// bytes of each row it touches.
struct PlaneRef {
  uint64_t phys;
  uint32_t stride;
  uint32_t row_bytes;
  uint32_t rows;
};

// Bytes from the first byte of a plane to the last one touched. The padding after the last row is
// left out, so a block may end right there: 3 rows of 100 bytes at stride 112 give 2 * 112 + 100 =
// 324, not 336. The product is taken in 64 bits so that a large stride cannot wrap to a small
// span.
uint64_t span(const PlaneRef &r) {
  return r.rows == 0 ? 0 : static_cast<uint64_t>(r.rows - 1) * r.stride + r.row_bytes;
}

// The engine's view of a plane, or a null plane when it is not wholly inside one block.
ive_sim::Plane view(const PlaneRef &r) {
  const uint64_t n = span(r);
  // An empty plane counts as unreachable, and a span beyond 32 bits is refused before the cast
  // below could cut it down to a small length that passes.
  if (n == 0 || n > 0xFFFFFFFFull) return ive_sim::Plane{nullptr, 0};
  return ive_sim::Plane{zelk_sim_mmz_engine_view(r.phys, static_cast<uint32_t>(n)), r.stride};
}

// Submission-time test only: the pointer is dropped on purpose, because the block may be freed
// before the task runs. The run looks the plane up again through pins.
bool reachable(const PlaneRef &r) { return view(r).p != nullptr; }

// The blocks a running task works on, pinned until it ends, seen as planes.
struct pins : zelk_sim_engine::task_pins {
  ive_sim::Plane view(const PlaneRef &r) {
    // The base class is named because this view() hides the one it inherits. The same span is used
    // as in the submission check, so both cover the same bytes.
    uint8_t *v = task_pins::view(r.phys, span(r));
    return v != nullptr ? ive_sim::Plane{v, r.stride} : ive_sim::Plane{nullptr, 0};
  }
};

// Both ends are inclusive: in_range(64, 64, 1920) holds.
bool in_range(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

// Counts an accepted task of `mode` in the counters' table `slots`.
template <size_t N>
void count_mode(uint32_t (zelk_sim_ive_counters::*slots)[N], uint32_t mode) {
  // Takes the lock itself, since submit() has given it back by the time it returns. N is deduced
  // from the counter array (4 for DMA, 8 for colour conversion), and a mode outside the table is
  // ignored.
  task_engine::access g = core().lock();
  if (mode < N) (g->counters.*slots)[mode]++;
}

// Submission common to every operation: fault injection, queueing, counters.
HI_S32 submit(zelk_sim_ive_op op, IVE_HANDLE *handle, HI_S32 check, HI_BOOL instant, std::function<bool(pins &)> run) {
  // Held until the task is queued, so the test of the queue limit, the handle number and the
  // enqueue form one step, and tasks enter the queue in handle order.
  task_engine::access g = core().lock();
  Engine &e = *g;
  // The operation is tested first, so submissions of other operations do not use up the countdown.
  // A call with bad arguments does count, and when the fault fires its code replaces the caller's
  // own error.
  if ((e.fail_op == ZELK_SIM_IVE_ANY || e.fail_op == op) && e.submit_fault.fires()) check = e.submit_fault.code();
  // Tested last, so a bad argument is reported as such even when the queue is full.
  if (check == HI_SUCCESS && g.queued() + g.running() >= kMaxQueued) check = HI_ERR_IVE_BUSY;
  if (check != HI_SUCCESS) {
    e.counters.refused[op]++;
    e.counters.last_error = check;
    return check;
  }
  // Handles are signed and must stay positive: after 0x7FFFFFFF numbering goes on with 1 instead
  // of overflowing.
  if (e.last_issued == 0x7FFFFFFF) e.last_issued = 0;
  const IVE_HANDLE h = ++e.last_issued;
  // An injected system time-out waiting for a query loses this task: it
  // never runs, and its query reports the time-out.
  bool doomed = false;
  // One fault is spent per submission: after zelk_sim_ive_fail_query(2, HI_ERR_IVE_SYS_TIMEOUT)
  // and no query in between, the next two tasks are lost and the third runs. Faults with other
  // codes are left for Query.
  if (e.query_faults != 0 && e.query_code == HI_ERR_IVE_SYS_TIMEOUT) {
    e.query_faults--;
    doomed = true;
  }
  // Deferred mode: an instant task lets what was queued before it start.
  if (instant && g.deferred()) g.release_upto(static_cast<uint32_t>(h - 1));
  // count_end needs this entry to know which executed counter to raise.
  e.ops[h] = op;
  // `run` is captured by value because the task usually starts after submit() has returned.
  // Everything in the body happens on the engine's side, when the task starts.
  g.enqueue(static_cast<uint32_t>(h), [run]() -> int32_t {
    zelk_sim_mmz_evict_moment();
    // Lives as long as the body, so the blocks that `run` looks up stay pinned for the whole of
    // the pixel work, even if the CPU frees them meanwhile.
    pins pn;
    return run(pn) ? 0 : 1;  // 1: its memory vanished before it ran
  }, doomed);
  e.counters.submitted[op]++;
  *handle = h;
  return HI_SUCCESS;
}

// Plane 0 (or `plane`) of an image descriptor, with its stride turned into bytes.
PlaneRef image_plane(const IVE_IMAGE_S &img, int plane, uint32_t pixel_bytes, uint32_t rows) {
  // Descriptor strides count pixels and PlaneRef strides count bytes, so both stride and width are
  // scaled: a U32C1 image 640 wide with stride 640 has rows of 2560 bytes at stride 2560.
  return PlaneRef{img.au64PhyAddr[plane], img.au32Stride[plane] * pixel_bytes, img.u32Width * pixel_bytes, rows};
}

// Checks of a U8C1-to-U8C1 (or U32C1) neighbourhood operation: equal sizes,
// even, 64..1920 x 64..1024, strides and addresses multiples of 16.
HI_S32 check_pair(const IVE_IMAGE_S *src, const IVE_IMAGE_S *dst, uint32_t dst_type, uint32_t dst_pixel_bytes) {
  // Shared by the integral image, dilation, erosion and the linear filter. Format errors come
  // before the memory check, so HI_ERR_IVE_NOMEM means the descriptors were well formed but a
  // plane is not inside a live block.
  if (src->enType != IVE_IMAGE_TYPE_U8C1 || dst->enType != dst_type) return HI_ERR_IVE_ILLEGAL_PARAM;
  if (src->u32Width != dst->u32Width || src->u32Height != dst->u32Height) return HI_ERR_IVE_ILLEGAL_PARAM;
  if (!in_range(src->u32Width, 64, 1920) || !in_range(src->u32Height, 64, 1024)) return HI_ERR_IVE_ILLEGAL_PARAM;
  if (src->u32Width % 2 != 0 || src->u32Height % 2 != 0) return HI_ERR_IVE_ILLEGAL_PARAM;
  for (const IVE_IMAGE_S *img : {src, dst}) {
    // Compared in pixels, before any scaling by the pixel size, so the same test serves 1-byte and
    // 4-byte outputs.
    if (img->au32Stride[0] % 16 != 0 || img->au32Stride[0] < img->u32Width) return HI_ERR_IVE_ILLEGAL_PARAM;
    if (img->au64PhyAddr[0] == 0 || img->au64PhyAddr[0] % 16 != 0) return HI_ERR_IVE_ILLEGAL_PARAM;
  }
  if (!reachable(image_plane(*src, 0, 1, src->u32Height)) ||
      !reachable(image_plane(*dst, 0, dst_pixel_bytes, dst->u32Height)))
    return HI_ERR_IVE_NOMEM;
  return HI_SUCCESS;
}

}  // namespace

extern "C" {

HI_S32 HI_MPI_IVE_DMA(IVE_HANDLE *pIveHandle, const IVE_SRC_DATA_S *pstSrc, const IVE_DST_DATA_S *pstDst,
                      const IVE_DMA_CTRL_S *pstDmaCtrl, HI_BOOL bInstant) {
  HI_S32 check = HI_SUCCESS;
  // The fill modes have no source, so for them pstSrc may be null. The null test on the control
  // block comes first because the mode is read here, ahead of the argument check.
  const bool fill = pstDmaCtrl != nullptr &&
                    (pstDmaCtrl->enMode == IVE_DMA_MODE_SET_3BYTE || pstDmaCtrl->enMode == IVE_DMA_MODE_SET_8BYTE);
  if (pIveHandle == nullptr || pstDst == nullptr || pstDmaCtrl == nullptr || (!fill && pstSrc == nullptr))
    return submit(ZELK_SIM_IVE_DMA, pIveHandle, HI_ERR_IVE_NULL_PTR, bInstant, nullptr);
  // The descriptors are copied because the task runs later, when the caller's structures may be
  // changed or gone; the lambda below captures these copies.
  const IVE_DMA_CTRL_S ctrl = *pstDmaCtrl;
  const IVE_DATA_S dst = *pstDst;
  // Stays all zero for a fill. The source plane built from it is then neither checked nor viewed.
  IVE_DATA_S src{};
  if (!fill) src = *pstSrc;
  uint32_t out_w = 0, out_h = 0;
  // Besides checking, this chain sets out_w and out_h, the bytes and rows the task will write.
  // They stay 0 when the mode or the interval settings are refused, which is harmless as `check`
  // is then already an error.
  if (ctrl.enMode > IVE_DMA_MODE_SET_8BYTE) {
    check = HI_ERR_IVE_ILLEGAL_PARAM;
  } else if (fill) {
    if (!in_range(dst.u32Width, 32, 1920) || !in_range(dst.u32Height, 1, 1080) || dst.u32Stride % 16 != 0 ||
        dst.u32Stride < dst.u32Width)
      check = HI_ERR_IVE_ILLEGAL_PARAM;
    out_w = dst.u32Width;
    out_h = dst.u32Height;
  } else {
    if (!in_range(src.u32Width, 32, 1920) || !in_range(src.u32Height, 1, 1080) || src.u32Stride % 16 != 0 ||
        src.u32Stride < src.u32Width || dst.u32Stride % 16 != 0 || dst.u32Stride < dst.u32Width)
      check = HI_ERR_IVE_ILLEGAL_PARAM;
    if (ctrl.enMode == IVE_DMA_MODE_DIRECT_COPY) {
      out_w = src.u32Width;
      out_h = src.u32Height;
      // A direct copy may go into a larger destination; only the source's width and height are
      // written and the rest keeps its content.
      if (dst.u32Width < out_w || dst.u32Height < out_h) check = HI_ERR_IVE_ILLEGAL_PARAM;
    } else {
      // Interval copy: the destination is exactly what the segments give.
      if (ctrl.u8HorSegSize < 2 || ctrl.u8ElemSize == 0 || ctrl.u8ElemSize > ctrl.u8HorSegSize ||
          ctrl.u8VerSegRows == 0) {
        check = HI_ERR_IVE_ILLEGAL_PARAM;
      } else {
        // Only whole segments count across, while a partial group of rows still gives one row. A
        // 70 x 5 source with segments of 16, elements of 4 and every 2nd row gives 70 / 16 * 4 =
        // 16 bytes by (5 + 1) / 2 = 3 rows.
        out_w = src.u32Width / ctrl.u8HorSegSize * ctrl.u8ElemSize;
        out_h = (src.u32Height + ctrl.u8VerSegRows - 1) / ctrl.u8VerSegRows;
        // The size must match exactly, unlike for a direct copy. out_w is 0 when a segment is
        // wider than the source, which would leave nothing to copy.
        if (dst.u32Width != out_w || dst.u32Height != out_h || out_w == 0) check = HI_ERR_IVE_ILLEGAL_PARAM;
      }
    }
  }
  const PlaneRef s{src.u64PhyAddr, src.u32Stride, src.u32Width, src.u32Height};
  // Sized by what is written and not by the descriptor, so only those bytes of the destination
  // have to lie in one block.
  const PlaneRef d{dst.u64PhyAddr, dst.u32Stride, out_w, out_h};
  if (check == HI_SUCCESS && ((!fill && !reachable(s)) || !reachable(d))) check = HI_ERR_IVE_NOMEM;
  const HI_S32 ret = submit(ZELK_SIM_IVE_DMA, pIveHandle, check, bInstant, [=](pins &pn) {
    const ive_sim::Plane dp = pn.view(d);
    if (fill) {
      if (dp.p == nullptr) return false;
      ive_sim::dma_fill(dp, out_w, out_h, ctrl.u64Val, ctrl.enMode == IVE_DMA_MODE_SET_3BYTE ? 3 : 8);
      return true;
    }
    const ive_sim::Plane sp = pn.view(s);
    if (dp.p == nullptr || sp.p == nullptr) return false;
    if (ctrl.enMode == IVE_DMA_MODE_DIRECT_COPY)
      ive_sim::dma_copy(sp, dp, out_w, out_h);
    else
      ive_sim::dma_interval(sp, dp, ctrl.u8HorSegSize, ctrl.u8ElemSize, ctrl.u8VerSegRows, out_w, out_h);
    return true;
  });
  // Counted only after acceptance, so refused tasks do not show up in the per-mode table.
  if (ret == HI_SUCCESS) count_mode(&zelk_sim_ive_counters::dma_mode, ctrl.enMode);
  return ret;
}

HI_S32 HI_MPI_IVE_CSC(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S *pstSrc, const IVE_DST_IMAGE_S *pstDst,
                      const IVE_CSC_CTRL_S *pstCscCtrl, HI_BOOL bInstant) {
  if (pIveHandle == nullptr || pstSrc == nullptr || pstDst == nullptr || pstCscCtrl == nullptr)
    return submit(ZELK_SIM_IVE_CSC, pIveHandle, HI_ERR_IVE_NULL_PTR, bInstant, nullptr);
  const IVE_IMAGE_S src = *pstSrc, dst = *pstDst;
  const uint32_t mode = pstCscCtrl->enMode;
  const uint32_t w = src.u32Width, h = src.u32Height;
  HI_S32 check = HI_SUCCESS;
  // The chain stops at the first failure: an unknown mode gives HI_ERR_IVE_NOT_SUPPORT whatever
  // the images look like, and memory is looked up only after every format test has passed.
  if (mode != IVE_CSC_MODE_PIC_BT709_YUV2RGB && mode != IVE_CSC_MODE_PIC_BT709_YUV2HSV &&
      mode != IVE_CSC_MODE_PIC_BT709_YUV2LAB)
    check = HI_ERR_IVE_NOT_SUPPORT;
  else if (src.enType != IVE_IMAGE_TYPE_YUV420SP || dst.enType != IVE_IMAGE_TYPE_U8C3_PACKAGE)
    check = HI_ERR_IVE_ILLEGAL_PARAM;
  else if (dst.u32Width != w || dst.u32Height != h || !in_range(w, 64, 1920) || !in_range(h, 64, 1080) ||
           w % 2 != 0 || h % 2 != 0)
    check = HI_ERR_IVE_ILLEGAL_PARAM;
  else if (src.au32Stride[0] % 16 != 0 || src.au32Stride[1] % 16 != 0 || dst.au32Stride[0] % 16 != 0 ||
           src.au32Stride[0] < w || src.au32Stride[1] < w || dst.au32Stride[0] < w)
    check = HI_ERR_IVE_ILLEGAL_PARAM;
  else if (src.au64PhyAddr[0] == 0 || src.au64PhyAddr[1] == 0 || dst.au64PhyAddr[0] == 0 ||
           src.au64PhyAddr[0] % 16 != 0 || src.au64PhyAddr[1] % 16 != 0 || dst.au64PhyAddr[0] % 16 != 0)
    check = HI_ERR_IVE_ILLEGAL_PARAM;
  const PlaneRef y = image_plane(src, 0, 1, h);
  // Chroma has half the rows but the same row length as luma, since w / 2 pairs of 2 bytes make w
  // bytes: for 1920 x 1080 that is 540 rows of 1920 bytes. The test for even sizes keeps both
  // halves exact.
  const PlaneRef c = image_plane(src, 1, 1, h / 2);
  // Three bytes per pixel, so a 1920-pixel row spans 5760 bytes. The stride was checked against w
  // in pixels and is scaled here as well.
  const PlaneRef o = image_plane(dst, 0, 3, h);
  if (check == HI_SUCCESS && (!reachable(y) || !reachable(c) || !reachable(o))) check = HI_ERR_IVE_NOMEM;
  const HI_S32 ret = submit(ZELK_SIM_IVE_CSC, pIveHandle, check, bInstant, [=](pins &pn) {
    const ive_sim::Plane yp = pn.view(y), cp = pn.view(c), op = pn.view(o);
    if (yp.p == nullptr || cp.p == nullptr || op.p == nullptr) return false;
    ive_sim::csc(yp, cp, op, w, h, mode);
    return true;
  });
  if (ret == HI_SUCCESS) count_mode(&zelk_sim_ive_counters::csc_mode, mode);
  return ret;
}

HI_S32 HI_MPI_IVE_Integ(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S *pstSrc, const IVE_DST_IMAGE_S *pstDst,
                        const IVE_INTEG_CTRL_S *pstIntegCtrl, HI_BOOL bInstant) {
  if (pIveHandle == nullptr || pstSrc == nullptr || pstDst == nullptr || pstIntegCtrl == nullptr)
    return submit(ZELK_SIM_IVE_INTEG, pIveHandle, HI_ERR_IVE_NULL_PTR, bInstant, nullptr);
  const IVE_IMAGE_S src = *pstSrc, dst = *pstDst;
  // Only the plain sum output is simulated. The size limits of check_pair keep it within a 32-bit
  // word: 1920 * 1024 * 255 = 501350400 is the largest possible total.
  HI_S32 check = pstIntegCtrl->enOutCtrl == IVE_INTEG_OUT_CTRL_SUM ? check_pair(&src, &dst, IVE_IMAGE_TYPE_U32C1, 4)
                                                                   : HI_ERR_IVE_NOT_SUPPORT;
  const PlaneRef s = image_plane(src, 0, 1, src.u32Height);
  const PlaneRef d = image_plane(dst, 0, 4, dst.u32Height);
  return submit(ZELK_SIM_IVE_INTEG, pIveHandle, check, bInstant, [=](pins &pn) {
    const ive_sim::Plane sp = pn.view(s), dp = pn.view(d);
    if (sp.p == nullptr || dp.p == nullptr) return false;
    ive_sim::integ(sp, dp, src.u32Width, src.u32Height);
    return true;
  });
}

namespace {

// Common body of dilation and erosion, which differ only in `op`: it selects the counters, the
// fault countdown and, further down, max or min.
HI_S32 morph_call(zelk_sim_ive_op op, IVE_HANDLE *handle, const IVE_IMAGE_S *pstSrc, const IVE_IMAGE_S *pstDst,
                  const HI_U8 *mask_in, HI_BOOL instant) {
  if (handle == nullptr || pstSrc == nullptr || pstDst == nullptr || mask_in == nullptr)
    return submit(op, handle, HI_ERR_IVE_NULL_PTR, instant, nullptr);
  const IVE_IMAGE_S src = *pstSrc, dst = *pstDst;
  struct Mask {
    uint8_t m[25];
  } mask;
  // Copied now because mask_in points into the caller's control structure, which need not outlive
  // the call.
  std::memcpy(mask.m, mask_in, 25);
  HI_S32 check = check_pair(&src, &dst, IVE_IMAGE_TYPE_U8C1, 1);
  // Mask entries are on (255) or off (0). This runs after check_pair and overwrites its verdict,
  // so a bad mask is reported as an illegal parameter even when a plane is also unreachable.
  for (uint8_t v : mask.m)
    if (v != 0 && v != 255) check = HI_ERR_IVE_ILLEGAL_PARAM;
  const PlaneRef s = image_plane(src, 0, 1, src.u32Height);
  const PlaneRef d = image_plane(dst, 0, 1, dst.u32Height);
  const bool dilate = op == ZELK_SIM_IVE_DILATE;
  return submit(op, handle, check, instant, [=](pins &pn) {
    const ive_sim::Plane sp = pn.view(s), dp = pn.view(d);
    if (sp.p == nullptr || dp.p == nullptr) return false;
    ive_sim::morph(sp, dp, src.u32Width, src.u32Height, mask.m, dilate);
    return true;
  });
}

}  // namespace

HI_S32 HI_MPI_IVE_Dilate(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S *pstSrc, const IVE_DST_IMAGE_S *pstDst,
                         const IVE_DILATE_CTRL_S *pstDilateCtrl, HI_BOOL bInstant) {
  // A null control block is passed on as a null mask, so morph_call reports it like any other null
  // argument and it is not dereferenced here.
  return morph_call(ZELK_SIM_IVE_DILATE, pIveHandle, pstSrc, pstDst,
                    pstDilateCtrl == nullptr ? nullptr : pstDilateCtrl->au8Mask, bInstant);
}

HI_S32 HI_MPI_IVE_Erode(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S *pstSrc, const IVE_DST_IMAGE_S *pstDst,
                        const IVE_ERODE_CTRL_S *pstErodeCtrl, HI_BOOL bInstant) {
  return morph_call(ZELK_SIM_IVE_ERODE, pIveHandle, pstSrc, pstDst,
                    pstErodeCtrl == nullptr ? nullptr : pstErodeCtrl->au8Mask, bInstant);
}

HI_S32 HI_MPI_IVE_Filter(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S *pstSrc, const IVE_DST_IMAGE_S *pstDst,
                         const IVE_FILTER_CTRL_S *pstFltCtrl, HI_BOOL bInstant) {
  if (pIveHandle == nullptr || pstSrc == nullptr || pstDst == nullptr || pstFltCtrl == nullptr)
    return submit(ZELK_SIM_IVE_FILTER, pIveHandle, HI_ERR_IVE_NULL_PTR, bInstant, nullptr);
  const IVE_IMAGE_S src = *pstSrc, dst = *pstDst;
  // Holds the 25 coefficients as well as the shift, so the task does not depend on the caller's
  // structure.
  const IVE_FILTER_CTRL_S ctrl = *pstFltCtrl;
  HI_S32 check = check_pair(&src, &dst, IVE_IMAGE_TYPE_U8C1, 1);
  // The shift divides the weighted sum by 2 to the power of u8Norm: coefficients that add up to 16
  // with a norm of 4 leave a flat area unchanged.
  if (ctrl.u8Norm > 13) check = HI_ERR_IVE_ILLEGAL_PARAM;
  const PlaneRef s = image_plane(src, 0, 1, src.u32Height);
  const PlaneRef d = image_plane(dst, 0, 1, dst.u32Height);
  return submit(ZELK_SIM_IVE_FILTER, pIveHandle, check, bInstant, [=](pins &pn) {
    const ive_sim::Plane sp = pn.view(s), dp = pn.view(d);
    if (sp.p == nullptr || dp.p == nullptr) return false;
    ive_sim::filter(sp, dp, src.u32Width, src.u32Height, ctrl.as8Mask, ctrl.u8Norm);
    return true;
  });
}

HI_S32 HI_MPI_IVE_CCL(IVE_HANDLE *pIveHandle, const IVE_IMAGE_S *pstSrcDst, const IVE_DST_MEM_INFO_S *pstBlob,
                      const IVE_CCL_CTRL_S *pstCclCtrl, HI_BOOL bInstant) {
  if (pIveHandle == nullptr || pstSrcDst == nullptr || pstBlob == nullptr || pstCclCtrl == nullptr)
    return submit(ZELK_SIM_IVE_CCL, pIveHandle, HI_ERR_IVE_NULL_PTR, bInstant, nullptr);
  const IVE_IMAGE_S img = *pstSrcDst;
  const IVE_MEM_INFO_S blob = *pstBlob;
  const IVE_CCL_CTRL_S ctrl = *pstCclCtrl;
  HI_S32 check = HI_SUCCESS;
  // The height limit below is 1080 here, not the 1024 of check_pair, so this operation has its own
  // checks.
  if (ctrl.enMode > IVE_CCL_MODE_8C || ctrl.u16Step == 0)
    check = HI_ERR_IVE_ILLEGAL_PARAM;
  else if (img.enType != IVE_IMAGE_TYPE_U8C1 || !in_range(img.u32Width, 64, 1920) ||
           !in_range(img.u32Height, 64, 1080) || img.au32Stride[0] % 16 != 0 || img.au32Stride[0] < img.u32Width ||
           img.au64PhyAddr[0] == 0 || img.au64PhyAddr[0] % 16 != 0)
    check = HI_ERR_IVE_ILLEGAL_PARAM;
  else if (blob.u64PhyAddr == 0 || blob.u64PhyAddr % 16 != 0 || blob.u32Size < sizeof(IVE_CCBLOB_S))
    check = HI_ERR_IVE_ILLEGAL_PARAM;
  const PlaneRef s = image_plane(img, 0, 1, img.u32Height);
  // The result block is treated as one row of sizeof(IVE_CCBLOB_S) bytes; with a single row the
  // stride drops out of span(), so 0 will do. A larger buffer is accepted, but only this part has
  // to be reachable.
  const PlaneRef b{blob.u64PhyAddr, 0, static_cast<uint32_t>(sizeof(IVE_CCBLOB_S)), 1};
  if (check == HI_SUCCESS && (!reachable(s) || !reachable(b))) check = HI_ERR_IVE_NOMEM;
  return submit(ZELK_SIM_IVE_CCL, pIveHandle, check, bInstant, [=](pins &pn) {
    const ive_sim::Plane sp = pn.view(s), bp = pn.view(b);
    if (sp.p == nullptr || bp.p == nullptr) return false;
    ive_sim::ccl(sp, img.u32Width, img.u32Height, ctrl.enMode == IVE_CCL_MODE_8C, ctrl.u16InitAreaThr, ctrl.u16Step,
                 bp.p);
    return true;
  });
}

// Resizes u16Num image pairs as one task: one handle, one count, and a single bad pair refuses the
// whole call.
HI_S32 HI_MPI_IVE_Resize(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S astSrc[], const IVE_DST_IMAGE_S astDst[],
                         const IVE_RESIZE_CTRL_S *pstResizeCtrl, HI_BOOL bInstant) {
  if (pIveHandle == nullptr || astSrc == nullptr || astDst == nullptr || pstResizeCtrl == nullptr)
    return submit(ZELK_SIM_IVE_RESIZE, pIveHandle, HI_ERR_IVE_NULL_PTR, bInstant, nullptr);
  const IVE_RESIZE_CTRL_S ctrl = *pstResizeCtrl;
  HI_S32 check = HI_SUCCESS;
  if (ctrl.enMode != IVE_RESIZE_MODE_LINEAR)
    check = HI_ERR_IVE_NOT_SUPPORT;
  else if (ctrl.u16Num == 0 || ctrl.u16Num > IVE_RESIZE_MAX_NUM)
    check = HI_ERR_IVE_ILLEGAL_PARAM;
  else if (ctrl.stMem.u64PhyAddr == 0 || ctrl.stMem.u64PhyAddr % 16 != 0 ||
           ctrl.stMem.u32Size < IVE_RESIZE_WORK_SIZE(ctrl.u16Num))
    check = HI_ERR_IVE_ILLEGAL_PARAM;
  else if (!reachable(PlaneRef{ctrl.stMem.u64PhyAddr, 0, ctrl.stMem.u32Size, 1}))
    check = HI_ERR_IVE_NOMEM;
  // Own copies of the descriptors, since astSrc and astDst belong to the caller. The loop does not
  // run when the control block was refused and stops after the first bad pair.
  std::vector<IVE_IMAGE_S> src, dst;
  for (uint32_t i = 0; check == HI_SUCCESS && i < ctrl.u16Num; ++i) {
    const IVE_IMAGE_S &s = astSrc[i], &d = astDst[i];
    for (const IVE_IMAGE_S *img : {&s, &d}) {
      if (img->enType != IVE_IMAGE_TYPE_U8C1 || !in_range(img->u32Width, 32, 1920) ||
          !in_range(img->u32Height, 12, 1080) || img->u32Width % 2 != 0 || img->u32Height % 2 != 0 ||
          img->au32Stride[0] % 16 != 0 || img->au32Stride[0] < img->u32Width || img->au64PhyAddr[0] == 0 ||
          img->au64PhyAddr[0] % 16 != 0)
        check = HI_ERR_IVE_ILLEGAL_PARAM;
    }
    // Each axis may grow or shrink by at most 16 times: a source 32 wide can become 512 wide but
    // not 514. Tested only after the size limits, so 16 * width stays far below 32-bit overflow.
    if (check == HI_SUCCESS &&
        (16 * s.u32Width < d.u32Width || 16 * d.u32Width < s.u32Width || 16 * s.u32Height < d.u32Height ||
         16 * d.u32Height < s.u32Height))
      check = HI_ERR_IVE_ILLEGAL_PARAM;
    if (check == HI_SUCCESS &&
        (!reachable(image_plane(s, 0, 1, s.u32Height)) || !reachable(image_plane(d, 0, 1, d.u32Height))))
      check = HI_ERR_IVE_NOMEM;
    src.push_back(s);
    dst.push_back(d);
  }
  return submit(ZELK_SIM_IVE_RESIZE, pIveHandle, check, bInstant, [=](pins &pn) {
    // Pairs are done in array order. If the memory of a later pair has gone, the earlier
    // destinations are already written, yet the task ends as failed and is not counted as
    // executed.
    for (size_t i = 0; i < src.size(); ++i) {
      const ive_sim::Plane sp = pn.view(image_plane(src[i], 0, 1, src[i].u32Height));
      const ive_sim::Plane dp = pn.view(image_plane(dst[i], 0, 1, dst[i].u32Height));
      if (sp.p == nullptr || dp.p == nullptr) return false;
      ive_sim::resize_linear(sp, src[i].u32Width, src[i].u32Height, dp, dst[i].u32Width, dst[i].u32Height);
    }
    return true;
  });
}

// Answers in a fixed order: bad arguments, a task already marked lost, an injected fault, and only
// then the task's real state. *pbFinish becomes true only on the last path, so it stays false with
// every error code.
HI_S32 HI_MPI_IVE_Query(IVE_HANDLE IveHandle, HI_BOOL *pbFinish, HI_BOOL bBlock) {
  task_engine::access g = core().lock();
  Engine &e = *g;
  e.counters.queries++;
  if (pbFinish == nullptr) {
    e.counters.last_error = HI_ERR_IVE_NULL_PTR;
    return HI_ERR_IVE_NULL_PTR;
  }
  *pbFinish = HI_FALSE;
  // A valid handle whose task has ended passes this test; find() then has no entry for it and the
  // query reports it finished.
  if (IveHandle <= 0 || IveHandle > e.last_issued) {
    e.counters.last_error = HI_ERR_IVE_ILLEGAL_PARAM;
    return HI_ERR_IVE_ILLEGAL_PARAM;
  }
  const uint32_t id = static_cast<uint32_t>(IveHandle);
  // A task lost to a system time-out: it never ran and now leaves the engine.
  auto lost = [&]() {
    // The task is cancelled and then forgotten, so it can no longer run and its destination keeps
    // its old content. The caller has to submit the work again under a new handle.
    g.cancel(id);
    g.forget(id);
    e.ops.erase(IveHandle);
    e.counters.sys_timeouts++;
    e.counters.last_error = HI_ERR_IVE_SYS_TIMEOUT;
    return HI_ERR_IVE_SYS_TIMEOUT;
  };
  const zelk_sim_engine::task *t = g.find(id);
  // Comes before the injected faults: this task's fault was already spent at submission, so its
  // query must not use up another.
  if (t != nullptr && t->doomed) return lost();
  // Applies whatever state the task is in, so even the query of a finished task can return the
  // injected code.
  if (e.query_faults != 0) {
    e.query_faults--;
    const HI_S32 code = e.query_code;
    e.counters.last_error = code;
    if (code == HI_ERR_IVE_SYS_TIMEOUT) {
      // The queried task is lost if it has not started yet; one already
      // running completes, but its query still reports the time-out.
      if (t != nullptr && t->state == zelk_sim_engine::TASK_QUEUED) return lost();
      e.counters.sys_timeouts++;
    } else if (code == HI_ERR_IVE_QUERY_TIMEOUT) {
      // The task is left alone, so a later query, once the faults are used up, can still see it
      // finish.
      e.counters.query_timeouts++;
    }
    return code;
  }
  if (t != nullptr) {
    // Done before the non-blocking return, so in deferred mode mere polling also gets the task
    // started; a blocking query would otherwise wait for a task that nothing releases.
    if (g.deferred()) g.release_upto(id);
    if (bBlock != HI_TRUE) return HI_SUCCESS;  // not finished yet: *pbFinish stays false
    g.wait(id);
    // Looked up again because the pointer from before the wait may no longer be valid, and the
    // task may have been marked lost in the meantime.
    t = g.find(id);
    if (t != nullptr && t->doomed) return lost();
  }
  *pbFinish = HI_TRUE;
  return HI_SUCCESS;
}

void zelk_sim_ive_reset(void) {
  task_engine::access g = core().lock();
  Engine &e = *g;
  // Dropping the queue first limits the wait to tasks already running. Their records are forgotten
  // only after that, and numbering restarts only once no old task can share a handle with a new
  // one. The number of workers is not changed.
  g.drop_queued();
  g.wait_idle();
  g.forget_all();
  e.ops.clear();
  e.last_issued = 0;
  e.counters = zelk_sim_ive_counters{};
  e.submit_fault.disarm();
  e.fail_op = ZELK_SIM_IVE_ANY;
  // Enough to switch the fault off, as query_code is read only while this is above 0.
  e.query_faults = 0;
  g.set_deferred(false);
}

void zelk_sim_ive_set_workers(uint32_t n) {
  task_engine::access g = core().lock();
  g.set_workers(n);
}

uint32_t zelk_sim_ive_workers(void) {
  task_engine::access g = core().lock();
  return g.workers();
}

void zelk_sim_ive_set_deferred(int on) {
  task_engine::access g = core().lock();
  g.set_deferred(on != 0);
}

void zelk_sim_ive_fail_submit(zelk_sim_ive_op op, uint32_t nth, int32_t code) {
  task_engine::access g = core().lock();
  Engine &e = *g;
  // There is a single submission fault, so a second call moves it to the new operation instead of
  // adding another.
  e.fail_op = op;
  e.submit_fault.arm(nth, code);
}

void zelk_sim_ive_fail_query(uint32_t k, int32_t code) {
  task_engine::access g = core().lock();
  Engine &e = *g;
  // Replaces faults left from an earlier call, and k = 0 cancels them.
  e.query_faults = k;
  e.query_code = code;
}

void zelk_sim_ive_get_counters(zelk_sim_ive_counters *out) {
  task_engine::access g = core().lock();
  Engine &e = *g;
  // Not kept up to date elsewhere: pending is taken from the queue at each read, under the same
  // lock as the other counts.
  e.counters.pending = g.queued();
  if (out) *out = e.counters;
}

}  // extern "C"
