// Arbitrary bytes as an ONNX model: the importer refuses what it cannot
// convert with a message and never reads or writes outside its data; what
// it converts is a network image the engine loads. Each input is imported
// twice: with the default options, and with the input normalisation
// (channel order, mean, scale), a cut at one node's output chosen by the
// input's size (the dependency walk behind --output) and, for one input in
// 64 (it costs most), a calibration picture (the float evaluation and the
// engine's run against it).
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "host/model_import/model_import.h"
#include "nnie_net.h"

namespace {

void check(const std::string &bytes, const model_import::options &opt) {
  std::vector<uint8_t> image;
  std::string err;
  if (model_import::import_onnx(bytes, opt, &image, &err) == 0) {
    zelk_nnie::network net;
    if (image.empty() || zelk_nnie::parse_network(image.data(), static_cast<uint32_t>(image.size()), &net) !=
                             zelk_nnie::PARSE_OK)
      abort();
  } else if (err.empty() || !image.empty()) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  check(bytes, model_import::options());

  onnx::ModelProto m;
  if (!m.ParseFromString(bytes) || m.graph().node_size() == 0) return 0;
  const onnx::NodeProto &cut = m.graph().node(static_cast<int>(size % static_cast<size_t>(m.graph().node_size())));
  model_import::options opt;
  opt.rgb = true;
  for (int i = 0; i < 3; ++i) {
    opt.mean[i] = 127.5f;
    opt.scale[i] = 1.0f / 128;
  }
  if (cut.output_size() > 0) opt.outputs.emplace_back("cut", cut.output(0));
  model_import::picture p;
  p.width = 5;
  p.height = 3;
  for (int i = 0; i < p.width * p.height * 3; ++i) p.bgr.push_back(static_cast<uint8_t>(i * 37 + size));
  if (((size + data[size - 1]) & 63) == 0) opt.calibration.push_back(p);
  check(bytes, opt);
  return 0;
}
