// Person and vehicle detector: finds persons, bicycles, motorbikes, cars,
// buses and trucks in a frame with a three-scale network. The abstract class
// does the frame handling (fit, border, decoding, suppression, mapping to
// frame pixels, removal of group boxes); its NNIE implementation
// (person_nnie_detect) runs the network and finds its outputs.
#ifndef ZELK_DETECT_I_PERSON_DETECT_H
#define ZELK_DETECT_I_PERSON_DETECT_H

#include <stdint.h>

#include <vector>

#include "fp_detect/detect/bilinear_resizer.h"
#include "fp_detect/detect/blob_info.h"
#include "fp_detect/detect/detect_box.h"
#include "fp_detect/detect/frame_fit.h"
#include "fp_detect/detect/nms_boxes.h"
#include "hisi_image.h"

namespace ZELK_NS {

enum {
  PERSON_SCALES = 3,         // grid steps 32, 16, 8
  PERSON_ANCHORS = 3,        // per scale
  PERSON_CLASSES = 80,
  PERSON_PLANES_PER_ANCHOR = 85,  // tx, ty, tw, th, objectness, 80 class scores
  PERSON_PLANES = PERSON_ANCHORS * PERSON_PLANES_PER_ANCHOR
};

// Decoding parameters for one network input size.
struct yolo_param {
  int32_t grid_rows[PERSON_SCALES];  // H / 32, H / 16, H / 8
  int32_t grid_cols[PERSON_SCALES];  // W / 32, W / 16, W / 8
  float nms_threshold;               // 0.45
  float anchors[PERSON_SCALES][PERSON_ANCHORS][2];  // half width, half height in input pixels
  int32_t class_limit;               // classes 0 .. class_limit - 1 may win
};

class i_person_detect {
 public:
  i_person_detect();
  virtual ~i_person_detect();

  // Starts the network (start), allocates the resizer buffers and sets the
  // decoding parameters for a 480 x 288 input.
  virtual int detect_start();
  // Stops the network and frees the resizer buffers.
  virtual int detect_stop();
  // Stored only: the person list is not filtered by size.
  virtual int set_size_range(int32_t min, int32_t max);
  // Objects of `frame` in frame pixels into `out` (emptied by the caller).
  // 0 (also when the network fails: then `out` stays empty), or 8 when the
  // frame is too small to be resized.
  virtual int do_detect(const hisi_image &frame, std::vector<detect_box> &out);

  virtual int start() = 0;
  virtual int stop() = 0;
  // Runs the network on the input already in the blob.
  virtual int detect() = 0;
  virtual int get_input_blob(blob_info &info) = 0;
  // The outputs "layer82-conv", "layer94-conv", "layer106-conv" in this order.
  virtual int get_output_blobs(blob_view views[PERSON_SCALES]) = 0;

  // Loads "obj_detect.bin" from `directory` (ending with a separator) into
  // model slot 1.
  static int init(const char *directory);
  static int deinit();

  i_person_detect(const i_person_detect &) = delete;
  i_person_detect &operator=(const i_person_detect &) = delete;

  const yolo_param &param() const { return yolo_; }
  int32_t fit_width() const { return fit_.width(); }
  int32_t fit_height() const { return fit_.height(); }
  int32_t min_size() const { return min_size_; }
  int32_t max_size() const { return max_size_; }

 protected:
  yolo_param yolo_;
  nms_scratch nms_scratch_;           // suppression's working vectors, kept between frames
  std::vector<uint8_t> group_marks_;  // remove_group_boxes' marks, kept between frames
  bilinear_resizer resizer_;
  frame_fit fit_;  // where the frame lies in the input, kept between frames
  int32_t min_size_;
  int32_t max_size_;
};

// Output layer names, scale 32 first.
extern const char *const person_layer_names[PERSON_SCALES];
// Object-type bit of a class index below 9 (0: dropped).
extern const int32_t person_class_labels[9];

// Decoding parameters for a width x height input.
void fill_yolo_param(yolo_param &param, int32_t width, int32_t height);

// Checks that the three outputs hold their grid for `param`: at least
// rows x columns cells and 255 planes. Returns -1 when they do, else the
// index of the first that does not.
int check_person_outputs(const blob_view views[PERSON_SCALES], const yolo_param &param);

// Decodes the three grids of a width x height input into `out` (input
// pixels, not yet suppressed); rewrites `param` for that size first. The
// fast form skips the logistic where the raw value already decides
// (negative objectness, a class value a gap below the leader); its boxes are
// decode_objects_reference's, which it runs instead when the references are
// forced (zelk_fastpath).
void decode_objects(const blob_view views[PERSON_SCALES], int32_t width, int32_t height, yolo_param &param,
                    std::vector<detect_box> &out);
void decode_objects_reference(const blob_view views[PERSON_SCALES], int32_t width, int32_t height,
                              yolo_param &param, std::vector<detect_box> &out);

// Removes boxes too wide to be one object (wider than 80 % of the frame with
// a low score, or wider than 40 % / 60 % and enclosing more than 8 / 4 other
// boxes). Marks are decided on the whole list first; order is kept.
void remove_group_boxes(std::vector<detect_box> &boxes, int32_t frame_width);
// The same with the caller's working vector, so a cycle allocates nothing.
void remove_group_boxes(std::vector<detect_box> &boxes, int32_t frame_width, std::vector<uint8_t> &marked);

}  // namespace ZELK_NS

#endif
