// Calibration pictures: PNG, JPEG and BMP files (recognised by content)
// read through the host programs' picture reader as packed B, G, R.
#include "host/model_import/model_import.h"

#include "av_input.h"
#include "picture_reader.h"

namespace model_import {

bool read_picture(const std::string &path, picture *out, std::string *error) {
  host_media::av_log_only(AV_LOG_QUIET);
  const std::string who = "calibration picture '" + path + "'";
  host_media::picture p;
  host_media::picture_failure f;
  const unsigned kinds = host_media::png_kind | host_media::jpeg_kind | host_media::bmp_kind;
  if (!host_media::read_picture(path, kinds, 16384, &p, &f)) {
    switch (f.what) {
      case host_media::picture_failure::cannot_open: *error = "cannot open " + who + ": " + f.reason; break;
      case host_media::picture_failure::not_a_picture:
        *error = "cannot read " + who + ": not a PNG, JPEG or BMP file";
        break;
      case host_media::picture_failure::cannot_decode: *error = "cannot read " + who + ": " + f.reason; break;
    }
    return false;
  }
  out->width = p.width;
  out->height = p.height;
  out->bgr = std::move(p.bgr);
  return true;
}

}  // namespace model_import
