#include "fp_detect/global_object.h"

#include <string.h>

#include "fp_detect/detect/detect_ctrl.h"
#include "hisi/zelk_log.h"
#include "hisi/hisi_ive_func.h"

namespace ZELK_NS {

namespace {

const char kModule[] = "global_object";

// Trace line numbers that are fixed: the log prints these numbers, not the
// line a call sits on, because callers and tests match them. Calls that
// print __LINE__ report their own source line.
constexpr int k_line_initialize_models = 45;

// Both model files and the detectors' tables, through detector control. A
// model that cannot be loaded is only traced there; channel starts fail later.
int detect_models_init(const std::string &directory) { return detect_ctrl::init(directory.c_str()); }

void detect_models_uninit() { detect_ctrl::uninit(); }

// The colour tables of the CPU colour conversion: built here, before any
// channel exists, so no cycle builds them; always the same values.
void build_colour_tables() { (void)hisi_colour_table(); }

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
    ZELK_TRACE(kModule, "Initialize", k_line_initialize_models);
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
