// The library singleton: whether the library is initialised, and the
// channel manager. Created on first use by any exported function; its
// destructor (registered with the process's exit handlers at that moment)
// uninitialises a library left initialised.
#ifndef ZELK_GLOBAL_OBJECT_H
#define ZELK_GLOBAL_OBJECT_H

#include <string>

#include "fp_detect/ivs_ch_mngr.h"

namespace ZELK_NS {

class global_object {
 public:
  static global_object &instance();

  global_object();
  ~global_object();
  global_object(const global_object &) = delete;
  global_object &operator=(const global_object &) = delete;

  // Prepares the manager and loads the models from `model_dir`; 0, or the
  // model loader's failure code.
  int Initialize(const char *model_dir);
  // Stops every channel, unloads the models, clears `initialised`.
  void Uninitialize();

  // The directory prefix of the model files: empty for null or "", else
  // `model_dir` with "/" appended unless it ends in '/' or '\\'.
  static std::string model_directory(const char *model_dir);

  bool initialised;
  ivs_ch_mngr manager;
};

}  // namespace ZELK_NS

#endif
