/*
 * Places a frame in the network's input, runs the network and turns its three output grids into
 * labelled boxes in frame pixels. do_detect drives the path: fit_ places the picture through
 * resizer_, detect runs the network, decode_objects reads the grids, nms_boxes thins the list,
 * fit_ maps it back and remove_group_boxes drops over-wide boxes. The network itself sits behind
 * virtual calls that a derived class supplies. detect_start comes before the first do_detect,
 * because it starts the network and allocates the resizer buffers. The scratch vectors and fit_
 * are members reused from frame to frame.
 */
#include "fp_detect/detect/person_detect/i_person_detect.h"

#include <string.h>

#include "fp_detect/detect/fixed_exp.h"
#include "fp_detect/detect/nms_boxes.h"
#include "fp_detect/detect/person_detect/person_nnie_detect.h"
#include "hisi/zelk_log.h"
#include "zelk_fastpath.h"

namespace ZELK_NS {

namespace {

const char kModule[] = "detect/person_detect/i_person_detect";

// Trace line numbers that are fixed: the log prints these numbers, not the
// line a call sits on, because callers and tests match them. Calls that
// print __LINE__ report their own source line.
constexpr int k_line_init_load = 170;
constexpr int k_line_detect_start_runner = 179;
constexpr int k_line_detect_start_resizer = 184;
constexpr int k_line_detect_stop_runner = 194;
constexpr int k_line_do_detect_tiny_frame = 209;
constexpr int k_line_do_detect_fit = 229;
constexpr int k_line_do_detect_inference = 235;
constexpr int k_line_do_detect_outputs = 243;

// The scale index s ties steps, anchors, layer names and views together, so these tables must keep
// one order. A 480 x 288 input gives 9 rows by 15 columns for s = 0, 18 by 30 for s = 1 and 36 by
// 60 for s = 2.
const int32_t kSteps[PERSON_SCALES] = {32, 16, 8};
// Half sizes: the first pair stands for a box of 116 x 90 input pixels before the exponential
// factor scales it.
const float kAnchors[PERSON_SCALES][PERSON_ANCHORS][2] = {
    {{58.0f, 45.0f}, {78.0f, 99.0f}, {186.5f, 163.0f}},
    {{15.0f, 30.5f}, {31.0f, 22.5f}, {29.5f, 59.5f}},
    {{5.0f, 6.5f}, {8.0f, 15.0f}, {16.5f, 11.5f}}};

// Decoded corners are kept within +-16384 before the integer conversion (see
// the face decoder): defined results for exploding outputs, areas inside 32 bits.
const float kCoordLimit = 16384.0f;

// Truncates toward zero after clamping: -0.7 becomes 0 and 20000 becomes 16384. The first test is
// written negated because every comparison with NaN is false, so NaN ends at -16384 instead of
// reaching an undefined conversion.
int32_t trunc_coord(float v) {
  if (!(v > -kCoordLimit)) return static_cast<int32_t>(-kCoordLimit);  // also NaN
  if (v > kCoordLimit) return static_cast<int32_t>(kCoordLimit);
  return static_cast<int32_t>(v);
}

// Planes lie one after another, rows are stride bytes apart and a cell is a 4-byte integer. The
// offsets are widened to size_t before multiplying, so a high plane number cannot overflow 32
// bits. Nothing is bounds-checked here; check_person_outputs has to pass first.
inline int32_t cell_value(const blob_view &v, int32_t plane, int32_t row, int32_t col) {
  const uint8_t *p = v.virt + static_cast<size_t>(plane) * static_cast<uint32_t>(v.plane_size) +
                     static_cast<size_t>(row) * static_cast<uint32_t>(v.stride) + static_cast<size_t>(col) * 4u;
  return *reinterpret_cast<const int32_t *>(p);
}

}  // namespace

const char *const person_layer_names[PERSON_SCALES] = {"layer82-conv", "layer94-conv", "layer106-conv"};

// person, bicycle, car, motorcycle, airplane, bus, train, truck, boat
const int32_t person_class_labels[9] = {2, 4, 16, 8, 0, 32, 0, 64, 0};

// Integer division drops a partial cell: a width of 500 gives 15 columns at step 32. A side
// shorter than the step gives 0, and the decoders skip that scale.
void fill_yolo_param(yolo_param &param, int32_t width, int32_t height) {
  for (int s = 0; s < PERSON_SCALES; ++s) {
    param.grid_rows[s] = height / kSteps[s];
    param.grid_cols[s] = width / kSteps[s];
  }
  param.nms_threshold = 0.45f;
  memcpy(param.anchors, kAnchors, sizeof(kAnchors));
  param.class_limit = 9;
}

int check_person_outputs(const blob_view views[PERSON_SCALES], const yolo_param &param) {
  for (int s = 0; s < PERSON_SCALES; ++s) {
    const blob_view &v = views[s];
    const int32_t gh = param.grid_rows[s], gw = param.grid_cols[s];
    // The stride is rounded down to whole 4-byte cells before the comparison: 15 columns need 60
    // bytes, so a stride of 63 passes and 59 does not.
    if (v.virt == nullptr || v.chn < PERSON_PLANES || v.height < gh || v.width < gw || (v.stride & ~3) < 4 * gw) {
      return s;
    }
  }
  return -1;
}

// The definition: a logistic for every objectness and every class value.
void decode_objects_reference(const blob_view views[PERSON_SCALES], int32_t width, int32_t height,
                              yolo_param &param, std::vector<detect_box> &out) {
  fill_yolo_param(param, width, height);
  for (int s = 0; s < PERSON_SCALES; ++s) {
    const blob_view &v = views[s];
    const int32_t gh = param.grid_rows[s], gw = param.grid_cols[s];
    if (gh <= 0 || gw <= 0) continue;
    // The cell size comes from the real input size, not from kSteps, so the grid spans the whole
    // input even when the division left a rest: 500 / 15 is about 33.3 pixels.
    const float cell_w = static_cast<float>(width) / static_cast<float>(gw);
    const float cell_h = static_cast<float>(height) / static_cast<float>(gh);
    for (int32_t i = 0; i < gh * gw; ++i) {
      const int32_t row = i / gw, col = i % gw;
      for (int k = 0; k < PERSON_ANCHORS; ++k) {
        const int32_t base = PERSON_PLANES_PER_ANCHOR * k;
        const float objectness = sigmoid_q12_reference(cell_value(v, base + 4, row, col));
        if (objectness < 0.5f) continue;
        float best = 0.0f;
        int32_t winner = 0;
        bool dropped = false;
        for (int32_t j = 0; j < PERSON_CLASSES; ++j) {
          const float p = sigmoid_q12_reference(cell_value(v, base + 5 + j, row, col));
          // Strictly greater, so on equal probabilities the lower class index stays the winner.
          if (p > best) {
            winner = j;
            best = p;
            // Classes run in ascending order, so all those below class_limit have been seen by
            // now. One class above them that beats their best settles the matter: the anchor holds
            // an object of no interest, and the remaining classes need no look.
            if (j >= param.class_limit) {
              dropped = true;
              break;
            }
          }
        }
        if (dropped) continue;
        // Both factors are at most 1, so the product is the stricter test: 0.7 and 0.7 give 0.49
        // and are rejected, 0.75 and 0.75 give 0.5625 and pass.
        const float confidence = objectness * best;
        if (confidence < 0.5f || winner > 7 || person_class_labels[winner] == 0) continue;
        const float cx = (sigmoid_q12_reference(cell_value(v, base + 0, row, col)) + static_cast<float>(col)) * cell_w;
        const float cy = (sigmoid_q12_reference(cell_value(v, base + 1, row, col)) + static_cast<float>(row)) * cell_h;
        // The half pixel taken off makes the inclusive corners span the full size. With cx = 100,
        // anchor 58 and a factor of 1, hw is 57.5, x1 is 43 and x2 is 158, which is 116 pixels
        // counted inclusively.
        const float hw = param.anchors[s][k][0] * exp_q12_reference(cell_value(v, base + 2, row, col)) - 0.5f;
        const float hh = param.anchors[s][k][1] * exp_q12_reference(cell_value(v, base + 3, row, col)) - 0.5f;
        detect_box b;
        memset(&b, 0, sizeof(b));
        b.x1 = trunc_coord(cx - hw + 0.5f);
        b.x2 = trunc_coord(cx + hw + 0.5f);
        b.y1 = trunc_coord(cy - hh + 0.5f);
        b.y2 = trunc_coord(cy + hh + 0.5f);
        // Fixed point with 4096 for 1.0, rounded: 0.5625 becomes 2304.
        b.score = static_cast<int32_t>(confidence * 4096.0f + 0.5f);
        // With clamped corners a side is at most 32769, and its square, 1073807361, still fits a
        // signed 32-bit integer.
        b.area = (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1);
        b.label = person_class_labels[winner];
        out.push_back(b);
      }
    }
  }
}

// Must give the same boxes as decode_objects_reference, so a change to a threshold, the class rule
// or the box arithmetic belongs in both functions.
void decode_objects(const blob_view views[PERSON_SCALES], int32_t width, int32_t height, yolo_param &param,
                    std::vector<detect_box> &out) {
  if (zelk_fastpath::reference_forced()) {
    decode_objects_reference(views, width, height, param, out);
    return;
  }
  fill_yolo_param(param, width, height);
  for (int s = 0; s < PERSON_SCALES; ++s) {
    const blob_view &v = views[s];
    const int32_t gh = param.grid_rows[s], gw = param.grid_cols[s];
    if (gh <= 0 || gw <= 0) continue;
    const float cell_w = static_cast<float>(width) / static_cast<float>(gw);
    const float cell_h = static_cast<float>(height) / static_cast<float>(gh);
    for (int32_t i = 0; i < gh * gw; ++i) {
      const int32_t row = i / gw, col = i % gw;
      for (int k = 0; k < PERSON_ANCHORS; ++k) {
        const int32_t base = PERSON_PLANES_PER_ANCHOR * k;
        // The logistic is below 1/2 exactly for negative values: no
        // exponential for the anchors that hold no object.
        const int32_t raw_objectness = cell_value(v, base + 4, row, col);
        // A raw value of 0 is exactly one half and goes on, as it does in the reference's test
        // against 0.5.
        if (raw_objectness < 0) continue;
        const float objectness = sigmoid_q12(raw_objectness);
        float best = 0.0f;
        int32_t winner = 0;
        // Held in 64 bits because the start value lies below the 32-bit range. It keeps the skip
        // test from firing before a first class has set the leader.
        int64_t best_raw = static_cast<int64_t>(INT32_MIN) - EXP_Q12_ORDER_GAP;  // raw value that set `best`
        bool dropped = false;
        // Skipping a class cannot miss a drop: a class at or above class_limit drops the anchor
        // only by exceeding the leader, which a skipped one cannot do.
        for (int32_t j = 0; j < PERSON_CLASSES; ++j) {
          const int32_t raw = cell_value(v, base + 5 + j, row, col);
          // A value at least EXP_Q12_ORDER_GAP below the leader's cannot
          // exceed its probability (the leader's within the ordered range).
          if (best_raw >= EXP_Q12_ORDER_MIN && raw <= best_raw - EXP_Q12_ORDER_GAP) continue;
          const float p = sigmoid_q12(raw);
          if (p > best) {
            winner = j;
            best = p;
            // Has to move together with best, since the skip test compares raw values in place of
            // probabilities.
            best_raw = raw;
            if (j >= param.class_limit) {
              dropped = true;
              break;
            }
          }
        }
        if (dropped) continue;
        const float confidence = objectness * best;
        if (confidence < 0.5f || winner > 7 || person_class_labels[winner] == 0) continue;
        const float cx = (sigmoid_q12(cell_value(v, base + 0, row, col)) + static_cast<float>(col)) * cell_w;
        const float cy = (sigmoid_q12(cell_value(v, base + 1, row, col)) + static_cast<float>(row)) * cell_h;
        const float hw = param.anchors[s][k][0] * exp_q12(cell_value(v, base + 2, row, col)) - 0.5f;
        const float hh = param.anchors[s][k][1] * exp_q12(cell_value(v, base + 3, row, col)) - 0.5f;
        detect_box b;
        memset(&b, 0, sizeof(b));
        b.x1 = trunc_coord(cx - hw + 0.5f);
        b.x2 = trunc_coord(cx + hw + 0.5f);
        b.y1 = trunc_coord(cy - hh + 0.5f);
        b.y2 = trunc_coord(cy + hh + 0.5f);
        b.score = static_cast<int32_t>(confidence * 4096.0f + 0.5f);
        b.area = (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1);
        b.label = person_class_labels[winner];
        out.push_back(b);
      }
    }
  }
}

void remove_group_boxes(std::vector<detect_box> &boxes, int32_t frame_width) {
  std::vector<uint8_t> marked;
  remove_group_boxes(boxes, frame_width, marked);
}

void remove_group_boxes(std::vector<detect_box> &boxes, int32_t frame_width, std::vector<uint8_t> &marked) {
  const float f = static_cast<float>(frame_width);
  // Rounded limits in frame pixels: a frame 1920 wide gives 1536, 1152 and 768.
  const int32_t w80 = static_cast<int32_t>(f * 0.8f + 0.5f);
  const int32_t w60 = static_cast<int32_t>(f * 0.6f + 0.5f);
  const int32_t w40 = static_cast<int32_t>(f * 0.4f + 0.5f);
  const size_t n = boxes.size();
  marked.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const detect_box &a = boxes[i];
    const int32_t bw = a.x2 - a.x1 + 1;
    // 3481 of 4096 is about 0.85. A wider box with a higher score is not kept outright; it still
    // goes through the enclosure test below.
    if (bw > w80 && a.score <= 3481) {
      marked[i] = 1;
      continue;
    }
    if (bw <= w40) continue;
    int32_t inside = 0;
    for (size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      const detect_box &b = boxes[j];
      // Borders may touch, so two identical boxes count as inside each other. Boxes already marked
      // count too, which makes the result independent of list order.
      if (b.x1 >= a.x1 && b.x2 <= a.x2 && b.y1 >= a.y1 && b.y2 <= a.y2) ++inside;
    }
    if (inside > 8 || (bw > w60 && inside > 4)) marked[i] = 1;
  }
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    // Compacts in place: kept never runs ahead of i, so no unread box is overwritten.
    if (!marked[i]) boxes[kept++] = boxes[i];
  }
  boxes.resize(kept);
}

// The decoding parameters read as zero through param() until detect_start fills them.
i_person_detect::i_person_detect() : min_size_(0), max_size_(480) {
  memset(&yolo_, 0, sizeof(yolo_));
}

// The resizer buffers are freed by detect_stop, not here.
i_person_detect::~i_person_detect() {}

int i_person_detect::init(const char *directory) {
  const int ret = person_nnie_detect::init(directory);
  if (ret != 0) ZELK_TRACE(kModule, "init", k_line_init_load);
  return ret;
}

int i_person_detect::deinit() { return person_nnie_detect::deinit(); }

// A failing step returns at once without undoing the earlier ones; detect_stop is what stops the
// network and frees the buffers.
int i_person_detect::detect_start() {
  int ret = start();
  if (ret != 0) {
    ZELK_TRACE(kModule, "detect_start", k_line_detect_start_runner);
    return ret;
  }
  ret = resizer_alloc(resizer_);
  if (ret != 0) {
    ZELK_TRACE(kModule, "detect_start", k_line_detect_start_resizer);
    return ret;
  }
  fill_yolo_param(yolo_, 480, 288);
  fit_.reset();
  return 0;
}

// A failed stop is only traced, so the buffers are released in either case and the result is 0.
int i_person_detect::detect_stop() {
  if (stop() != 0) ZELK_TRACE(kModule, "detect_stop", k_line_detect_stop_runner);
  resizer_free(resizer_);
  return 0;
}

int i_person_detect::set_size_range(int32_t min, int32_t max) {
  min_size_ = min;
  max_size_ = max;
  return 0;
}

int i_person_detect::do_detect(const hisi_image &frame, std::vector<detect_box> &out) {
  // The resizer needs two source rows and columns; this also keeps the fit
  // computation from dividing by zero.
  if (frame.width < 2 || frame.height < 2) {
    ZELK_TRACE(kModule, "do_detect", k_line_do_detect_tiny_frame);
    return 8;
  }
  blob_info input;
  get_input_blob(input);
  const int ret = fit_.place(resizer_, frame, input);
  if (ret != 0) {
    // Nothing was written: running the network would report the previous frame.
    ZELK_TRACE(kModule, "do_detect", k_line_do_detect_fit);
    return ret;
  }
  // A failed inference is no empty picture: its status is the frame's.
  const int inferred = detect();
  if (inferred != 0) {
    ZELK_TRACE(kModule, "do_detect", k_line_do_detect_inference);
    return inferred;
  }
  blob_view views[PERSON_SCALES];
  // Missing or unfit outputs give status 0 and add no boxes, unlike a failed inference, whose
  // status is returned.
  if (get_output_blobs(views) != 0) return 0;
  // The grid sizes must match this input before the check below, which compares the blobs with
  // them.
  fill_yolo_param(yolo_, input.width, input.height);
  // Checked at start already; repeated so that no call path reads past a blob. (D-137)
  if (check_person_outputs(views, yolo_) >= 0) {
    ZELK_TRACE(kModule, "do_detect", k_line_do_detect_outputs);
    return 0;
  }
  decode_objects(views, input.width, input.height, yolo_, out);
  // Runs before the mapping because the stored areas it relies on were computed in input pixels.
  // It works on the whole of out, so boxes left from an earlier frame would compete with the new
  // ones and be mapped a second time.
  nms_boxes(out, yolo_.nms_threshold, nms_scratch_);

  for (size_t i = 0; i < out.size(); ++i) fit_.to_frame(out[i]);
  // Comes after the mapping, since its width limits are fractions of the frame's width.
  remove_group_boxes(out, frame.width, group_marks_);
  return 0;
}

}  // namespace ZELK_NS
