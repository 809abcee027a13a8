/*
 * Drives a person detector and a face detector as one unit, so a caller sees a single status per
 * call. The two pointers are the shared state: both are set after detect_start succeeds, and both
 * are null after it fails or after detect_stop. Static init comes before detect_start, which needs
 * the loaded models.
 */
#include "fp_detect/detect/detect_ctrl.h"

#include <new>

#include "fp_detect/detect/bilinear_resizer.h"
#include "fp_detect/detect/face_detect/face_nnie_detect.h"
#include "fp_detect/detect/person_detect/person_nnie_detect.h"
#include "hisi/zelk_log.h"

namespace ZELK_NS {

namespace {
const char kModule[] = "detect/detect_ctrl";
}  // namespace

detect_ctrl::detect_ctrl() : face(nullptr), person(nullptr) {}

// Destroys the detectors still present, without stopping them.
detect_ctrl::~detect_ctrl() { destroy_both(false); }

int detect_ctrl::init(const char *directory) {
  fill_saturation_tables();
  const char *dir = directory != nullptr ? directory : "";
  if (i_face_detect::init(dir) != 0) ZELK_TRACE(kModule, "init", k_line_init_face);
  if (i_person_detect::init(dir) != 0) ZELK_TRACE(kModule, "init", k_line_init_person);
  return 0;
}

int detect_ctrl::uninit() {
  i_face_detect::deinit();
  i_person_detect::deinit();
  return 0;
}

// The null checks and resets make repeated calls harmless, so the destructor may follow
// detect_stop.
void detect_ctrl::destroy_both(bool stop_first) {
  if (person != nullptr) {
    if (stop_first) person->detect_stop();
    delete person;
    person = nullptr;
  }
  if (face != nullptr) {
    if (stop_first) face->detect_stop();
    delete face;
    face = nullptr;
  }
}

int detect_ctrl::detect_start() {
  person = new (std::nothrow) person_nnie_detect();
  face = new (std::nothrow) face_nnie_detect();
  // If just one allocation failed, the other object is freed unstarted; 10 means out of memory, as
  // in resizer_alloc.
  if (person == nullptr || face == nullptr) {
    destroy_both(false);
    return 10;
  }
  int ret = person->detect_start();
  if (ret != 0) {
    ZELK_TRACE(kModule, "detect_start", k_line_detect_start_person);
    // This also stops the face detector, whose detect_start has not run yet, so its detect_stop
    // must tolerate that.
    destroy_both(true);
    return ret;
  }
  ret = face->detect_start();
  if (ret != 0) {
    ZELK_TRACE(kModule, "detect_start", k_line_detect_start_face);
    destroy_both(true);
    return ret;
  }
  return 0;
}

int detect_ctrl::detect_stop() {
  destroy_both(true);
  return 0;
}

int detect_ctrl::set_size_range(int32_t min, int32_t max) {
  // Needs a successful detect_start first, since neither pointer is checked.
  person->set_size_range(min, max);
  face->set_size_range(min, max);
  return 0;
}

int detect_ctrl::detect(const hisi_image &image, std::vector<detect_box> &face_boxes,
                        std::vector<detect_box> &person_boxes) {
  person_boxes.clear();
  face_boxes.clear();
  // A detector that fails has no list to give: its status ends the cycle,
  // and the face detector does not run after a failed person detector.
  int ret = person->do_detect(image, person_boxes);
  if (ret != 0) {
    person_boxes.clear();
    ZELK_TRACE(kModule, "detect", __LINE__);
    return ret;
  }
  ret = face->do_detect(image, face_boxes, 0);
  if (ret != 0) {
    // Drops persons already found in this image, so a face failure leaves no partial result.
    person_boxes.clear();
    face_boxes.clear();
    ZELK_TRACE(kModule, "detect", __LINE__);
    return ret;
  }
  return 0;
}

}  // namespace ZELK_NS
