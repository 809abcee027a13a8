/*
 * Supplies the network side of the person detector on the NNIE engine. The static init loads the
 * model into its slot once; start then prepares param_ for that slot and checks input and output
 * shapes against what resizing and decoding need. For each frame the base class asks for the input
 * blob, fills it, calls detect and fetches the output views, all through the same param_. The
 * model has to be loaded before start, and deinit releases the slot.
 */
#include "fp_detect/detect/person_detect/person_nnie_detect.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "fp_detect/detect/model_file.h"
#include "fp_detect/detect/output_layers.h"
#include "hisi/zelk_log.h"

namespace ZELK_NS {

namespace {

const char kModule[] = "detect/person_detect/person_nnie_detect";
// One output for each of the three scales.
const uint32_t kMinOutputs = 3;


}  // namespace

person_nnie_detect::person_nnie_detect() {}

person_nnie_detect::~person_nnie_detect() {}

int person_nnie_detect::init(const char *directory) {
  // The null test is needed because std::string must not be built from a null pointer. The
  // directory is joined as it stands: "/data/" gives "/data/obj_detect.bin".
  const std::string path = std::string(directory != nullptr ? directory : "") + "obj_detect.bin";
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    ZELK_ERR(kModule, "init", __LINE__, "open model file failed %s\n", path.c_str());
    return 8;
  }
  model_header header;
  int ret = model_check_header(file, path.c_str(), &header);
  if (ret != 0) {
    ZELK_TRACE(kModule, "init", __LINE__);
    fclose(file);
    return ret;
  }
  // The engine gets the open file and the payload length taken from the checked header, so the
  // header check has to come first. The file is closed right after, whether or not loading worked.
  ret = hisi_nnie::init(PERSON_MODEL_SLOT, file, model_payload_length(header));
  fclose(file);
  if (ret != 0) {
    ZELK_TRACE(kModule, "init", __LINE__);
    return ret;
  }
  const uint32_t outputs = hisi_nnie::get_model(PERSON_MODEL_SLOT)->astSeg[0].u16DstNum;
  if (outputs < kMinOutputs) {
    ZELK_ERR(kModule, "init", __LINE__, "Error,s_stNnieParam.pstModel->astSeg[0].u16DstNum(%d) should be %d!\n",
             static_cast<int>(outputs), static_cast<int>(kMinOutputs));
    // The model is already loaded here, so the slot is released before the error is returned.
    hisi_nnie::destroy(PERSON_MODEL_SLOT);
    return 1;
  }
  return 0;
}

int person_nnie_detect::deinit() {
  hisi_nnie::destroy(PERSON_MODEL_SLOT);
  return 0;
}

// The blobs are looked up through param_, so the shape checks can only follow a successful engine
// start.
int person_nnie_detect::start() {
  const int ret = hisi_nnie::start(&param_, PERSON_MODEL_SLOT, SVP_NNIE_ID_0, 1);
  if (ret != 0) {
    ZELK_TRACE(kModule, "start", __LINE__);
    return ret;
  }
  // A network whose blobs do not fit the decoding is refused here, before
  // any frame is read through them (the caller's detect_stop releases it).
  blob_info in;
  get_input_blob(in);
  if (!input_fits_resizer(&param_, PERSON_MODEL_SLOT, in)) {
    ZELK_ERR(kModule, "start", __LINE__,
             "Error,object network input %dx%dx%d does not fit: 3 planes of 8 bits, width <= %d, width + height <= %d "
             "needed!\n",
             static_cast<int>(in.width), static_cast<int>(in.height), static_cast<int>(in.chn),
             static_cast<int>(RESIZER_ROW_INTS / 3), static_cast<int>(RESIZER_MAX_DIM_SUM));
    return 1;
  }
  yolo_param p;
  fill_yolo_param(p, in.width, in.height);
  blob_view views[PERSON_SCALES];
  const SVP_BLOB_S *blobs[PERSON_SCALES];
  // A missing layer is reported per frame; every layer present must hold its grid.
  const int missing = find_output_layers(&param_, PERSON_MODEL_SLOT, person_layer_names, PERSON_SCALES, views, blobs);
  // find_output_layers returns the index of the first missing name, so only the views before it
  // are examined: with index 1 missing, just scale 32 is checked.
  const int layers = missing < 0 ? PERSON_SCALES : missing;
  for (int s = 0; s < layers; ++s) {
    const blob_view &v = views[s];
    const int32_t gh = p.grid_rows[s], gw = p.grid_cols[s];
    // The same limits as check_person_outputs, tested here one layer at a time so that the message
    // can name the layer and its sizes. For a 480-wide input, scale 32 needs 15 columns and thus a
    // stride of at least 60 bytes.
    if (blobs[s]->u32Num < 1 || v.chn < PERSON_PLANES || v.height < gh || v.width < gw || (v.stride & ~3) < 4 * gw) {
      ZELK_ERR(kModule, "start", __LINE__,
               "Error,object network output \"%s\" is %dx%dx%d (stride %d), %dx%d cells of %d planes needed!\n",
               person_layer_names[s], static_cast<int>(v.width), static_cast<int>(v.height), static_cast<int>(v.chn),
               static_cast<int>(v.stride), static_cast<int>(gw), static_cast<int>(gh), static_cast<int>(PERSON_PLANES));
      return 1;
    }
  }
  return 0;
}

int person_nnie_detect::stop() {
  hisi_nnie::stop(&param_);
  return 0;
}

// Works on whatever the input blob holds, so the frame must have been placed there first. The
// engine's status is passed on, and do_detect returns it as the frame's.
int person_nnie_detect::detect() {
  const int ret = hisi_nnie::forward(&param_, PERSON_MODEL_SLOT, true);
  if (ret != 0) {
    ZELK_ERR(kModule, "detect", __LINE__, "Error,forward failed!\n");
    return ret;
  }
  return 0;
}

int person_nnie_detect::get_input_blob(blob_info &info) {
  uint32_t count = 0;
  // The network's first source blob is the picture input.
  info = blob_info_of(hisi_nnie::get_src_blob(&param_, PERSON_MODEL_SLOT, &count)[0]);
  return 0;
}

int person_nnie_detect::get_output_blobs(blob_view views[PERSON_SCALES]) {
  // A result of 0 or more is the index of a missing layer; do_detect then ends the frame without
  // boxes.
  if (find_output_layers(&param_, PERSON_MODEL_SLOT, person_layer_names, PERSON_SCALES, views, nullptr) >= 0) {
    ZELK_TRACE(kModule, "get_output_blobs", __LINE__);
    return 1;
  }
  return 0;
}

}  // namespace ZELK_NS
