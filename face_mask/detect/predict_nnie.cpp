#include "face_mask/detect/predict_nnie.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "fp_detect/detect/model_file.h"
#include "hisi/zelk_log.h"

namespace ZELK_NS {

namespace {

const char kModule[] = "detect/predict_nnie";

uint8_t *blob_cpu(const SVP_BLOB_S &b) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(b.u64VirAddr)); }

}  // namespace

int predict_nnie::init(const char *model_dir) {
  std::string path = (model_dir == nullptr || model_dir[0] == '\0') ? std::string("./") : std::string(model_dir);
  const char last = path[path.size() - 1];
  if (last != '/' && last != '\\') path += '/';
  path += "face_mask.bin";

  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    ZELK_ERR(kModule, "init", k_line_init_open, "open model file failed: %s\n", path.c_str());
    return 8;
  }
  model_header header;
  const int checked = model_check_header(file, path.c_str(), &header);
  if (checked != 0) {
    ZELK_TRACE(kModule, "init", k_line_init_header);
    fclose(file);
    return checked;
  }
  const int ret = hisi_nnie::load_model(file, model_payload_length(header));
  if (ret != 0) ZELK_TRACE(kModule, "init", k_line_init_load);
  fclose(file);
  return ret;
}

void predict_nnie::unload() { (void)hisi_nnie::destroy(); }

int predict_nnie::predict_start(nnie_param *param, mask_preprocess *pre) {
  const int ret = hisi_nnie::start(param, SVP_NNIE_ID_0, kBatch);
  if (ret != 0) {
    ZELK_TRACE(kModule, "predict_start", k_line_predict_start_failed);
    unload();
    return ret;
  }
  // Every face is resampled into one slot of input blob 0: a slot the
  // resizer cannot fill would be classified black. Such a network is
  // refused here, as the detectors refuse theirs. (D-179)
  uint32_t count = 0;
  const SVP_SRC_BLOB_S *src = hisi_nnie::get_src_blob(param, &count);
  const uint64_t w = count >= 1 ? src[0].u32Width : 0, h = count >= 1 ? src[0].u32Height : 0;
  const uint64_t c = count >= 1 ? src[0].u32Chn : 0;
  if (count < 1 || w + h > RESIZER_MAX_DIM_SUM || w * c > RESIZER_ROW_INTS) {
    ZELK_ERR(kModule, "predict_start", __LINE__,
             "Error,face mask network input %ux%ux%u does not fit: width + height <= %d and width x channels <= %d "
             "needed!\n",
             static_cast<unsigned>(w), static_cast<unsigned>(h), static_cast<unsigned>(c),
             static_cast<int>(RESIZER_MAX_DIM_SUM), static_cast<int>(RESIZER_ROW_INTS));
    (void)hisi_nnie::stop(param);
    ZELK_TRACE(kModule, "predict_start", k_line_predict_start_failed);
    unload();
    return 1;
  }
  pre->start();
  return 0;
}

int predict_nnie::predict_stop(nnie_param *param, mask_preprocess *pre) {
  (void)hisi_nnie::stop(param);
  pre->stop();
  return 0;
}

int predict_nnie::class_of(const int32_t *values, uint32_t g) {
  int n = 0;
  for (uint32_t k = 0; k + 1 < g; k += 2) {
    if (values[k] < values[k + 1]) ++n;
  }
  return (n == 1 || n == 2) ? n : 0;
}

int predict_nnie::detect(nnie_param *param, mask_preprocess *pre, const hisi_image &picture, const mask_face *faces,
                         int face_count, int *results) {
  uint32_t src_count = 0, dst_count = 0;
  SVP_SRC_BLOB_S *src = hisi_nnie::get_src_blob(param, &src_count);
  SVP_DST_BLOB_S *dst = hisi_nnie::get_dst_blob(param, &dst_count);
  if (src_count > NNIE_MAX_BLOBS) src_count = NNIE_MAX_BLOBS;
  if (dst_count > NNIE_MAX_BLOBS) dst_count = NNIE_MAX_BLOBS;

  const SVP_BLOB_S &in = src[0];
  const SVP_BLOB_S &out = dst[0];
  const int32_t plane = static_cast<int32_t>(in.u32Height * in.u32Stride);
  const int32_t slot = static_cast<int32_t>(in.u32Chn) * plane;
  const size_t out_step = static_cast<size_t>(out.u32Height) * out.u32Stride;
  // Values per face; never more than the face's own rows hold (an output of
  // a byte type has rows too short for `width` 32-bit values).
  uint32_t g = out.u32Width;
  if (g > out_step / 4) g = static_cast<uint32_t>(out_step / 4);

  for (int b = 0; b < face_count; b += kBatch) {
    const int group = face_count - b < kBatch ? face_count - b : kBatch;
    for (int i = 0; i < group; ++i) {
      blob_info target;
      target.virt = blob_cpu(in) + static_cast<size_t>(i) * static_cast<uint32_t>(slot);
      target.width = static_cast<int32_t>(in.u32Width);
      target.height = static_cast<int32_t>(in.u32Height);
      target.chn = static_cast<int32_t>(in.u32Chn);
      target.stride = static_cast<int32_t>(in.u32Stride);
      target.plane_size = plane;
      target.total_size = slot;
      // A face that cannot be prepared (its box or landmarks give no region
      // of the picture) is classified from its black slot. A platform
      // failure (chip memory, a cache flush) is no property of the face: it
      // fails the call, and this group is not classified. (D-175, D-176)
      const int prepared = pre->get_output(picture, faces[b + i], target);
      if (prepared != 0 && prepared != mask_preprocess::kRefused) {
        ZELK_TRACE(kModule, "detect", k_line_detect_prepare);
        return prepared;
      }
    }
    for (uint32_t k = 0; k < src_count; ++k) src[k].u32Num = static_cast<uint32_t>(group);
    for (uint32_t k = 0; k < dst_count; ++k) dst[k].u32Num = static_cast<uint32_t>(group);
    const int ret = hisi_nnie::forward(param);
    if (ret != 0) {
      ZELK_TRACE(kModule, "detect", k_line_detect_forward);
      return ret;
    }
    for (int i = 0; i < group; ++i) {
      const int32_t *v = reinterpret_cast<const int32_t *>(blob_cpu(out) + static_cast<size_t>(i) * out_step);
      results[b + i] = class_of(v, g);
    }
  }
  return 0;
}

}  // namespace ZELK_NS
