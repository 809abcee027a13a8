// Detector control: the seam between a channel and its two detectors.
//
// Class level: init() fills the saturation tables of the resizer and loads
// the two models (face into slot 0, persons and vehicles into slot 1);
// uninit() unloads them. Per channel: one person/vehicle detector and one
// face detector, started and stopped together and run one after the other
// on each analysis image.
#ifndef ZELK_DETECT_DETECT_CTRL_H
#define ZELK_DETECT_DETECT_CTRL_H

#include <stdint.h>

#include <vector>

#include "fp_detect/detect/detect_box.h"
#include "fp_detect/detect/face_detect/i_face_detect.h"
#include "fp_detect/detect/person_detect/i_person_detect.h"
#include "hisi_image.h"

namespace ZELK_NS {

class detect_ctrl {
 public:
  detect_ctrl();
  ~detect_ctrl();

  // `directory` is empty or ends with "/" or "\\". A model that fails to
  // load is only traced: the library initialises and detect_start fails later.
  static int init(const char *directory);
  static int uninit();

  // Creates and starts both detectors (person first). On failure both are
  // stopped and destroyed and the detector's status is returned.
  int detect_start();
  // Stops and destroys the detectors present (person first).
  int detect_stop();
  int set_size_range(int32_t min, int32_t max);
  // Clears both lists and fills them: persons and vehicles first, then faces.
  // 0, or the status of the first detector that failed (both lists empty
  // then): a refused or failed inference is never an empty scene.
  int detect(const hisi_image &image, std::vector<detect_box> &face_boxes, std::vector<detect_box> &person_boxes);

  i_face_detect *face;
  i_person_detect *person;

  detect_ctrl(const detect_ctrl &) = delete;
  detect_ctrl &operator=(const detect_ctrl &) = delete;

 private:
  void destroy_both(bool stop_first);

  // Trace line numbers that are fixed: the log prints these numbers, not
  // the line a call sits on, because callers and tests match them. They
  // are kept here so that detect_ctrl.cpp keeps its lines, which its
  // __LINE__ calls print.
  static constexpr int k_line_init_face = 34;
  static constexpr int k_line_init_person = 40;
  static constexpr int k_line_detect_start_person = 74;
  static constexpr int k_line_detect_start_face = 82;
};

}  // namespace ZELK_NS

#endif
