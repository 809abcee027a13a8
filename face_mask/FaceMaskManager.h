// The handle manager of the face-mask library: hands out handles 0..63 from
// the handle table, keeps the FaceMask of each handle and one lock per
// handle, and runs every prediction under that handle's lock in the
// caller's thread.
#ifndef ZELK_FACE_MASK_FACEMASKMANAGER_H
#define ZELK_FACE_MASK_FACEMASKMANAGER_H

#include "face_mask/FaceMask.h"
#include "face_mask/handledispather.h"
#include "fp_detect/handle_manager.h"

namespace ZELK_NS {

struct FaceMaskManager_names {
  static const char *module() { return "FaceMaskManager"; }
  static const char *del_name() { return "delDetector"; }
  static int del_line() { return 165; }  // fixed trace line of a null object
};

class FaceMaskManager : public handle_manager<FaceMask, FM_MAX_HANDLES, FaceMaskManager_names> {
 public:
  // The handle's prediction, under its lock.
  int Detect(int h, const hisi_image &picture, const mask_face *faces, int face_count, int *results);

  // Stops (when started) and frees a FaceMask; 8 for null.
  int delDetector(FaceMask *object) { return destroy_object(object); }
};

}  // namespace ZELK_NS

#endif
