// The handle manager of the face-mask library: hands out handles 0..63 from
// the handle table, keeps the FaceMask of each handle and one lock per
// handle, and runs every prediction under that handle's lock in the
// caller's thread.
#ifndef ZELK_FACE_MASK_FACEMASKMANAGER_H
#define ZELK_FACE_MASK_FACEMASKMANAGER_H

#include "face_mask/FaceMask.h"
#include "face_mask/handledispather.h"
#include "fp_detect/mutex.h"

namespace ZELK_NS {

class FaceMaskManager : public handle_dispather<FaceMask, FM_MAX_HANDLES> {
 public:
  FaceMaskManager() {}
  ~FaceMaskManager();

  int Init();
  // Stops every handle in use, clears the flags, destroys the table lock.
  void Uninit();

  // Creates and starts a FaceMask, *out = its handle; 11 when all are in use.
  int Start(int *out);
  // Stops and destroys the FaceMask of h and frees h; 0 also for a free one.
  int Stop(int h);
  // The handle's prediction, under its lock.
  int Detect(int h, const hisi_image &picture, const mask_face *faces, int face_count, int *results);

  // Stops (when started) and frees a FaceMask; 8 for null.
  int delDetector(FaceMask *object);

  CMutex channel_locks[FM_MAX_HANDLES];
};

}  // namespace ZELK_NS

#endif
