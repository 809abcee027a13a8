// The face-mask library's singleton: whether the library is initialised, and
// the handle manager. Created on first use by any exported function; its
// destructor (registered with the process's exit handlers at that moment)
// uninitialises a library left initialised.
#ifndef ZELK_FACE_MASK_GLOBALOBJ_H
#define ZELK_FACE_MASK_GLOBALOBJ_H

#include "face_mask/FaceMaskManager.h"

namespace ZELK_NS {

class globalObj {
 public:
  static globalObj &instance();

  globalObj() : initialised(false) {}
  ~globalObj();
  globalObj(const globalObj &) = delete;
  globalObj &operator=(const globalObj &) = delete;

  // Prepares the manager and the pixel tables and loads the network; 0 or
  // the loader's failure (the library then stays uninitialised).
  int Initialize(const char *model_dir);
  // Stops every handle, unloads the network, clears `initialised`.
  void Uninitialize();

  bool initialised;
  FaceMaskManager manager;
};

}  // namespace ZELK_NS

#endif
