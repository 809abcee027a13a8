#include "fp_detect/global_object.h"

#include <string.h>

#include "fp_detect/zelk_log.h"

namespace ZELK_NS {

namespace {

const char kModule[] = "global_object";

// Model loading seam: the detector control's class-level init (both model
// files, the detectors' tables) and uninit are called from here once the
// detectors are part of the library. Until then there is nothing to load.
int detect_models_init(const std::string &directory) {
  (void)directory;
  return 0;
}

void detect_models_uninit() {}

// The colour-conversion tables of the channel are built here once the
// channel's frame preparation is part of the library.
void build_colour_tables() {}

}  // namespace

global_object &global_object::instance() {
  static global_object the_object;
  return the_object;
}

global_object::global_object() : initialised(false) {}

global_object::~global_object() {
  if (initialised) Uninitialize();
}

std::string global_object::model_directory(const char *model_dir) {
  if (model_dir == nullptr || model_dir[0] == '\0') return std::string();
  std::string dir(model_dir);
  const char last = dir[dir.size() - 1];
  if (last != '/' && last != '\\') dir += '/';
  return dir;
}

int global_object::Initialize(const char *model_dir) {
  manager.Init();
  build_colour_tables();
  int ret = detect_models_init(model_directory(model_dir));
  if (ret != 0) {
    ZELK_TRACE(kModule, "Initialize", 45);
    manager.Uninit();
    return ret;
  }
  initialised = true;
  return 0;
}

void global_object::Uninitialize() {
  manager.Uninit();
  detect_models_uninit();
  initialised = false;
}

}  // namespace ZELK_NS
