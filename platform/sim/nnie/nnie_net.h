// The simulated network engine's own network image: parsing (untrusted
// bytes) and execution on the CPU. Byte layout in docs/platform.md.
#ifndef ZELK_SIM_NNIE_NET_H
#define ZELK_SIM_NNIE_NET_H

#include <stdint.h>

#include <string>
#include <vector>

#include "zelk_nnie_builder.h"

namespace zelk_nnie {

struct shape {
  uint32_t c, h, w;
  uint64_t elems() const { return static_cast<uint64_t>(c) * h * w; }
};

struct node {
  uint32_t type, width, height, chn, node_id, tensor;
  char name[NODE_NAME_LEN];
};

struct layer {
  uint32_t op, in0, in1, out;
  int32_t p[6];
  uint32_t woff;
};

struct segment {
  uint32_t net_type;
  std::vector<node> src, dst;
  std::vector<layer> layers;
  std::vector<int32_t> weights;
  std::vector<shape> shapes;  // of every tensor
};

struct network {
  uint32_t image_size;  // bytes of the image, header included
  uint32_t tmp_size;
  std::vector<segment> segs;
};

enum parse_result { PARSE_OK = 0, PARSE_MALFORMED, PARSE_UNSUPPORTED };

// Parses and checks an image of `len` bytes. Never reads outside [data, data + len).
parse_result parse_network(const uint8_t *data, uint32_t len, network *out);

// Runs segment `seg` for one image. `inputs[i]` is the 8-bit data of input
// node i (chn x height rows of `in_stride[i]` bytes). Results: the tensors of
// the output nodes, each c x h x w values in Q12.
void run_segment(const segment &seg, const uint8_t *const *inputs, const uint32_t *in_stride,
                 std::vector<std::vector<int32_t>> *outputs);

}  // namespace zelk_nnie

#endif
