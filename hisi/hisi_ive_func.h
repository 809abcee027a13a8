// The layer between the analysis code and the chip's image engine.
//
// Each operation turns hisi_image records into engine descriptors, submits one
// engine task and, with `instant`, waits for it; when the engine cannot take
// the inputs (sizes, 16-byte stride and address alignment, limits) it falls
// back to CPU code where there is some. The first argument of every operation
// is the caller's engine context, which no operation reads.
//
// Results: 0 success; 1 an engine call failed; 6 the engine cannot take these
// inputs and there is no CPU path; 7 the engine kept timing out; 8 mismatched
// sizes. With `instant` false a
// task is only submitted: callers submitting several tasks pass false for all
// but the last and rely on the engine finishing them in submission order.
//
// Built into both analysis libraries, each with every operation. The
// detection library uses every one but hisi_ive_resize; the face-mask library
// uses hisi_ive_resize and not hisi_ive_erode, hisi_ive_filter or
// hisi_ive_ccl. Its build (k_face_mask_build) also dilates with a 3 x 3 mask,
// requires non-zero physical addresses for the engine, subsamples on the
// engine by 2, 3, 4, 8 or 16 only and falls back to the CPU when the engine
// fails a subsampling.
#ifndef HISI_IVE_FUNC_H
#define HISI_IVE_FUNC_H

#include <stdint.h>

#include <vector>

#include "hi_mpi_ive.h"
#include "hisi/hisi_mmz_mem.h"
#include "hisi_image.h"

namespace ZELK_NS {

// Opaque engine context handed to every operation; never read.
typedef void *hisi_ive_ctx;

// ---- companion functions of hisi_image ----

// w rounded up to a multiple of 16.
int hisi_aligned_row(int w);
// Bytes of a w x h image of `type` laid over a block with aligned rows:
// type 0 a*h*3/2, type 1 a*h, types 2 and 3 a*h*3 (a the aligned row). When
// `stride` is given it receives the row stride of such a block (a, or 3a for
// the packed types).
uint32_t hisi_image_size(int w, int h, uint32_t type, uint32_t *stride = nullptr);
// Lays `img` over a block: width, height, type and plane 0; plane 1 (type 0)
// or planes 1 and 2 (types 2, 3) follow from plane 0. Fields not mentioned
// keep their values.
void hisi_image_over_block(hisi_image *img, int w, int h, uint32_t stride, uint32_t phys, uint8_t *virt,
                           uint32_t type);

// ---- colour tables of the CPU conversion YVU 4:2:0 -> B,G,R (BT.709) ----
struct hisi_colour_tables {
  int32_t ty[256], tvr[256], tug[256], tvg[256], tub[256];  // 16 fractional bits
  uint8_t clamp[1024];                                     // index value + 384
};
// Fills the tables (single-precision products rounded to nearest, ties to even).
void hisi_build_colour_tables(hisi_colour_tables *t);
// Process-wide tables, built on first use; read-only afterwards.
const hisi_colour_tables &hisi_colour_table();
// The CPU conversion of a YVU 4:2:0 semi-planar image into packed B,G,R, in
// 2 x 2 blocks (an odd last row or column is left as it is).
void hisi_yvu420sp_to_bgr(const hisi_image &src, const hisi_image &dst);

// ---- engine tasks ----

// Loops on HI_MPI_IVE_Query (blocking) until `handle` has finished: 0 done,
// 7 the engine reported a system time-out (the caller decides whether to
// submit again) or kept reporting query time-outs beyond the bounds of
// hisi_engine_wait.h (logged), 1 any other failure (logged).
//
// Every wrapper that waits (`instant`) submits a task the engine lost again
// and queries again after a query time-out, within those bounds; past them
// it returns 7.
int query_ive_finish(IVE_HANDLE handle);

// DMA from plane 0 of `src` to plane 0 of `dst` (widths in bytes). kind 0
// direct copy; 1 interval copy (of every rows-th row, the first `element`
// bytes of every `segment`-byte segment); 2 fill with the byte given in
// `segment`; any other kind direct copy.
int hisi_ive_dma(hisi_ive_ctx ctx, const hisi_image &src, const hisi_image &dst, int kind, uint8_t segment,
                 uint8_t rows, uint8_t element, bool instant);
// Copies plane 0 (engine, or the CPU when the engine cannot take it).
int do_ive_copy(hisi_ive_ctx ctx, const hisi_image &src, const hisi_image &dst, bool instant);
// Subsampling copy of plane 0: destination element k of row r (`element`
// bytes at byte k * element) comes from source row r * rows at byte
// k * segment.
int do_ive_resize(hisi_ive_ctx ctx, const hisi_image &src, const hisi_image &dst, int segment, int rows, int element,
                  bool instant);
// Whether the copy and the subsampling of plane 0 run on the engine for
// these records (the engine reads and writes through the physical
// addresses), or on the CPU (through the CPU addresses). The face-mask
// build's subsampling also needs one of its segment sizes for the engine.
bool hisi_dma_on_engine(const hisi_image &src, const hisi_image &dst);
// The CPU path of do_ive_resize. The reference copies element by element
// with memmove; the fast form copies whole rows when elements are
// contiguous (segment == element) and gathers fixed-size elements
// otherwise, and takes the reference when source and destination overlap
// (element copies would not give memmove's bytes there) or when the
// references are forced (zelk_fastpath). Both leave every byte they do not
// copy as it was.
void hisi_cpu_subsample_reference(const hisi_image &src, const hisi_image &dst, int segment, int rows, int element);
void hisi_cpu_subsample(const hisi_image &src, const hisi_image &dst, int segment, int rows, int element);
// Sets every byte of plane 0 to `fill`.
int do_ive_set(hisi_ive_ctx ctx, const hisi_image &img, uint8_t fill, bool instant);
// Integral image of plane 0 (8-bit) into plane 0 of `dst` (32-bit sums, the
// record's stride in bytes, which the engine is given in 32-bit pixels); 6
// when the engine cannot take it (both byte strides multiples of 16, ...).
int hisi_ive_integ(hisi_ive_ctx ctx, const hisi_image &src, const hisi_image &dst, bool instant);
// 5 x 5 dilation of plane 0 (3 x 3 in the face-mask library); 6 when the
// engine cannot take it.
int hisi_ive_dilate(hisi_ive_ctx ctx, const hisi_image &src, const hisi_image &dst, bool instant);
// Engine colour conversion of a YVU 4:2:0 image into a packed 3-byte image:
// selector 1 B,G,R; 2 H,S,V; 0 L,a,b.
int hisi_ive_color_trans(hisi_ive_ctx ctx, const hisi_image &src, const hisi_image &dst, int selector, bool instant);
// Colour conversion with the size check (8) and the CPU path for selector 1.
int do_ive_color_trans(hisi_ive_ctx ctx, const hisi_image &src, const hisi_image &dst, int selector, bool instant);

// One labelled region: reserved (0), area in pixels, inclusive bounding box.
struct ccl_region {
  uint32_t reserved;
  uint32_t area;
  uint32_t left;
  uint32_t right;
  uint32_t top;
  uint32_t bottom;
};

// Size of the engine's labelling result block.
const uint32_t kCclResultBytes = 4 + 254 * 12;

// 5 x 5 erosion of plane 0; 6 when the engine cannot take it.
int hisi_ive_erode(hisi_ive_ctx ctx, const hisi_image &src, const hisi_image &dst, bool instant);
// 3 x 3 smoothing (1 2 1 / 2 4 2 / 1 2 1, shift 4); the CPU path leaves the
// border of the destination unwritten.
int hisi_ive_filter(hisi_ive_ctx ctx, const hisi_image &src, const hisi_image &dst, bool instant);
// Connected-component labelling (8-connected, area threshold 4, step 2) of
// plane 0 into `result` (at least kCclResultBytes); appends the regions to
// `regions`. Always waits.
int hisi_ive_ccl(hisi_ive_ctx ctx, const hisi_image &src, hisi_mmz_mem &result, std::vector<ccl_region> &regions);

// Bilinear engine resize of plane 0 with `work` as the engine's work memory;
// 6 when the engine cannot take it.
int hisi_ive_resize(hisi_ive_ctx ctx, const hisi_image &src, const hisi_image &dst, hisi_mmz_mem &work,
                    bool instant);

}  // namespace ZELK_NS

#endif
