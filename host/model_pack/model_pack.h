// The model packer: wraps a network image of the NNIE engine into a model
// file the analysis libraries load (scrambled 36-byte header, then the image).
#ifndef ZELK_HOST_MODEL_PACK_H
#define ZELK_HOST_MODEL_PACK_H

// Runs the packer on a command line:
//   model_pack [-n NAME] NETWORK_IMAGE MODEL_FILE
// Returns the exit status: 0 written, 1 failure (message on standard
// error; a regular file is replaced whole or not at all, and nothing is left
// beside it), 2 usage error.
int model_pack_run(int argc, char **argv);

#include <stdint.h>

#include <string>
#include <vector>

// The model file's header for `image` with `name` (at most 31 characters,
// no NUL), scrambled as the file holds it; the image follows it unchanged.
// False when the name is too long or the image empty or beyond 32 bits.
bool model_pack_header(const std::string &name, const std::vector<uint8_t> &image, std::vector<uint8_t> *header);

#endif
