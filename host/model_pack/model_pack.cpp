#include "host/model_pack/model_pack.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fp_detect/detect/model_file.h"
#include "host/output_file/output_file.h"

namespace {

using ZELK_NS::MODEL_HEADER_SIZE;
using ZELK_NS::MODEL_NAME_SIZE;

const char kUsage[] =
    "usage: model_pack [-n NAME] NETWORK_IMAGE MODEL_FILE\n"
    "  Writes MODEL_FILE: a scrambled 36-byte header holding the image length,\n"
    "  then NETWORK_IMAGE unchanged. NAME (at most 31 characters, default the\n"
    "  image's file name) goes into the header's free bytes.\n";

// Returns 1 so that a caller can report and return in one statement; err 0 means there is no
// system error text to add.
int fail(const char *what, const std::string &path, int err) {
  if (err != 0) {
    fprintf(stderr, "model_pack: %s %s: %s\n", what, path.c_str(), strerror(err));
  } else {
    fprintf(stderr, "model_pack: %s %s\n", what, path.c_str());
  }
  return 1;
}

// Reads the whole network image; refuses an empty one and one whose length
// does not fit the header's 32-bit field.
int read_image(const std::string &path, std::vector<uint8_t> *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return fail("cannot open", path, errno);
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    fclose(f);
    return fail("not a regular file:", path, 0);
  }
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  for (;;) {
    const size_t n = fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    // Adding in 64 bits keeps the sum from wrapping where size_t has 32 bits, and testing before
    // the insert stops an oversized file from growing the buffer further.
    if (static_cast<uint64_t>(data.size()) + n > UINT32_MAX) {
      fclose(f);
      return fail("network image larger than 4294967295 bytes:", path, 0);
    }
    data.insert(data.end(), buf, buf + n);
  }
  const bool bad = ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int err = errno;
  fclose(f);
  if (bad) return fail("cannot read", path, err);
  if (data.empty()) return fail("network image is empty:", path, 0);
  // The caller's vector changes only on success.
  out->swap(data);
  return 0;
}

// Writes header and image through the shared output writer, synced: a
// regular file (or a missing one) is replaced whole or not at all; a device,
// pipe or link is written in place with every write checked.
int write_model(const std::string &path, const std::string &name, const std::vector<uint8_t> &image) {
  std::vector<uint8_t> header;
  if (!model_pack_header(name, image, &header)) return fail("cannot pack the network image for", path, 0);
  host_output::output_file out;
  std::string error;
  if (!out.open(path, error) || !out.write(header.data(), header.size(), error) ||
      !out.write(image.data(), image.size(), error) || !out.commit(error, true)) {
    fprintf(stderr, "model_pack: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

std::string base_name(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool model_pack_header(const std::string &name, const std::vector<uint8_t> &image, std::vector<uint8_t> *header) {
  const uint64_t length = image.size();  // 64 bits: a 32-bit size_t cannot exceed the field
  if (length == 0 || length > UINT32_MAX || name.size() > MODEL_NAME_SIZE - 1 || name.find('\0') != std::string::npos)
    return false;
  header->assign(MODEL_HEADER_SIZE, 0);
  ZELK_NS::model_make_header(static_cast<uint32_t>(image.size()), name.c_str(), header->data());
  return true;
}

int model_pack_run(int argc, char **argv) {
  std::string name;
  bool have_name = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-n") {
      if (i + 1 >= argc) {
        fputs(kUsage, stderr);
        return 2;
      }
      name = argv[++i];
      have_name = true;
    } else if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      fprintf(stderr, "model_pack: unknown option %s\n", a.c_str());
      fputs(kUsage, stderr);
      return 2;
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  const std::string &input = args[0];
  const std::string &output = args[1];
  if (!have_name) name = base_name(input).substr(0, MODEL_NAME_SIZE - 1);
  if (name.size() > MODEL_NAME_SIZE - 1) {
    fprintf(stderr, "model_pack: name longer than %d characters: %s\n", MODEL_NAME_SIZE - 1,
            name.c_str());
    return 2;
  }

  struct stat in_st, out_st;
  if (stat(input.c_str(), &in_st) == 0 && stat(output.c_str(), &out_st) == 0 &&
      in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
    return fail("output would overwrite the network image:", output, 0);
  }

  // The output is checked before anything is read or written.
  std::string error;
  if (!host_output::check_writable(output, error)) {
    fprintf(stderr, "model_pack: %s\n", error.c_str());
    return 1;
  }
  std::vector<uint8_t> image;
  if (read_image(input, &image) != 0) return 1;
  if (write_model(output, name, image) != 0) return 1;
  printf("model_pack: wrote %s (%u byte network image)\n", output.c_str(),
         static_cast<unsigned>(image.size()));
  return 0;
}
