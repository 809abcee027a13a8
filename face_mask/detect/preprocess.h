// Face crop and preprocessing: cuts a margin-widened crop around a face out
// of the picture, reduces it by a power of two on the image engine, turns
// colour crops into luma, and resamples the lower-face region marked by the
// landmarks into one image slot of the network input, black where the
// region leaves the crop.
#ifndef ZELK_FACE_MASK_PREPROCESS_H
#define ZELK_FACE_MASK_PREPROCESS_H

#include <stdint.h>

#include "fp_detect/detect/bilinear_resizer.h"
#include "fp_detect/detect/blob_info.h"
#include "hisi/hisi_mmz_mem.h"
#include "hisi_image.h"
#include "zelk_face_mask.h"

namespace ZELK_NS {

// Luma tables (16 fractional bits): TR[i] = i * 0.183 * 65536 and so on,
// single-precision products rounded to nearest. Built by the library's
// initialisation, read-only afterwards.
struct luma_tables {
  int32_t tr[256], tg[256], tb[256];
};
void build_luma_tables();
const luma_tables &luma_table();

// The reduced crop of one face and where the face lies in it.
struct crop_geometry {
  int32_t left, top;     // L, T: crop origin in picture pixels (even grid)
  int32_t shift;         // s: the crop is reduced by 2^s
  int32_t width, height; // w, h: reduced crop size (even)
};

class mask_preprocess {
 public:
  // get_face results besides the engine's: the face cannot be prepared
  // (box outside the picture, zero landmark denominator, crop under 2 x 2).
  static const int kRefused = 8;

  mask_preprocess();
  ~mask_preprocess();
  mask_preprocess(const mask_preprocess &) = delete;
  mask_preprocess &operator=(const mask_preprocess &) = delete;

  // Allocates the resizer's buffers when absent.
  void start();
  // Releases both crop buffers and the resizer's buffers.
  void stop();

  // Reduced crop of `face` into gray_crop; face_box (left, top, width,
  // height) and landmarks (x0, y0, ..., x4, y4) in reduced-crop pixels.
  // 0; kRefused; 1 when a crop buffer cannot be allocated or a cache flush
  // fails; or the image engine's failure.
  int get_face(const hisi_image &picture, const mask_face &face, int32_t face_box[4], float landmarks[10]);
  // Writes the slot described by `target`; on any failure the slot is left
  // black and the failure returned. Of a colour crop only the pixels the
  // resampling reads are turned into luma, the same values get_face gives.
  int get_output(const hisi_image &picture, const mask_face &face, const blob_info &target);

  // Crop geometry of a face; false when the face cannot be prepared.
  static bool crop_of(const hisi_image &picture, const mask_face &face, crop_geometry *crop, int32_t face_box[4],
                      float landmarks[10]);

  // The unfused form, the definition of the slot's bytes: get_output turns
  // the whole colour crop into luma first and reads the crop buffers. Tests
  // compare both (the references forced also read the crop buffers).
  void set_whole_crop_luma(bool whole) { whole_crop_luma = whole; }

  const hisi_image &gray() const { return gray_crop; }
  const hisi_image &colour() const { return colour_crop; }

 private:
  // get_face without the luma of a colour crop (luma_pending tells it is due).
  // for_slot: only the slot is made from it, so an unreduced crop the CPU
  // would copy may be read in place (slot_colour, slot_gray).
  int crop_face(const hisi_image &picture, const mask_face &face, int32_t face_box[4], float landmarks[10],
                bool for_slot);
  // The luma of the inclusive rectangle of a colour crop, when due, and the
  // grey crop's flush (1 when the flush fails).
  int region_luma(int32_t x0, int32_t x1, int32_t y0, int32_t y1);
  int place_region(const int32_t face_box[4], const float landmarks[10], const blob_info &target);

  hisi_image colour_crop;
  hisi_mmz_mem colour_mem;
  hisi_image gray_crop;
  hisi_mmz_mem gray_mem;
  // What the slot is made from: the crop buffers, or views over the picture
  // with the crop's size (the colour one read by the luma, the grey one by
  // the resampling; a colour face's grey source is always gray_crop).
  hisi_image slot_colour;
  hisi_image slot_gray;
  int32_t engine_handle;
  bool luma_pending = false;
  bool whole_crop_luma = false;
  bilinear_resizer resizer;
};

}  // namespace ZELK_NS

#endif
