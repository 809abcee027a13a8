// Model-file inputs of the loader fuzz targets: the payload a file's header
// announces, and how large the network in it would be, so that a target can
// pass over inputs that would make one iteration slow or large. Include it
// after the library's model_file.h is reachable under its ZELK_NS and with
// the engine's parser (nnie_net.h) compiled into the target.
#ifndef ZELK_FUZZ_MODEL_INPUT_H
#define ZELK_FUZZ_MODEL_INPUT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fp_detect/detect/model_file.h"
#include "nnie_net.h"

namespace fuzz_model {

// The payload the header of `file` (at least a header long) announces, as
// far as the file holds it. False where the header announces more than 4 KiB
// beyond the file: the loader sizes its chip-memory block from the header
// before reading the payload, so such a length only makes the simulated zone
// allocate (and clear) up to half a gigabyte per iteration.
inline bool held_payload(const uint8_t *file, size_t size, std::vector<uint8_t> *payload) {
  ZELK_NS::model_header h;
  memcpy(h.bytes, file, sizeof(h.bytes));
  ZELK_NS::model_descramble(h.bytes, ZELK_NS::MODEL_HEADER_SIZE);
  const uint32_t announced = ZELK_NS::model_payload_length(h);
  const uint32_t held = static_cast<uint32_t>(size - ZELK_NS::MODEL_HEADER_SIZE);
  if (announced > held + 4096u) return false;
  const uint32_t len = announced < held ? announced : held;
  payload->assign(file + ZELK_NS::MODEL_HEADER_SIZE, file + ZELK_NS::MODEL_HEADER_SIZE + len);
  return true;
}

// What a network image would cost the engine: the elements of all its blobs,
// its work (output elements times the kernel area and input channels of a
// convolution, nine per output element otherwise) and its scratch size.
// `parsed` is false where the engine cannot parse the image at all.
struct network_cost {
  bool parsed = false;
  uint64_t elems = 0, work = 0, tmp_size = 0;
};

inline network_cost cost_of(const std::vector<uint8_t> &payload) {
  network_cost c;
  zelk_nnie::network net;
  if (zelk_nnie::parse_network(payload.data(), static_cast<uint32_t>(payload.size()), &net) != zelk_nnie::PARSE_OK)
    return c;
  c.parsed = true;
  c.tmp_size = net.tmp_size;
  for (const zelk_nnie::segment &s : net.segs) {
    for (const zelk_nnie::shape &t : s.shapes) c.elems += t.elems();
    for (const zelk_nnie::layer &l : s.layers) {
      const uint64_t out = s.shapes[l.out].elems();
      c.work += l.op == zelk_nnie::OP_CONV
                    ? out * s.shapes[l.in0].c * static_cast<uint64_t>(l.p[1]) * static_cast<uint64_t>(l.p[1])
                    : out * 9;
    }
  }
  return c;
}

// Writes `size` bytes to `path`; aborts where it cannot.
inline void write_file(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size != 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

}  // namespace fuzz_model

#endif
