// Image engine wrappers with their CPU fall-backs (see hisi_ive_func.h).
#include "hisi/hisi_ive_func.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "hisi/build_setting.h"
#include "hisi/hisi_engine_wait.h"
#include "hisi/zelk_log.h"
#include "zelk_fastpath.h"

namespace ZELK_NS {

namespace {

const char *const kModule = "hisi/hisi_ive_func";

// The face-mask library also refuses the engine images without a physical address.
const bool kNeedPhys = k_face_mask_build;

// Looks at plane 0 only; the address of a chroma plane is not examined.
bool has_phys(const hisi_image &img) { return !kNeedPhys || img.phys[0] != 0; }
bool aligned16(uint32_t v) { return v % 16 == 0; }
bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Engine conditions of the DMA-based operations (copy, subsampling).
bool dma_eligible(const hisi_image &src, const hisi_image &dst) {
  // Widths here are bytes, as in the DMA descriptors, so a packed 3-byte image counts three per
  // pixel against the limit of 1920. A stride of 0 would pass the alignment test.
  return aligned16(src.stride[0]) && aligned16(dst.stride[0]) && in_range(src.height, 1, 1080) &&
         in_range(src.width, 32, 1920) && has_phys(src) && has_phys(dst);
}

// Engine conditions of the integral image, the morphology and the filter:
// both records' byte strides multiples of 16.
bool neighbourhood_eligible(const hisi_image &src, const hisi_image &dst) {
  return aligned16(src.stride[0]) && aligned16(dst.stride[0]) && src.width % 2 == 0 && src.height % 2 == 0 &&
         dst.width % 2 == 0 && dst.height % 2 == 0 && aligned16(src.phys[0]) && aligned16(dst.phys[0]) &&
         in_range(src.height, 64, 1024) && in_range(src.width, 64, 1920) && has_phys(src) && has_phys(dst);
}

// Goes through uintptr_t, which is unsigned, so a 32-bit address is widened with zero upper bits.
uint64_t virt64(const uint8_t *p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// Engine image descriptor over plane 0 (and plane 1 when `planes` is 2).
IVE_IMAGE_S image_desc(const hisi_image &img, uint32_t type, int planes) {
  IVE_IMAGE_S d;
  // Zeroed first, so the entries of planes that the loop does not reach hold 0 rather than stack
  // contents.
  std::memset(&d, 0, sizeof d);
  for (int i = 0; i < planes; ++i) {
    d.au64PhyAddr[i] = img.phys[i];
    d.au64VirAddr[i] = virt64(img.virt[i]);
    d.au32Stride[i] = img.stride[i];
  }
  d.u32Width = static_cast<uint32_t>(img.width);
  d.u32Height = static_cast<uint32_t>(img.height);
  d.enType = type;
  return d;
}

// Describes plane 0 alone. The width is passed on as it stands and is taken as bytes, so a caller
// moving packed pixels must give a record whose width is already in bytes.
IVE_DATA_S data_desc(const hisi_image &img) {
  IVE_DATA_S d;
  std::memset(&d, 0, sizeof d);
  d.u64PhyAddr = img.phys[0];
  d.u64VirAddr = virt64(img.virt[0]);
  d.u32Stride = img.stride[0];
  d.u32Width = static_cast<uint32_t>(img.width);
  d.u32Height = static_cast<uint32_t>(img.height);
  d.u32Reserved = 0;
  return d;
}

// Hands over the whole block, from its start to its full size; the engine call gets no offset into
// it.
IVE_MEM_INFO_S mem_desc(const hisi_mmz_mem &m) {
  IVE_MEM_INFO_S d;
  std::memset(&d, 0, sizeof d);
  d.u64PhyAddr = m.phys();
  d.u64VirAddr = virt64(m.data());
  d.u32Size = m.size();
  return d;
}

void pause_100us() { std::this_thread::sleep_for(std::chrono::microseconds(100)); }

// Submission and waiting common to every wrapper. `submit` makes the engine
// call and returns its result. A system time-out reported while waiting
// submits the same task again; time-outs are retried within the bounds of
// hisi_engine_wait.h, then the task fails with ENGINE_TIMEOUT (7).
struct task_spec {
  const char *wrapper;     // name in the log lines
  int submit_line;         // source line of the submission failure
  int trace_line;          // source line of the trace after a query failure; 0: no trace line
  const char *fail_format; // failure line, with the engine's code; null: none
  // Whether run_task() sleeps before it submits a lost task again; only the engine resize asks for
  // that.
  bool pause_on_sys_timeout;
};

// Waits for `handle` within the task's budget: 0 done, 1 a failure (logged),
// -1 the engine lost the task (system time-out), -2 the task still ran when
// the time bound passed (logged).
int wait_ive(IVE_HANDLE handle, engine_wait &wait) {
  for (;;) {
    HI_BOOL finished = HI_FALSE;
    const HI_S32 ret = HI_MPI_IVE_Query(handle, &finished, HI_TRUE);
    if (ret == HI_SUCCESS || finished == HI_TRUE) return 0;
    if (ret == HI_ERR_IVE_SYS_TIMEOUT) return -1;
    if (ret == HI_ERR_IVE_QUERY_TIMEOUT) {
      // The task still runs: sleep a growing interval and ask again, within
      // the time bound (both library builds pause; back-to-back queries would
      // spend the bound in microseconds).
      if (!wait.pause_before_next_query()) {
        ZELK_ERR(kModule, "query_ive_finish", __LINE__, "HI_MPI_IVE_Query failed, ret = %x\n",
                 static_cast<unsigned>(ret));
        return -2;
      }
      continue;
    }
    ZELK_ERR(kModule, "query_ive_finish", __LINE__, "HI_MPI_IVE_Query failed, ret = %x\n", static_cast<unsigned>(ret));
    return 1;
  }
}

template <class Submit>
int run_task(const task_spec &spec, bool instant, Submit submit) {
  engine_wait wait;
  for (;;) {
    IVE_HANDLE handle = 0;
    const HI_S32 ret = submit(&handle, instant ? HI_TRUE : HI_FALSE);
    if (ret != HI_SUCCESS) {
      if (spec.fail_format != nullptr)
        ZELK_ERR(kModule, spec.wrapper, spec.submit_line, spec.fail_format, static_cast<unsigned>(ret));
      else
        ZELK_ERR(kModule, spec.wrapper, spec.submit_line, "%s", "");  // the location line alone
      return 1;
    }
    if (!instant) return 0;
    const int q = wait_ive(handle, wait);
    if (q == 0) return 0;
    if (q == -1) {
      // The engine lost the task: submit it again, within the budget.
      if (wait.may_resubmit()) {
        if (spec.pause_on_sys_timeout) pause_100us();
        continue;
      }
      ZELK_ERR(kModule, "query_ive_finish", __LINE__, "HI_MPI_IVE_Query failed, ret = %x\n",
               static_cast<unsigned>(HI_ERR_IVE_SYS_TIMEOUT));
    }
    if (spec.trace_line != 0) ZELK_TRACE(kModule, spec.wrapper, spec.trace_line);
    return q < 0 ? ENGINE_TIMEOUT : 1;
  }
}

uint32_t get_u16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t get_u32(const uint8_t *p) { return get_u16(p) | (get_u16(p + 2) << 16); }

}  // namespace

// ---- companion functions ----

int hisi_aligned_row(int w) { return (w + 15) / 16 * 16; }

// For a 100 x 50 image the aligned row is 112, so YVU 4:2:0 takes 112 * 50 * 3 / 2 = 8400 bytes
// and a packed type has a row of 336. The aligned row is a multiple of 16, so the division by 2 is
// exact even for an odd height. The arithmetic is 32-bit and unsigned, and sizes are not checked.
uint32_t hisi_image_size(int w, int h, uint32_t type, uint32_t *stride) {
  const uint32_t a = static_cast<uint32_t>(hisi_aligned_row(w));
  const uint32_t rows = static_cast<uint32_t>(h);
  uint32_t size, row;
  switch (type) {
    case IMG_YVU420SP:
      size = a * rows * 3 / 2;
      row = a;
      break;
    case IMG_GRAY:
      size = a * rows;
      row = a;
      break;
    default:  // packed 3-byte types
      size = a * rows * 3;
      row = a * 3;
      break;
  }
  if (stride != nullptr) *stride = row;
  return size;
}

void hisi_image_over_block(hisi_image *img, int w, int h, uint32_t stride, uint32_t phys, uint8_t *virt,
                           uint32_t type) {
  img->width = w;
  img->height = h;
  img->type = type;
  img->stride[0] = stride;
  img->phys[0] = phys;
  img->virt[0] = virt;
  if (type == IMG_YVU420SP) {
    // The chroma plane starts right after h full rows, padding included: 640 x 480 with stride 640
    // puts it 307200 bytes in. The block must therefore hold the luma rows at exactly this stride.
    const uint32_t luma = static_cast<uint32_t>(h) * stride;
    img->stride[1] = stride;
    img->phys[1] = phys + luma;
    img->virt[1] = virt + luma;
  } else if (type == IMG_RGB888 || type == IMG_BGR888) {
    // Packed pixels have no separate planes: planes 1 and 2 are the second and third byte of the
    // first pixel and share the row stride.
    for (int i = 1; i < 3; ++i) {
      img->stride[i] = stride;
      img->phys[i] = phys + static_cast<uint32_t>(i);
      img->virt[i] = virt + i;
    }
  }
}

// ---- colour tables ----

void hisi_build_colour_tables(hisi_colour_tables *t) {
  // Every entry is a coefficient times the sample's distance from its zero level (16 for luma, 128
  // for chroma), scaled by 65536. So ty[16] is 0 and ty[235] stands for 1.164 * 219 = 254.916,
  // which rounds to 255 in the conversion.
  for (int i = 0; i < 256; ++i) {
    const float y = static_cast<float>(i - 16);
    const float c = static_cast<float>(i - 128);
    t->ty[i] = static_cast<int32_t>(std::nearbyint(1.164f * y * 65536.0f));
    t->tvr[i] = static_cast<int32_t>(std::nearbyint(1.792f * c * 65536.0f));
    t->tug[i] = static_cast<int32_t>(std::nearbyint(-0.213f * c * 65536.0f));
    t->tvg[i] = static_cast<int32_t>(std::nearbyint(-0.534f * c * 65536.0f));
    t->tub[i] = static_cast<int32_t>(std::nearbyint(2.114f * c * 65536.0f));
  }
  // Covers values from -384 to 639. The widest sums come from blue, about -289 (luma 0, U 0) to
  // 547 (luma 255, U 255), so no combination of input bytes can index outside the table. Changed
  // coefficients need this range checked again.
  for (int j = 0; j < 1024; ++j) t->clamp[j] = static_cast<uint8_t>(j < 384 ? 0 : (j - 384 > 255 ? 255 : j - 384));
}

const hisi_colour_tables &hisi_colour_table() {
  // A function-local static: the language runs the initialiser once, even if several threads make
  // the first call together.
  static const hisi_colour_tables tables = [] {
    hisi_colour_tables t;
    hisi_build_colour_tables(&t);
    return t;
  }();
  return tables;
}

void hisi_yvu420sp_to_bgr(const hisi_image &src, const hisi_image &dst) {
  const hisi_colour_tables &t = hisi_colour_table();
  // Points at the entry for value 0, so negative sums can index the table directly.
  const uint8_t *clamp = t.clamp + 384;
  const int w = src.width / 2 * 2, h = src.height / 2 * 2;
  for (int y = 0; y < h; y += 2) {
    const uint8_t *c = src.virt[1] + static_cast<uint32_t>(y / 2) * src.stride[1];
    for (int x = 0; x < w; x += 2) {
      // Chroma is stored V first, then U, and one pair serves four luma samples. Swapping the two
      // would exchange the red and blue corrections.
      const uint8_t v = c[x], u = c[x + 1];
      for (int dy = 0; dy < 2; ++dy) {
        const uint8_t *l = src.virt[0] + static_cast<uint32_t>(y + dy) * src.stride[0];
        uint8_t *o = dst.virt[0] + static_cast<uint32_t>(y + dy) * dst.stride[0];
        for (int dx = 0; dx < 2; ++dx) {
          const int32_t ty = t.ty[l[x + dx]];
          uint8_t *px = o + 3 * (x + dx);
          // Adding 32768, half of 65536, rounds to nearest before the fraction is shifted out.
          // With U and V at 128 all chroma terms are 0 and the three bytes come out equal.
          px[0] = clamp[(ty + t.tub[u] + 32768) >> 16];
          px[1] = clamp[(ty + t.tug[u] + t.tvg[v] + 32768) >> 16];
          px[2] = clamp[(ty + t.tvr[v] + 32768) >> 16];
        }
      }
    }
  }
}

// ---- waiting ----

int query_ive_finish(IVE_HANDLE handle) {
  // The budget starts at this call, not at the submission. A lost task gives 7 without a log line
  // here, since wait_ive() leaves that case to its caller.
  engine_wait wait;
  const int r = wait_ive(handle, wait);
  return r < 0 ? ENGINE_TIMEOUT : r;
}

// ---- DMA family ----

int hisi_ive_dma(hisi_ive_ctx, const hisi_image &src, const hisi_image &dst, int kind, uint8_t segment, uint8_t rows,
                 uint8_t element, bool instant) {
  // Takes the records as they are: eligibility is for the caller to test, as do_ive_copy(),
  // do_ive_resize() and do_ive_set() do.
  const IVE_DATA_S s = data_desc(src);
  const IVE_DATA_S d = data_desc(dst);
  IVE_DMA_CTRL_S ctrl;
  std::memset(&ctrl, 0, sizeof ctrl);
  switch (kind) {
    case 1:
      ctrl.enMode = IVE_DMA_MODE_INTERVAL_COPY;
      ctrl.u8HorSegSize = segment;
      ctrl.u8ElemSize = element;
      ctrl.u8VerSegRows = rows;
      break;
    case 2:
      // The engine's pattern is all ones for a fill byte of 255 and zero
      // for every other byte; callers rely on the engine path filling 0 or
      // 255 only (the CPU path fills the byte itself).
      ctrl.enMode = IVE_DMA_MODE_SET_8BYTE;
      ctrl.u64Val = segment == 255 ? ~0ull : 0ull;
      break;
    default:
      ctrl.enMode = IVE_DMA_MODE_DIRECT_COPY;
      break;
  }
  static const task_spec spec = {"hisi_ive_dma", __LINE__, __LINE__, "HI_MPI_IVE_DMA failed, ret = %x\n",
                                 false};
  return run_task(spec, instant,
                  [&](IVE_HANDLE *h, HI_BOOL inst) { return HI_MPI_IVE_DMA(h, &s, &d, &ctrl, inst); });
}

int do_ive_copy(hisi_ive_ctx ctx, const hisi_image &src, const hisi_image &dst, bool instant) {
  // Once the engine is chosen its result is final; a failure is returned and not retried on the
  // CPU. The CPU path below ignores `instant` and is complete on return.
  if (dma_eligible(src, dst)) return hisi_ive_dma(ctx, src, dst, 0, 0, 0, 0, instant);
  // CPU: the rows and bytes both records cover.
  const int rows = dst.height < src.height ? dst.height : src.height;
  const int bytes = dst.width < src.width ? dst.width : src.width;
  if (rows <= 0 || bytes <= 0) return 0;
  for (int r = 0; r < rows; ++r)
    std::memmove(dst.virt[0] + static_cast<uint32_t>(r) * dst.stride[0],
                 src.virt[0] + static_cast<uint32_t>(r) * src.stride[0], static_cast<size_t>(bytes));
  return 0;
}

int do_ive_resize(hisi_ive_ctx ctx, const hisi_image &src, const hisi_image &dst, int segment, int rows, int element,
                  bool instant) {
  const bool same = src.width == dst.width && src.height == dst.height;
  bool engine = dma_eligible(src, dst);
  // The face-mask library subsamples on the engine by 2, 3, 4, 8 or 16 only.
  if (k_face_mask_build && !same && segment != 2 && segment != 3 && segment != 4 && segment != 8 && segment != 16)
    engine = false;
  if (engine) {
    const int ret = hisi_ive_dma(ctx, src, dst, same ? 0 : 1, static_cast<uint8_t>(segment),
                                 static_cast<uint8_t>(rows), static_cast<uint8_t>(element), instant);
    if (k_face_mask_build) {
      if (ret == 0) return 0;  // the face-mask library falls back to the CPU when the engine fails
    } else {
      if (ret != 0) ZELK_TRACE(kModule, "do_ive_resize", __LINE__);
      return ret;
    }
  }
  hisi_cpu_subsample(src, dst, segment, rows, element);
  return 0;
}

bool hisi_dma_on_engine(const hisi_image &src, const hisi_image &dst) { return dma_eligible(src, dst); }

// The image serves as both source and destination of the DMA task, and the fill byte travels in
// the `segment` argument.
int do_ive_set(hisi_ive_ctx ctx, const hisi_image &img, uint8_t fill, bool instant) {
  if (aligned16(img.stride[0]) && in_range(img.width, 32, 1920) && in_range(img.height, 1, 1080) && has_phys(img)) {
    const int ret = hisi_ive_dma(ctx, img, img, 2, fill, 0, 0, instant);
    if (ret != 0) ZELK_TRACE(kModule, "do_ive_set", __LINE__);
    return ret;
  }
  // Clears whole strides, so the padding to the right of each row is overwritten too.
  if (img.height > 0) std::memset(img.virt[0], fill, static_cast<size_t>(img.stride[0]) * static_cast<uint32_t>(img.height));
  return 0;
}

// ---- neighbourhood operations ----

int hisi_ive_integ(hisi_ive_ctx, const hisi_image &src, const hisi_image &dst, bool instant) {
  // The engine's rule is on the records' byte strides (multiples of 16), as
  // for the other neighbourhood operations.
  if (!neighbourhood_eligible(src, dst)) return 6;
  const IVE_IMAGE_S s = image_desc(src, IVE_IMAGE_TYPE_U8C1, 1);
  IVE_IMAGE_S d = image_desc(dst, IVE_IMAGE_TYPE_U32C1, 1);
  d.au32Stride[0] = dst.stride[0] / 4;  // the engine counts strides in 32-bit pixels
  IVE_INTEG_CTRL_S ctrl;
  std::memset(&ctrl, 0, sizeof ctrl);
  ctrl.enOutCtrl = IVE_INTEG_OUT_CTRL_SUM;
  static const task_spec spec = {"hisi_ive_integ", __LINE__, __LINE__, nullptr, false};
  return run_task(spec, instant,
                  [&](IVE_HANDLE *h, HI_BOOL inst) { return HI_MPI_IVE_Integ(h, &s, &d, &ctrl, inst); });
}

int hisi_ive_dilate(hisi_ive_ctx, const hisi_image &src, const hisi_image &dst, bool instant) {
  if (!neighbourhood_eligible(src, dst)) return 6;
  const IVE_IMAGE_S s = image_desc(src, IVE_IMAGE_TYPE_U8C1, 1);
  const IVE_IMAGE_S d = image_desc(dst, IVE_IMAGE_TYPE_U8C1, 1);
  IVE_DILATE_CTRL_S ctrl;
  if (k_face_mask_build) {
    std::memset(&ctrl, 0, sizeof ctrl);  // the face-mask library: the central 3 x 3 only
    for (int r = 1; r < 4; ++r)
      for (int c = 1; c < 4; ++c) ctrl.au8Mask[r * 5 + c] = 255;
  } else {
    std::memset(&ctrl, 255, sizeof ctrl);
  }
  static const task_spec spec = {"hisi_ive_dilate", __LINE__, __LINE__,
                                 "HI_MPI_IVE_DILATE failed, ret = %x\n", false};
  return run_task(spec, instant,
                  [&](IVE_HANDLE *h, HI_BOOL inst) { return HI_MPI_IVE_Dilate(h, &s, &d, &ctrl, inst); });
}

int hisi_ive_erode(hisi_ive_ctx, const hisi_image &src, const hisi_image &dst, bool instant) {
  if (!neighbourhood_eligible(src, dst)) return 6;
  const IVE_IMAGE_S s = image_desc(src, IVE_IMAGE_TYPE_U8C1, 1);
  const IVE_IMAGE_S d = image_desc(dst, IVE_IMAGE_TYPE_U8C1, 1);
  IVE_ERODE_CTRL_S ctrl;
  std::memset(&ctrl, 255, sizeof ctrl);
  static const task_spec spec = {"hisi_ive_erode", __LINE__, __LINE__, "HI_MPI_IVE_ERODE failed, ret = %x\n",
                                 false};
  return run_task(spec, instant,
                  [&](IVE_HANDLE *h, HI_BOOL inst) { return HI_MPI_IVE_Erode(h, &s, &d, &ctrl, inst); });
}

int hisi_ive_filter(hisi_ive_ctx, const hisi_image &src, const hisi_image &dst, bool instant) {
  if (neighbourhood_eligible(src, dst)) {
    const IVE_IMAGE_S s = image_desc(src, IVE_IMAGE_TYPE_U8C1, 1);
    const IVE_IMAGE_S d = image_desc(dst, IVE_IMAGE_TYPE_U8C1, 1);
    IVE_FILTER_CTRL_S ctrl;
    std::memset(&ctrl, 0, sizeof ctrl);
    // The 3 x 3 weights sit in the centre of the engine's 5 x 5 mask. They add up to 16, which the
    // shift of 4 divides out, so flat areas keep their level.
    static const int8_t mask[25] = {0, 0, 0, 0, 0, 0, 1, 2, 1, 0, 0, 2, 4, 2, 0, 0, 1, 2, 1, 0, 0, 0, 0, 0, 0};
    std::memcpy(ctrl.as8Mask, mask, sizeof mask);
    ctrl.u8Norm = 4;
    static const task_spec spec = {"hisi_ive_filter", __LINE__, __LINE__,
                                   "HI_MPI_IVE_FILTER failed, ret = %x\n", false};
    return run_task(spec, instant,
                    [&](IVE_HANDLE *h, HI_BOOL inst) { return HI_MPI_IVE_Filter(h, &s, &d, &ctrl, inst); });
  }
  // CPU: the interior only; the border of the destination stays as it is.
  for (int y = 1; y < src.height - 1; ++y) {
    // Row y reads source rows y - 1 to y + 1, so on this path `dst` must not share memory with
    // `src`, or filtered rows would feed later ones. Images under 3 rows or columns have no
    // interior and nothing is written.
    const uint8_t *a = src.virt[0] + static_cast<uint32_t>(y - 1) * src.stride[0];
    const uint8_t *b = a + src.stride[0];
    const uint8_t *c = b + src.stride[0];
    uint8_t *o = dst.virt[0] + static_cast<uint32_t>(y) * dst.stride[0];
    for (int x = 1; x < src.width - 1; ++x) {
      const int sum = a[x - 1] + 2 * a[x] + a[x + 1] + 2 * b[x - 1] + 4 * b[x] + 2 * b[x + 1] + c[x - 1] + 2 * c[x] +
                      c[x + 1];
      // Rounds to nearest: nine samples of 100 give (1600 + 8) >> 4 = 100. The largest sum, 16 *
      // 255, gives 255, so the cast loses nothing.
      o[x] = static_cast<uint8_t>((sum + 8) >> 4);
    }
  }
  return 0;
}

int hisi_ive_ccl(hisi_ive_ctx, const hisi_image &src, hisi_mmz_mem &result, std::vector<ccl_region> &regions) {
  const IVE_IMAGE_S s = image_desc(src, IVE_IMAGE_TYPE_U8C1, 1);
  const IVE_MEM_INFO_S blob = mem_desc(result);
  IVE_CCL_CTRL_S ctrl;
  std::memset(&ctrl, 0, sizeof ctrl);
  ctrl.enMode = IVE_CCL_MODE_8C;
  ctrl.u16InitAreaThr = 4;
  ctrl.u16Step = 2;
  static const task_spec spec = {"hisi_ive_ccl", __LINE__, __LINE__, "HI_MPI_IVE_CCL failed, ret = %x\n",
                                 false};
  const int ret =
      run_task(spec, true, [&](IVE_HANDLE *h, HI_BOOL inst) { return HI_MPI_IVE_CCL(h, &s, &blob, &ctrl, inst); });
  if (ret != 0) return ret;
  // Without the flush the CPU would read an earlier result. (D-088)
  if (result.flush_mmz(0) != 0) {
    ZELK_TRACE(kModule, "hisi_ive_ccl", __LINE__);
    return 1;
  }
  if (result.size() < kCclResultBytes) return 0;  // the engine refuses such a block; nothing to read
  const uint8_t *p = result.data();
  const uint32_t n = p[3];
  uint32_t count = 0;
  for (uint32_t i = 0; i < 254; ++i) {
    const uint8_t *e = p + 4 + i * 12;
    const uint32_t area = get_u32(e);
    if (area == 0) continue;
    if (++count > n) break;
    regions.push_back(ccl_region{0, area, get_u16(e + 4), get_u16(e + 6), get_u16(e + 8), get_u16(e + 10)});
  }
  return 0;
}

// ---- colour conversion ----

int hisi_ive_color_trans(hisi_ive_ctx, const hisi_image &src, const hisi_image &dst, int selector, bool instant) {
  const IVE_IMAGE_S s = image_desc(src, IVE_IMAGE_TYPE_YUV420SP, 2);
  IVE_IMAGE_S d;
  std::memset(&d, 0, sizeof d);
  // The three channels start at bytes 0, 1 and 2 of the same rows. A 1920-pixel row of 5760 bytes
  // is passed as a stride of 1920.
  for (uint32_t i = 0; i < 3; ++i) {
    d.au64PhyAddr[i] = static_cast<uint64_t>(dst.phys[0]) + i;
    d.au64VirAddr[i] = virt64(dst.virt[0]) + i;
    d.au32Stride[i] = dst.stride[0] / 3;  // the engine counts packed strides in pixels
  }
  d.u32Width = static_cast<uint32_t>(dst.width);
  d.u32Height = static_cast<uint32_t>(dst.height);
  d.enType = IVE_IMAGE_TYPE_U8C3_PACKAGE;
  IVE_CSC_CTRL_S ctrl;
  std::memset(&ctrl, 0, sizeof ctrl);
  ctrl.enMode = selector == 1 ? 3u : selector == 2 ? 5u : selector == 0 ? 7u : 0u;
  // The trace line is 0 because do_ive_color_trans() writes its own trace when this fails.
  static const task_spec spec = {"hisi_ive_color_trans", __LINE__, 0, "HI_MPI_IVE_CSC failed, ret = %x\n", false};
  return run_task(spec, instant,
                  [&](IVE_HANDLE *h, HI_BOOL inst) { return HI_MPI_IVE_CSC(h, &s, &d, &ctrl, inst); });
}

int do_ive_color_trans(hisi_ive_ctx ctx, const hisi_image &src, const hisi_image &dst, int selector, bool instant) {
  if (src.height != dst.height || src.width != dst.width) {
    ZELK_ERR(kModule, "do_ive_color_trans", __LINE__, "img_h = %d, dst_h = %d, img_w = %d, dst_w = %d\n", src.height,
             dst.height, src.width, dst.width);
    return 8;
  }
  if (aligned16(src.stride[0]) && aligned16(dst.stride[0]) && src.width % 2 == 0 && src.height % 2 == 0 &&
      aligned16(src.phys[0]) && aligned16(dst.phys[0]) && in_range(src.width, 64, 1920) &&
      in_range(src.height, 64, 1080) && has_phys(src) && has_phys(dst)) {
    const int ret = hisi_ive_color_trans(ctx, src, dst, selector, instant);
    if (ret != 0) ZELK_TRACE(kModule, "do_ive_color_trans", __LINE__);
    return ret;
  }
  if (selector == 1) {
    hisi_yvu420sp_to_bgr(src, dst);
    return 0;
  }
  ZELK_TRACE(kModule, "do_ive_color_trans", __LINE__);
  return 6;
}

// ---- engine resize ----

int hisi_ive_resize(hisi_ive_ctx, const hisi_image &src, const hisi_image &dst, hisi_mmz_mem &work, bool instant) {
  const bool eligible =
      src.phys[0] != 0 && dst.phys[0] != 0 && aligned16(src.phys[0]) && aligned16(dst.phys[0]) &&
      aligned16(src.stride[0]) && aligned16(dst.stride[0]) && src.width % 2 == 0 && src.height % 2 == 0 &&
      dst.width % 2 == 0 && dst.height % 2 == 0 && in_range(src.width, 32, 1920) && in_range(dst.width, 32, 1920) &&
      in_range(src.height, 12, 1080) && in_range(dst.height, 12, 1080) &&
      static_cast<int64_t>(16) * src.width >= dst.width && static_cast<int64_t>(16) * dst.width >= src.width &&
      static_cast<int64_t>(16) * src.height >= dst.height && static_cast<int64_t>(16) * dst.height >= src.height;
  if (!eligible) return 6;
  const IVE_IMAGE_S s = image_desc(src, IVE_IMAGE_TYPE_U8C1, 1);
  const IVE_IMAGE_S d = image_desc(dst, IVE_IMAGE_TYPE_U8C1, 1);
  IVE_RESIZE_CTRL_S ctrl;
  std::memset(&ctrl, 0, sizeof ctrl);
  ctrl.enMode = IVE_RESIZE_MODE_LINEAR;
  ctrl.stMem = mem_desc(work);
  ctrl.u16Num = 1;
  static const task_spec spec = {"hisi_ive_resize", __LINE__, __LINE__,
                                 "HI_MPI_IVE_Resize failed, ret = %x\n", true};
  return run_task(spec, instant,
                  [&](IVE_HANDLE *h, HI_BOOL inst) { return HI_MPI_IVE_Resize(h, &s, &d, &ctrl, inst); });
}

// ---- CPU subsampling ----

void hisi_cpu_subsample_reference(const hisi_image &src, const hisi_image &dst, int segment, int rows, int element) {
  // Destination element k of row r from source row r * rows, byte
  // k * segment; rows and elements the source does not hold are left alone.
  if (element < 1) element = 1;
  if (rows < 1) rows = 1;
  if (segment < 1) segment = 1;
  for (int r = 0; r < dst.height; ++r) {
    const int64_t sr = static_cast<int64_t>(r) * rows;
    if (sr >= src.height) break;
    const uint8_t *s = src.virt[0] + static_cast<size_t>(sr) * src.stride[0];
    uint8_t *d = dst.virt[0] + static_cast<size_t>(r) * dst.stride[0];
    for (int x = 0; x < dst.width; x += element) {
      const int64_t from = static_cast<int64_t>(x / element) * segment;
      if (from + element > src.width) break;
      const int n = x + element <= dst.width ? element : dst.width - x;
      std::memmove(d + x, s + from, static_cast<size_t>(n));
    }
  }
}

namespace {

// `count` whole elements of E bytes, `segment` bytes apart in the source.
template <int E>
void gather_row(const uint8_t *s, uint8_t *d, int64_t count, int segment) {
  for (int64_t k = 0; k < count; ++k) std::memcpy(d + k * E, s + k * segment, E);
}

void gather_row_any(const uint8_t *s, uint8_t *d, int64_t count, int segment, int element) {
  switch (element) {
    case 1:
      gather_row<1>(s, d, count, segment);
      return;
    case 2:
      gather_row<2>(s, d, count, segment);
      return;
    case 3:
      gather_row<3>(s, d, count, segment);
      return;
    case 4:
      gather_row<4>(s, d, count, segment);
      return;
    default:
      for (int64_t k = 0; k < count; ++k)
        std::memcpy(d + k * element, s + k * segment, static_cast<size_t>(element));
  }
}

}  // namespace

void hisi_cpu_subsample(const hisi_image &src, const hisi_image &dst, int segment, int rows, int element) {
  if (zelk_fastpath::reference_forced()) {
    hisi_cpu_subsample_reference(src, dst, segment, rows, element);
    return;
  }
  if (element < 1) element = 1;
  if (rows < 1) rows = 1;
  if (segment < 1) segment = 1;
  if (dst.width <= 0 || dst.height <= 0 || src.height <= 0 || src.width < element) return;
  // The rows and elements the reference copies: destination rows whose
  // source row r * rows exists, elements whose whole source lies in the row.
  const int64_t row_count = std::min<int64_t>(dst.height, (static_cast<int64_t>(src.height) - 1) / rows + 1);
  const int64_t elements = std::min<int64_t>((static_cast<int64_t>(dst.width) + element - 1) / element,
                                             (static_cast<int64_t>(src.width) - element) / segment + 1);
  const int64_t bytes = std::min<int64_t>(elements * element, dst.width);  // written per row
  const int64_t whole = bytes / element;                                     // whole elements per row
  const int64_t tail = bytes - whole * element;                              // bytes of a cut last element
  // Element copies in place of memmove give the same bytes only when no
  // destination byte is a source byte: an overlap takes the reference.
  const uintptr_t s0 = reinterpret_cast<uintptr_t>(src.virt[0]);
  const uintptr_t d0 = reinterpret_cast<uintptr_t>(dst.virt[0]);
  const uintptr_t s1 = s0 + static_cast<uintptr_t>((row_count - 1) * rows) * src.stride[0] +
                       static_cast<uintptr_t>((elements - 1) * segment + element);
  const uintptr_t d1 = d0 + static_cast<uintptr_t>(row_count - 1) * dst.stride[0] + static_cast<uintptr_t>(bytes);
  if (s0 < d1 && d0 < s1) {
    hisi_cpu_subsample_reference(src, dst, segment, rows, element);
    return;
  }
  for (int64_t r = 0; r < row_count; ++r) {
    const uint8_t *s = src.virt[0] + static_cast<size_t>(r * rows) * src.stride[0];
    uint8_t *d = dst.virt[0] + static_cast<size_t>(r) * dst.stride[0];
    if (segment == element) {
      std::memcpy(d, s, static_cast<size_t>(bytes));  // contiguous elements: the row at once
      continue;
    }
    gather_row_any(s, d, whole, segment, element);
    if (tail > 0) std::memcpy(d + whole * element, s + whole * segment, static_cast<size_t>(tail));
  }
}

}  // namespace ZELK_NS
