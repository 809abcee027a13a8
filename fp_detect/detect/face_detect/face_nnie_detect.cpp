#include "fp_detect/detect/face_detect/face_nnie_detect.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "fp_detect/detect/fixed_exp.h"
#include "fp_detect/detect/model_file.h"
#include "fp_detect/detect/output_layers.h"
#include "fp_detect/detect/nms_boxes.h"
#include "hisi/zelk_log.h"
#include "zelk_fastpath.h"

namespace ZELK_NS {

namespace {

const char kModule[] = "detect/face_detect/face_nnie_detect";

const float kOffsetScale = 2.44e-5f;
const float kSizeFactor = 0.2f;
const float kOverlap = 0.4f;

// Decoded corners are kept within +-16384 before the integer conversion: an
// exploding network output then gives a defined value (the same on every
// target), and the area of any box stays far inside 32 bits.
const float kCoordLimit = 16384.0f;

int32_t round_coord(float v) {
  if (!(v > -kCoordLimit)) return static_cast<int32_t>(-kCoordLimit);  // also NaN
  if (v > kCoordLimit) return static_cast<int32_t>(kCoordLimit);
  return static_cast<int32_t>(roundf(v));
}

const int32_t kValues[3] = {FACE_BOX_VALUES, FACE_SCORE_VALUES, FACE_MARK_VALUES};

// Row k of an output is read at virt + k x (stride rounded down to 4 bytes),
// `values` words of it. The rows may be laid out as rows of one plane or as
// planes of one row (the same bytes, the same addresses): what matters is
// that each row is wide enough and that `rows` of them lie within the blob's
// bytes (planes x height x stride). (D-150)
bool output_holds(const blob_view &v, int32_t rows, int32_t values) {
  const int32_t step = v.stride & ~3;
  if (v.chn < 1 || v.height < 1 || v.width < values || step < 4 * values) return false;
  const int64_t extent = static_cast<int64_t>(v.chn) * v.height * v.stride;
  return extent >= static_cast<int64_t>(rows) * step;
}


}  // namespace

const char *const face_layer_names[FACE_LAYER_COUNT] = {"416", "457", "498", "426", "467", "508",
                                                        "436", "477", "518", "446", "487", "528"};

int check_face_outputs(const blob_view views[FACE_LAYER_COUNT], int32_t width, int32_t height) {
  for (int n = 0; n < FACE_LAYER_COUNT; ++n) {
    const blob_view &v = views[n];
    const int32_t values = kValues[n % 3];
    const int32_t rows = face_prior_count(n / 3, width, height);
    if (v.virt == nullptr || !output_holds(v, rows, values)) return n;
  }
  return -1;
}

float face_confidence(int32_t s0, int32_t s1) {
  if (s0 > s1) return 0.0f;
  if (s0 == s1) return 0.5f;
  const int64_t d = static_cast<int64_t>(s1) - s0;
  const int32_t neg = d > INT32_MAX ? -INT32_MAX : static_cast<int32_t>(-d);
  return 1.0f / (1.0f + exp_q12(neg));
}

float face_confidence_reference(int32_t s0, int32_t s1) {
  if (s0 > s1) return 0.0f;
  if (s0 == s1) return 0.5f;
  const int64_t d = static_cast<int64_t>(s1) - s0;
  const int32_t neg = d > INT32_MAX ? -INT32_MAX : static_cast<int32_t>(-d);
  return 1.0f / (1.0f + exp_q12_reference(neg));
}

int64_t face_score_cut(float threshold) {
  if (0.0f > threshold) return INT64_MIN;    // every row passes
  if (0.5f > threshold) return 0;            // rows with s1 >= s0 pass, the others are 0
  // From a difference of 2^20 - 1 on the exponential saturates: the
  // confidence stays what it is there, and no row passes when that fails.
  const int32_t top = static_cast<int32_t>(EXP_Q12_MAX_MAGNITUDE);
  if (!(face_confidence(0, top) > threshold)) return INT64_MAX;
  // Bisection to a failing difference lo next to a passing one: every
  // difference at least EXP_Q12_ORDER_GAP below lo has a confidence no
  // larger than lo's, so it fails as well.
  int32_t lo = 0, hi = top;  // face_confidence(0, lo) <= threshold < face_confidence(0, hi)
  while (hi - lo > 1) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (face_confidence(0, mid) > threshold) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return static_cast<int64_t>(lo) - EXP_Q12_ORDER_GAP + 1;
}

// The definition: every row's confidence by the reference logistic.
void decode_faces_reference(const blob_view views[FACE_LAYER_COUNT],
                            const std::vector<anchor_box> priors[FACE_STRIDE_COUNT], float threshold,
                            std::vector<detect_box> &out) {
  for (int s = 0; s < FACE_STRIDE_COUNT; ++s) {
    const blob_view &vb = views[3 * s], &vs = views[3 * s + 1], &vm = views[3 * s + 2];
    const int32_t step_b = vb.stride & ~3, step_s = vs.stride & ~3, step_m = vm.stride & ~3;
    const std::vector<anchor_box> &pr = priors[s];
    for (size_t k = 0; k < pr.size(); ++k) {
      const int32_t *sc = reinterpret_cast<const int32_t *>(vs.virt + k * static_cast<size_t>(step_s));
      const int32_t s0 = sc[0], s1 = sc[1];
      const float conf = face_confidence_reference(s0, s1);
      if (!(conf > threshold)) continue;

      const anchor_box &a = pr[k];
      const int32_t *bx = reinterpret_cast<const int32_t *>(vb.virt + k * static_cast<size_t>(step_b));
      const float cx = a.cx + (static_cast<float>(bx[0]) * kOffsetScale) * a.w;
      const float cy = a.cy + (static_cast<float>(bx[1]) * kOffsetScale) * a.h;
      const float ew = exp_q12_reference(static_cast<int32_t>(static_cast<float>(bx[2]) * kSizeFactor));
      const float eh = exp_q12_reference(static_cast<int32_t>(static_cast<float>(bx[3]) * kSizeFactor));
      const float hw = a.w * ew * 0.5f - 0.5f;
      const float hh = a.h * eh * 0.5f - 0.5f;
      float x1 = cx - hw;
      const float wbox = ((cx + hw) - x1) + 1.0f;
      float y1 = cy - hh;
      const float hbox = ((cy + hh) - y1) + 1.0f;
      float side;
      if (wbox < hbox) {
        x1 = x1 + (wbox - hbox) * 0.5f;
        side = hbox;
      } else {
        y1 = y1 + (hbox - wbox) * 0.5f;
        side = wbox;
      }
      detect_box b;
      b.id = -1;
      b.score = static_cast<int32_t>(conf * 4096.0f + 0.5f);
      b.x1 = round_coord(x1);
      b.y1 = round_coord(y1);
      b.x2 = round_coord(x1 + side) - 1;
      b.y2 = round_coord(y1 + side) - 1;
      b.area = (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1);
      b.label = 0;
      const int32_t *mk = reinterpret_cast<const int32_t *>(vm.virt + k * static_cast<size_t>(step_m));
      for (int j = 0; j < 5; ++j) {
        b.lm_x[j] = a.cx + (static_cast<float>(mk[2 * j]) * kOffsetScale) * a.w;
        b.lm_y[j] = a.cy + (static_cast<float>(mk[2 * j + 1]) * kOffsetScale) * a.h;
      }
      out.push_back(b);
    }
  }
}

void decode_faces(const blob_view views[FACE_LAYER_COUNT], const std::vector<anchor_box> priors[FACE_STRIDE_COUNT],
                  float threshold, std::vector<detect_box> &out) {
  if (zelk_fastpath::reference_forced()) {
    decode_faces_reference(views, priors, threshold, out);
    return;
  }
  const int64_t cut = face_score_cut(threshold);
  for (int s = 0; s < FACE_STRIDE_COUNT; ++s) {
    const blob_view &vb = views[3 * s], &vs = views[3 * s + 1], &vm = views[3 * s + 2];
    const int32_t step_b = vb.stride & ~3, step_s = vs.stride & ~3, step_m = vm.stride & ~3;
    const std::vector<anchor_box> &pr = priors[s];
    for (size_t k = 0; k < pr.size(); ++k) {
      const int32_t *sc = reinterpret_cast<const int32_t *>(vs.virt + k * static_cast<size_t>(step_s));
      const int32_t s0 = sc[0], s1 = sc[1];
      if (static_cast<int64_t>(s1) - s0 < cut) continue;
      const float conf = face_confidence(s0, s1);
      if (!(conf > threshold)) continue;

      const anchor_box &a = pr[k];
      const int32_t *bx = reinterpret_cast<const int32_t *>(vb.virt + k * static_cast<size_t>(step_b));
      const float cx = a.cx + (static_cast<float>(bx[0]) * kOffsetScale) * a.w;
      const float cy = a.cy + (static_cast<float>(bx[1]) * kOffsetScale) * a.h;
      const float ew = exp_q12(static_cast<int32_t>(static_cast<float>(bx[2]) * kSizeFactor));
      const float eh = exp_q12(static_cast<int32_t>(static_cast<float>(bx[3]) * kSizeFactor));
      const float hw = a.w * ew * 0.5f - 0.5f;
      const float hh = a.h * eh * 0.5f - 0.5f;
      float x1 = cx - hw;
      const float wbox = ((cx + hw) - x1) + 1.0f;
      float y1 = cy - hh;
      const float hbox = ((cy + hh) - y1) + 1.0f;
      float side;
      if (wbox < hbox) {
        x1 = x1 + (wbox - hbox) * 0.5f;
        side = hbox;
      } else {
        y1 = y1 + (hbox - wbox) * 0.5f;
        side = wbox;
      }
      detect_box b;
      b.id = -1;
      b.score = static_cast<int32_t>(conf * 4096.0f + 0.5f);
      b.x1 = round_coord(x1);
      b.y1 = round_coord(y1);
      b.x2 = round_coord(x1 + side) - 1;
      b.y2 = round_coord(y1 + side) - 1;
      b.area = (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1);
      b.label = 0;
      const int32_t *mk = reinterpret_cast<const int32_t *>(vm.virt + k * static_cast<size_t>(step_m));
      for (int j = 0; j < 5; ++j) {
        b.lm_x[j] = a.cx + (static_cast<float>(mk[2 * j]) * kOffsetScale) * a.w;
        b.lm_y[j] = a.cy + (static_cast<float>(mk[2 * j + 1]) * kOffsetScale) * a.h;
      }
      out.push_back(b);
    }
  }
}

face_nnie_detect::face_nnie_detect() {}

face_nnie_detect::~face_nnie_detect() {}

int face_nnie_detect::init(FILE *file, const char *path) {
  model_header header;
  int ret = model_check_header(file, path, &header);
  if (ret != 0) {
    ZELK_TRACE(kModule, "init", __LINE__);
    return ret;
  }
  ret = hisi_nnie::init(FACE_MODEL_SLOT, file, model_payload_length(header));
  if (ret != 0) {
    ZELK_TRACE(kModule, "init", __LINE__);
    return ret;
  }
  return 0;
}

int face_nnie_detect::deinit() {
  hisi_nnie::destroy(FACE_MODEL_SLOT);
  return 0;
}

int face_nnie_detect::start() {
  int ret = hisi_nnie::start(&param_, FACE_MODEL_SLOT, SVP_NNIE_ID_0, 1);
  if (ret != 0) {
    ZELK_TRACE(kModule, "start", __LINE__);
    stop();
    return ret;
  }
  // A network whose blobs do not fit the decoding is refused here, before
  // any frame is read through them.
  blob_info in;
  get_input_blob(in);
  if (!input_fits_resizer(&param_, FACE_MODEL_SLOT, in)) {
    ZELK_ERR(kModule, "start", __LINE__,
             "Error,face network input %dx%dx%d does not fit: 3 planes of 8 bits, width <= %d, width + height <= %d "
             "needed!\n",
             static_cast<int>(in.width), static_cast<int>(in.height), static_cast<int>(in.chn),
             static_cast<int>(RESIZER_ROW_INTS / 3), static_cast<int>(RESIZER_MAX_DIM_SUM));
    stop();
    return 1;
  }
  blob_view views[FACE_LAYER_COUNT];
  const SVP_BLOB_S *blobs[FACE_LAYER_COUNT];
  // A missing layer is reported per frame by detect; here every layer
  // present must be large enough.
  const int missing = find_output_layers(&param_, FACE_MODEL_SLOT, face_layer_names, FACE_LAYER_COUNT, views, blobs);
  const int layers = missing < 0 ? FACE_LAYER_COUNT : missing;
  for (int n = 0; n < layers; ++n) {
    const int32_t values = kValues[n % 3];
    const int32_t rows = face_prior_count(n / 3, in.width, in.height);
    const blob_view &v = views[n];
    if (blobs[n]->u32Num < 1 || !output_holds(v, rows, values)) {
      ZELK_ERR(kModule, "start", __LINE__,
               "Error,face network output \"%s\" is %dx%d (stride %d), %d rows of %d values needed!\n",
               face_layer_names[n], static_cast<int>(v.width), static_cast<int>(v.height),
               static_cast<int>(v.stride), static_cast<int>(rows), static_cast<int>(values));
      stop();
      return 1;
    }
  }
  return 0;
}

int face_nnie_detect::stop() {
  hisi_nnie::stop(&param_);
  return 0;
}

int face_nnie_detect::get_input_blob(blob_info &info) {
  uint32_t count = 0;
  info = blob_info_of(hisi_nnie::get_src_blob(&param_, FACE_MODEL_SLOT, &count)[0]);
  return 0;
}

int face_nnie_detect::detect(const blob_info &input, float threshold, std::vector<detect_box> &out) {
  int ret = hisi_nnie::forward(&param_, FACE_MODEL_SLOT, true);
  if (ret != 0) {
    ZELK_ERR(kModule, "detect", __LINE__, "Error,forward failed!\n");
    return ret;
  }
  // A layer missing by name (or too small) is the model's fault, not the
  // frame's: traced, and the frame yields no faces (status 0).
  blob_view views[FACE_LAYER_COUNT];
  if (find_output_layers(&param_, FACE_MODEL_SLOT, face_layer_names, FACE_LAYER_COUNT, views, nullptr) >= 0) {
    ZELK_TRACE(kModule, "detect", __LINE__);
    return 0;
  }
  // Checked at start already; repeated so that no call path reads past a blob.
  if (check_face_outputs(views, input.width, input.height) >= 0) {
    ZELK_TRACE(kModule, "detect", __LINE__);
    return 0;
  }
  ensure_priors(input.width, input.height);
  decode_faces(views, priors_, threshold, out);
  nms_boxes(out, kOverlap, nms_scratch_);
  return 0;
}

}  // namespace ZELK_NS
