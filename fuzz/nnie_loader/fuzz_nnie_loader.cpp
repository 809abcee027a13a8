// Parses arbitrary bytes as a network image: the parser must refuse what is
// malformed without reading outside the buffer, and whatever it accepts must
// be consistent and runnable. Accepted networks of modest size are run once
// on zero inputs so that execution is checked against the parsed shapes.
#include <stdint.h>
#include <string.h>

#include <cstdlib>
#include <vector>

#include "nnie_net.h"

using namespace zelk_nnie;

namespace {

uint64_t work(const segment &s) {
  uint64_t w = 0;
  for (const layer &l : s.layers) {
    const uint64_t out = s.shapes[l.out].elems();
    if (l.op == OP_CONV) w += out * s.shapes[l.in0].c * static_cast<uint64_t>(l.p[1]) * static_cast<uint64_t>(l.p[1]);
    else if (l.op == OP_QCONV || l.op == OP_QCONV_MS)
      w += out * (s.shapes[l.in0].c / static_cast<uint64_t>(l.p[4])) * static_cast<uint64_t>(l.p[1]) *
           static_cast<uint64_t>(l.p[1]);
    else if (l.op == OP_MAX_POOL || l.op == OP_AVG_POOL) w += out * static_cast<uint64_t>(l.p[0]) * static_cast<uint64_t>(l.p[0]);
    else w += out;
  }
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  // A copy of exactly `size` bytes, so that any over-read is caught.
  std::vector<uint8_t> buf(data, data + size);
  network net;
  if (parse_network(buf.empty() ? nullptr : buf.data(), static_cast<uint32_t>(size), &net) != PARSE_OK) return 0;
  if (net.segs.empty() || net.segs.size() > MAX_SEGMENTS) abort();
  for (const segment &s : net.segs) {
    if (s.src.empty() || s.src.size() > MAX_NODES || s.dst.empty() || s.dst.size() > MAX_NODES) abort();
    for (const node &n : s.src) {
      const shape &t = s.shapes[n.tensor];
      if (t.c != n.chn || t.h != n.height || t.w != n.width) abort();
    }
    for (const node &n : s.dst)
      if (memchr(n.name, 0, NODE_NAME_LEN) == nullptr || n.tensor >= s.shapes.size()) abort();
    uint64_t in_bytes = 0;
    for (const node &n : s.src) in_bytes += static_cast<uint64_t>(n.chn) * n.height * n.width;
    if (work(s) > (1u << 20) || in_bytes > (1u << 20)) continue;
    std::vector<std::vector<uint8_t>> planes;
    std::vector<const uint8_t *> inputs;
    std::vector<uint32_t> strides;
    for (const node &n : s.src) {
      planes.emplace_back(static_cast<size_t>(n.chn) * n.height * n.width, 7);
      strides.push_back(n.width);
    }
    for (const std::vector<uint8_t> &p : planes) inputs.push_back(p.data());
    std::vector<std::vector<int32_t>> out;
    run_segment(s, inputs.data(), strides.data(), &out);
    for (size_t i = 0; i < s.dst.size(); ++i)
      if (out[i].size() != s.shapes[s.dst[i].tensor].elems()) abort();
  }
  return 0;
}
