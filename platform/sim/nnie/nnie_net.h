// The simulated network engine's own network image: parsing (untrusted
// bytes) and execution on the CPU. Byte layout in docs/platform.md.
#ifndef ZELK_SIM_NNIE_NET_H
#define ZELK_SIM_NNIE_NET_H

#include <stdint.h>

#include <string>
#include <vector>

#include "nnie_qconv_fast.h"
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
  uint16_t version;  // of the image: 1 Q12 throughout, 2 per-tensor scales (inputs enter as the bytes)
  uint32_t net_type;
  std::vector<node> src, dst;
  std::vector<layer> layers;
  std::vector<int32_t> weights;
  std::vector<shape> shapes;  // of every tensor
  // Working memory of one image: every tensor's place in it (bytes, multiples
  // of 16), tensors that are never needed at the same time sharing bytes.
  std::vector<uint32_t> place;
  uint32_t arena_bytes;
  // Quantised convolutions ready for the fast form (weights packed once, at
  // parse): qconv_of[layer] indexes `qconv`, -1 for other layers.
  std::vector<int32_t> qconv_of;
  std::vector<qconv_prepared> qconv;
  // Inputs read only by pointwise Q12 convolutions (and no output) are read
  // by them straight from the 8-bit data, never placed as 32-bit values:
  // byte_input_of[layer] is the input node such a layer reads, -1 otherwise;
  // input_as_bytes[node] says whether that input is one of them.
  std::vector<int32_t> byte_input_of;
  std::vector<uint8_t> input_as_bytes;
};

struct network {
  uint32_t image_size;  // bytes of the image, header included
  uint32_t tmp_size;
  std::vector<segment> segs;
};

enum parse_result { PARSE_OK = 0, PARSE_MALFORMED, PARSE_UNSUPPORTED };

// Parses and checks an image of `len` bytes. Never reads outside [data, data + len).
parse_result parse_network(const uint8_t *data, uint32_t len, network *out);

// Grows the calling thread's scratch of the layer arithmetic (the pooling's
// column folds, the convolution's lone scratch: qconv_reserve_thread) to what
// every network parsed so far needs, so that the thread's runs of them
// allocate nothing. Not for the hot path: it may allocate (the first time,
// and after a larger network was parsed). May throw std::bad_alloc.
void reserve_thread_scratch();

// Working memory one image of any segment needs (the larger of it and the
// image's own temporary size is what the engine asks for).
uint32_t working_bytes(const network &net);

// Runs segment `seg` for one image in `arena` (seg.arena_bytes bytes, 4-byte
// aligned): every tensor is held there at its place, inputs included except
// those read as bytes (input_as_bytes).
// `inputs[i]` is the 8-bit data of input node i (chn x height rows of
// `in_stride[i]` bytes), entering as b x 4096 (version 1) or b (version 2).
// Afterwards tensor_at() gives each tensor, c x h x w values (Q12 in version
// 1; in version 2 at the scale the network gives it). The layer arithmetic (run_layer) does not depend on where
// the tensors are held.
// 0, or -1 when a layer's fast form refused (a segment not made by
// parse_network); with the references forced (zelk_fastpath, the engine's
// zelk_sim_nnie_set_reference) every layer runs run_layer_reference and every
// input is placed as 32-bit values.
int run_segment_in(const segment &seg, const uint8_t *const *inputs, const uint32_t *in_stride, int32_t *arena);
// As run_segment_in, with some tensors held outside the working memory:
// where[t], when not null, is where tensor t's values are written and read
// instead of its place in the arena (the engine puts an output straight into
// its blob when the blob's rows follow each other without padding). `where`
// has one entry per tensor; null runs everything in the arena.
int run_segment_in(const segment &seg, const uint8_t *const *inputs, const uint32_t *in_stride, int32_t *arena,
                   int32_t *const *where);
// Places every input of `seg` in `arena` as 32-bit values, those read as
// bytes included: the start of a run layer by layer (run_layer_reference).
void place_inputs(const segment &seg, const uint8_t *const *inputs, const uint32_t *in_stride, int32_t *arena);
inline const int32_t *tensor_at(const segment &seg, const int32_t *arena, uint32_t tensor) {
  return arena + seg.place[tensor] / 4;
}

// Layer k of `seg`: reads its operands and writes its output tensor, whose
// shapes are seg.shapes[l.in0], [l.in1] and [l.out]. By the layer's fast form
// when its op has one (layer_has_fast_form: a table, not a fallback) and the
// references are not forced, else by run_layer_reference. 0, or -1 for k out
// of range or a fast form that refused (a quantised convolution not packed
// at parse); nothing is then run in its place.
int run_layer(const segment &seg, size_t k, const int32_t *in0, const int32_t *in1, int32_t *out);
bool layer_has_fast_form(uint32_t op);

// The definition of every layer's arithmetic: plain loops. run_layer gives
// the same bits, convolutions by a faster order of the same integer sums.
// OP_QCONV: run_layer by its fast form (nnie_qconv_fast.h, packed at parse),
// run_layer_reference by qconv_reference (nnie_qconv.h), its definition.
void run_layer_reference(const segment &seg, const layer &l, const int32_t *in0, const int32_t *in1, int32_t *out);

// As run_segment_in, with working memory of its own (none when the run fails). Results: the tensors of
// the output nodes.
void run_segment(const segment &seg, const uint8_t *const *inputs, const uint32_t *in_stride,
                 std::vector<std::vector<int32_t>> *outputs);

}  // namespace zelk_nnie

#endif
