// The detectors' view of their network's output blobs: one blob as a
// blob_view, and the output layers looked up by name.
#ifndef ZELK_OUTPUT_LAYERS_H
#define ZELK_OUTPUT_LAYERS_H

#include <stdint.h>

#include "fp_detect/detect/blob_info.h"
#include "hisi/hisi_nnie.h"

namespace ZELK_NS {

// The blob's CPU address, sizes, stride and plane size.
blob_view blob_view_of(const SVP_BLOB_S &b);
// The same for a network input, with its total size over all planes.
blob_info blob_info_of(const SVP_BLOB_S &b);

// Looks up `count` output layers of the network in model slot `slot` by
// name (names[k] for k = 0 … count − 1), fills views[k] and, when `blobs` is
// not null, blobs[k]. Returns −1 when every layer is present, else the
// index of the first missing name.
int find_output_layers(nnie_param *param, uint32_t slot, const char *const names[], int count, blob_view views[],
                       const SVP_BLOB_S *blobs[]);

// True when the network in `slot` takes what the detectors' resizer writes:
// a first input of 8-bit type with at least 3 planes, within the resizer's
// row and size limits (`in` is that input as a blob_info).
bool input_fits_resizer(nnie_param *param, uint32_t slot, const blob_info &in);

}  // namespace ZELK_NS

#endif
