// Person and vehicle detector on the NNIE engine: the network of model slot 1.
#ifndef ZELK_DETECT_PERSON_NNIE_DETECT_H
#define ZELK_DETECT_PERSON_NNIE_DETECT_H

#include "fp_detect/detect/person_detect/i_person_detect.h"
#include "hisi/hisi_nnie.h"

namespace ZELK_NS {

enum { PERSON_MODEL_SLOT = 1 };

class person_nnie_detect : public i_person_detect {
 public:
  person_nnie_detect();
  ~person_nnie_detect() override;

  int start() override;
  int stop() override;
  int detect() override;
  int get_input_blob(blob_info &info) override;
  int get_output_blobs(blob_view views[PERSON_SCALES]) override;

  // Opens "obj_detect.bin" in `directory`, loads it into slot 1 and checks
  // that the network has at least three outputs.
  static int init(const char *directory);
  static int deinit();

 private:
  // The engine's records hold 64-bit addresses at 4-byte packing; keeping the
  // record 8-aligned keeps those fields naturally aligned for the engine.
  alignas(8) nnie_param param_;
};

}  // namespace ZELK_NS

#endif
