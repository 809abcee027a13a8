// The model packer: wraps a network image of the NNIE engine into a model
// file the analysis libraries load (scrambled 36-byte header, then the image).
#ifndef ZELK_HOST_MODEL_PACK_H
#define ZELK_HOST_MODEL_PACK_H

// Runs the packer on a command line:
//   model_pack [-n NAME] NETWORK_IMAGE MODEL_FILE
// Returns the exit status: 0 written, 1 failure (message on standard
// error, no output file left behind), 2 usage error.
int model_pack_run(int argc, char **argv);

#include <stdint.h>

#include <string>
#include <vector>

// Writes a model file: the header for `image` with `name` (at most 31
// characters), then the image; through a temporary file renamed into place.
// Returns 0, or 1 with a message on standard error.
int model_pack_write(const std::string &path, const std::string &name, const std::vector<uint8_t> &image);

#endif
