// model_import: ONNX model -> network image (and model file).
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "host/model_import/model_import.h"
#include "host/model_pack/model_pack.h"
#include "host/output_file/output_file.h"

namespace {

// Runs the command line tool: turns the arguments into import options, loads the calibration
// pictures and the ONNX file, converts, and writes the results. main checks the cheap things first
// (option syntax, clashing or unwritable paths) and starts the conversion after that, so a typing
// mistake costs no long run. The network image and the optional header are complete in memory
// before write_outputs touches the disk. Usage errors end with status 2, failures of files or of
// the model with 1.
bool parse_triple(const std::string &s, float out[3]) {
  std::vector<float> v;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    char *end = nullptr;
    const float f = strtof(item.c_str(), &end);
    // The whole item has to be a number: `end` stops at the first character strtof could not use,
    // so "1.5x" is refused, and so is the empty item in "1,,2".
    if (item.empty() || *end != 0) return false;
    v.push_back(f);
  }
  // A single number serves all three channels: "127.5" becomes 127.5, 127.5, 127.5. Two numbers
  // are refused by the next test.
  if (v.size() == 1) v.assign(3, v[0]);
  if (v.size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    // strtof accepts "nan" and "inf" as numbers, so they have to be refused here.
    if (!std::isfinite(v[i])) return false;
    out[i] = v[i];
  }
  return true;
}

// A whole number of 1 to 4 decimal digits, 1..4096 (the engine's input limit).
bool parse_side(const std::string &s, uint32_t *out) {
  if (s.empty() || s.size() > 4) return false;
  uint32_t v = 0;
  for (char ch : s) {
    // Signs and spaces fail as well. The length limit above keeps `v` at 9999 or less, so the sum
    // cannot overflow.
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (v == 0 || v > 4096) return false;
  *out = v;
  return true;
}

// True when both paths name one existing file.
bool same_file(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  // Device and inode numbers also match through links and different spellings of a path. If either
  // file is missing the answer is false, which is why main compares the path strings too.
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Writes the network image and (when asked) the model file: both or
// neither. Each regular file (or missing path) is written beside its path and
// put in place only once both are written; a device, pipe or link is written
// in place (temporary outputs first, so a failing in-place write leaves no
// file behind). Should the second rename fail after the first, the file the
// first put in place is removed again. (D-132)
bool write_outputs(const std::string &image_path, const std::vector<uint8_t> &image, const std::string &model_path,
                   const std::vector<uint8_t> &header, std::string *error) {
  // Holds pointers to the caller's path and bytes, not copies; they stay valid because the
  // arguments outlive this call.
  struct output {
    const std::string *path;
    std::vector<std::pair<const uint8_t *, size_t>> parts;
    host_output::output_file file;
  };
  output outs[2];
  const int n = model_path.empty() ? 1 : 2;
  outs[0].path = &image_path;
  outs[0].parts = {{image.data(), image.size()}};
  if (n == 2) {
    outs[1].path = &model_path;
    // The model file is the header followed directly by the same image bytes.
    outs[1].parts = {{header.data(), header.size()}, {image.data(), image.size()}};
  }
  for (int i = 0; i < n; ++i)
    if (!outs[i].file.open(*outs[i].path, *error)) return false;
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < n; ++i) {
      // Pass 0 writes the outputs that are not in place, pass 1 the in-place ones.
      if (outs[i].file.in_place() != (pass == 1)) continue;
      for (const auto &part : outs[i].parts)
        if (!outs[i].file.write(part.first, part.second, *error)) return false;
    }
  // In-place outputs are finished first (their last check is the close),
  // then the regular files are renamed into place.
  int placed = -1;  // the regular file already renamed into place
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < n; ++i) {
      // The reverse order of the writing loop: pass 0 now takes the in-place outputs. A late error
      // on one of them therefore shows before any regular file has been renamed.
      if (outs[i].file.in_place() != (pass == 0)) continue;
      const bool in_place = outs[i].file.in_place();
      if (!outs[i].file.commit(*error, true)) {
        if (placed >= 0) remove(outs[placed].path->c_str());
        return false;
      }
      // In-place outputs are not noted, so the removal above cannot delete a device or a link that
      // was there before.
      if (!in_place) placed = i;
    }
  return true;
}

}  // namespace

// Each check prints its own message and returns at once. Keep new checks above the import, and
// keep all writing in write_outputs at the end.
int main(int argc, char **argv) {
  CLI::App app{"Converts an ONNX model into a network image of the network engine (and a model file)."};
  std::string onnx_path, image_path, model_path, name, size, channels = "bgr", mean, scale, calibrate, layout = "auto";
  double margin = 1.25;
  std::vector<std::string> outputs;
  app.add_option("MODEL", onnx_path, "ONNX model file")->required();
  app.add_option("NETWORK_IMAGE", image_path, "network image to write")->required();
  app.add_option("--model", model_path, "also write a model file (header + image) for the analysis libraries");
  app.add_option("-n,--name", name, "name in the model file's header (default: the model file's name)");
  app.add_option("--size", size, "network input size WxH (for models without a fixed size)");
  app.add_option("--channels", channels, "channel order the network expects: bgr (the engine's planes) or rgb")
      ->check(CLI::IsMember({"bgr", "rgb"}));
  app.add_option("--layout", layout,
                 "how the model's input holds its dimensions: nchw, nhwc (channels last) or auto (default: "
                 "channels last when only the last dimension can be 1 or 3 channels)")
      ->check(CLI::IsMember({"auto", "nchw", "nhwc"}));
  app.add_option("--mean", mean, "per network channel, subtracted from the 0..255 pixel: M or M0,M1,M2");
  app.add_option("--scale", scale, "per network channel, applied after the mean: S or S0,S1,S2");
  // Without allow_extra_args(false) a vector option would go on taking the arguments after it,
  // including the positional MODEL and NETWORK_IMAGE.
  app.add_option("--output", outputs, "NAME=TENSOR: cut the graph at TENSOR and name the output NAME (repeatable)")
      ->allow_extra_args(false);
  app.add_option("--calibrate", calibrate,
                 "folder of PNG, JPEG or BMP pictures: scales from the ranges the network shows on them "
                 "(default: from the weights alone)");
  app.add_option("--margin", margin, "calibrated ranges are the observed ones times this (default 1.25)")
      ->check(CLI::Range(1.0, 1000.0));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // CLI11 reports a request for help through the same exception, with exit code 0; real parse
    // errors are mapped to 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  model_import::options opt;
  opt.rgb = channels == "rgb";
  // The parser has already limited the word to three values, so whatever is left is auto.
  opt.layout = layout == "nchw" ? model_import::layout_nchw : layout == "nhwc" ? model_import::layout_nhwc : model_import::layout_auto;
  // Every option is checked before any work is done or anything written.
  if (!size.empty()) {
    // Splits at the first x. In "320x240x3" the second part is "240x3", which parse_side refuses
    // because of the letter.
    const size_t x = size.find('x');
    if (x == std::string::npos || !parse_side(size.substr(0, x), &opt.width) ||
        !parse_side(size.substr(x + 1), &opt.height)) {
      fprintf(stderr, "model_import: --size wants WxH of 1 to 4096 each, e.g. 320x240: %s\n", size.c_str());
      return 2;
    }
  }
  if (!mean.empty() && !parse_triple(mean, opt.mean)) {
    fprintf(stderr, "model_import: --mean wants one or three finite numbers: %s\n", mean.c_str());
    return 2;
  }
  // A scale of 0 would turn the whole channel into zeros, whatever the picture holds.
  if (!scale.empty() && (!parse_triple(scale, opt.scale) || opt.scale[0] == 0 || opt.scale[1] == 0 || opt.scale[2] == 0)) {
    fprintf(stderr, "model_import: --scale wants one or three finite, non-zero numbers: %s\n", scale.c_str());
    return 2;
  }
  for (const std::string &o : outputs) {
    // The first = divides the two, so a tensor name may contain further ones. `eq` is also the
    // length of the name, which the 31 character test below relies on.
    const size_t eq = o.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == o.size()) {
      fprintf(stderr, "model_import: --output wants NAME=TENSOR: %s\n", o.c_str());
      return 2;
    }
    if (eq > 31) {
      fprintf(stderr, "model_import: --output name longer than 31 characters: %s\n", o.substr(0, eq).c_str());
      return 2;
    }
    for (const auto &earlier : opt.outputs)
      if (earlier.first == o.substr(0, eq)) {
        fprintf(stderr, "model_import: --output name given twice: %s\n", earlier.first.c_str());
        return 2;
      }
    opt.outputs.emplace_back(o.substr(0, eq), o.substr(eq + 1));
  }
  opt.margin = margin;
  if (name.empty() && !model_path.empty()) {
    const size_t slash = model_path.find_last_of('/');
    // "out/net.bin" gives "net.bin". The default is cut to 31 characters, so the length test below
    // can refuse just a name given by --name.
    name = (slash == std::string::npos ? model_path : model_path.substr(slash + 1)).substr(0, 31);
  }
  if (name.size() > 31) {
    fprintf(stderr, "model_import: name longer than 31 characters: %s\n", name.c_str());
    return 2;
  }
  // The string comparison is needed for outputs that do not exist yet, where same_file is false.
  // An empty model path matches nothing here.
  if (model_path == image_path || same_file(model_path, image_path)) {
    fprintf(stderr, "model_import: the network image and the model file are the same file: %s\n", image_path.c_str());
    return 2;
  }
  for (const std::string *out : {&image_path, &model_path}) {
    if (out->empty()) continue;
    if (same_file(*out, onnx_path)) {
      fprintf(stderr, "model_import: output would overwrite the ONNX model: %s\n", out->c_str());
      return 2;
    }
    std::string why;
    // Tested now because the import can take long, and its result would be lost if the path turned
    // out to be unwritable at the end.
    if (!host_output::check_writable(*out, why)) {
      fprintf(stderr, "model_import: %s\n", why.c_str());
      return 1;
    }
  }
  if (!calibrate.empty()) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(calibrate, ec)) {
      // Subfolders are passed over, not searched.
      if (!e.is_regular_file()) continue;
      std::string ext = e.path().extension().string();
      // The unsigned char parameter matters: tolower is undefined for the negative values a plain
      // char may hold.
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return static_cast<char>(tolower(ch)); });
      if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".bmp") files.push_back(e.path().string());
    }
    // A folder that cannot be opened sets `ec` and yields no entries. This test has to precede the
    // one for an empty list, or the message would blame missing pictures.
    if (ec) {
      fprintf(stderr, "model_import: cannot read the calibration folder %s: %s\n", calibrate.c_str(), ec.message().c_str());
      return 1;
    }
    if (files.empty()) {
      fprintf(stderr, "model_import: no PNG, JPEG or BMP pictures in %s\n", calibrate.c_str());
      return 1;
    }
    // A directory is listed in no particular order; sorting hands the pictures to the import in
    // the same order on each run.
    std::sort(files.begin(), files.end());
    for (const std::string &file : files) {
      model_import::picture p;
      std::string why;
      // One unreadable picture ends the run instead of being skipped, so the ranges are not
      // silently taken from fewer pictures than the folder holds.
      if (!model_import::read_picture(file, &p, &why)) {
        fprintf(stderr, "model_import: %s\n", why.c_str());
        return 1;
      }
      opt.calibration.push_back(std::move(p));
    }
  }
  struct stat in_st;
  // On Linux a folder can be opened as a stream and fails on reading only, so it is caught here
  // with a clear message.
  if (stat(onnx_path.c_str(), &in_st) == 0 && S_ISDIR(in_st.st_mode)) {
    fprintf(stderr, "model_import: %s is a folder, not an ONNX model\n", onnx_path.c_str());
    return 1;
  }
  std::ifstream f(onnx_path, std::ios::binary);
  if (!f) {
    fprintf(stderr, "model_import: cannot open %s: %s\n", onnx_path.c_str(), strerror(errno));
    return 1;
  }
  std::stringstream buf;
  buf << f.rdbuf();
  if (f.bad()) {
    fprintf(stderr, "model_import: cannot read %s\n", onnx_path.c_str());
    return 1;
  }
  std::vector<uint8_t> image;
  std::string err;
  model_import::report rep;
  // Zero means success. Nothing has been written so far, so a refused model leaves existing
  // outputs as they were.
  if (model_import::import_onnx(buf.str(), opt, &image, &err, &rep) != 0) {
    fprintf(stderr, "model_import: %s: %s\n", onnx_path.c_str(), err.c_str());
    return 1;
  }
  // Scales from the weights alone that had to be coarse: say how coarse.
  if (!rep.calibrated && rep.coarsest_bits < 0)
    fprintf(stderr, "model_import: the weights bound the values up to %.3g (tensor \"%s\"), so they are held in steps "
            "of up to 2^%d; --calibrate DIR sets finer scales from the ranges the network shows on pictures\n",
            rep.widest_range, rep.widest_tensor.c_str(), -rep.coarsest_bits);
  // Per output, how far the engine's fixed point lies from float.
  for (const model_import::report::output &o : rep.outputs) {
    // With calibration frames the error was measured; without them a bound derived from the
    // weights is printed instead.
    if (o.frames > 0)
      fprintf(stderr, "model_import: output \"%s\": error against float on %u calibration frames: max abs %.6g, RMS %.6g\n",
              o.name.c_str(), o.frames, o.max_abs, o.rms);
    else
      fprintf(stderr, "model_import: output \"%s\": error against float at most %.6g (bound from the weights; "
              "--calibrate DIR measures it)\n", o.name.c_str(), o.bound);
  }
  std::vector<uint8_t> header;
  // Packed before any file is opened for writing, so a failure here leaves neither output behind.
  if (!model_path.empty() && !model_pack_header(name, image, &header)) {
    fprintf(stderr, "model_import: cannot pack the network image into %s\n", model_path.c_str());
    return 1;
  }
  if (!write_outputs(image_path, image, model_path, header, &err)) {
    fprintf(stderr, "model_import: %s\n", err.c_str());
    return 1;
  }
  printf("model_import: wrote %s (%zu byte network image)\n", image_path.c_str(), image.size());
  if (!model_path.empty()) printf("model_import: wrote %s\n", model_path.c_str());
  return 0;
}
