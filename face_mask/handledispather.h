// The handle table of the face-mask library: the table shared with the
// detection library (one source), whose trace lines name this header.
#ifndef ZELK_FACE_MASK_HANDLEDISPATHER_H
#define ZELK_FACE_MASK_HANDLEDISPATHER_H

#include "fp_detect/handle_dispather.h"

#endif
