// Model files of the analysis libraries.
//
//   offset 0   32 bytes  free header bytes (the packer stores the network's name)
//   offset 32   4 bytes  payload length L, unsigned little-endian
//   offset 36   L bytes  the network image of the NNIE engine, stored plain
//
// Only the 36 header bytes are scrambled: byte i of the file is XORed with
// byte i of the built-in key. The same key is compiled into both libraries
// and into the host packer (host/model_pack), from model_file.cpp.
#ifndef ZELK_DETECT_MODEL_FILE_H
#define ZELK_DETECT_MODEL_FILE_H

#include <stdint.h>
#include <stdio.h>

#include <vector>

namespace ZELK_NS {

enum {
  MODEL_HEADER_SIZE = 36,
  MODEL_LENGTH_OFFSET = 32,
  MODEL_NAME_SIZE = 32,
  MODEL_KEY_LENGTH = 285
};

struct model_header {
  uint8_t bytes[MODEL_HEADER_SIZE];  // descrambled
};

// The scrambling key: MODEL_KEY_LENGTH printable ASCII characters.
const uint8_t *model_key();

// XORs byte i of buffer (i = 0 .. length - 1) with key byte i mod 285, in
// place. Applying it twice restores the input; length <= 0 does nothing.
void model_descramble(uint8_t *buffer, int length);

// Payload length stored at offset 32 of a descrambled header.
uint32_t model_payload_length(const model_header &header);

// A scrambled header for a payload of `length` bytes; `name` (may be null)
// fills the free bytes 0 .. 31, truncated to 31 characters, zero-padded.
void model_make_header(uint32_t length, const char *name, uint8_t out[MODEL_HEADER_SIZE]);

// Reads the 36 header bytes at the current position and descrambles them.
// Returns 0, or 8 when the file holds fewer than 36 bytes. Prints nothing:
// each caller prints its own trace line.
int model_read_header(FILE *file, model_header *header);

// The first four bytes of a network image in the simulated engine's format
// ("ZNET", little-endian) and where the image states its own size. A model
// file starts with its scrambled header instead.
const uint32_t MODEL_IMAGE_MAGIC = 0x54454E5Au;
enum { MODEL_IMAGE_SIZE_OFFSET = 8 };

// Reads the 36 header bytes of the open model file `path` (at its start),
// descrambles them and checks, before anything is allocated, the lengths it
// declares against the file: the payload length against the bytes after the
// header and, for a payload that is a network image of the simulated
// engine's format, the image's own size against the payload length. A file
// that is a raw network image (it starts with the image's magic) is named as
// such, with the advice to pack it. On success the file is positioned at the
// payload. Returns 0; 8 when the file holds fewer than 36 bytes (nothing
// printed: the caller traces it); 1, with an error line naming the file,
// when a declared length exceeds what the file holds or the file is a raw
// network image (the read error a short payload gives).
int model_check_header(FILE *file, const char *path, model_header *header);

// Reads a whole model file: header, then exactly the payload its length
// field announces (bytes after it are not read). Returns 0; 8 when the file
// cannot be opened ("open model file failed: %s") or its header is short;
// 1 when the payload is shorter than announced ("Error,read model file
// failed!"). `payload` is only changed on success.
int model_read_file(const char *path, model_header *header, std::vector<uint8_t> *payload);

}  // namespace ZELK_NS

#endif
