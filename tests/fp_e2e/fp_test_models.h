// The detection library's two model files holding the colour-keyed test
// networks, for every test that starts channels.
#ifndef FP_TEST_MODELS_H
#define FP_TEST_MODELS_H

namespace fp_test_models {

// A directory (ending in "/") with "face_detect.bin" (the face network of
// the 8-pixel stride: faces of 24 x 24 network pixels) and "obj_detect.bin",
// written once per process into a fresh temporary directory and removed
// when the process exits. Aborts the process when the files cannot be
// written, since no channel could start without them.
const char *directory();

}  // namespace fp_test_models

#endif
