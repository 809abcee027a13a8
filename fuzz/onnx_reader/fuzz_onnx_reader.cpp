// Arbitrary bytes as an ONNX model: the importer refuses what it cannot
// convert with a message and never reads or writes outside its data; what
// it converts is a network image the engine loads.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "host/model_import/model_import.h"
#include "nnie_net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  model_import::options opt;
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
  return 0;
}
