#include "fp_detect/detect/model_file.h"

#include <string.h>
#include <sys/stat.h>

#include "hisi/zelk_log.h"

namespace ZELK_NS {

namespace {

const char *const kModule = "detect/model_file";

// 285 printable ASCII characters from the build setting ZELK_MODEL_KEY_FILE;
// changing it invalidates every packed model.
#include "zelk_model_key.inc"

static_assert(sizeof(kModelKey) == MODEL_KEY_LENGTH + 1, "the key has 285 characters");

}  // namespace

const uint8_t *model_key() { return kModelKey; }

// XOR undoes itself, so the same call scrambles and descrambles. The key starts again at index 0
// on each call and after every 285 bytes, so a buffer cannot be split at arbitrary points.
void model_descramble(uint8_t *buffer, int length) {
  if (buffer == nullptr) return;
  const uint8_t *key = model_key();
  int k = 0;
  for (int i = 0; i < length; ++i) {
    buffer[i] = static_cast<uint8_t>(buffer[i] ^ key[k]);
    if (++k == MODEL_KEY_LENGTH) k = 0;
  }
}

// Needs a header already descrambled. The low byte comes first: bytes 0, 1, 0, 0 mean 256.
uint32_t model_payload_length(const model_header &header) {
  const uint8_t *p = header.bytes + MODEL_LENGTH_OFFSET;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void model_make_header(uint32_t length, const char *name, uint8_t out[MODEL_HEADER_SIZE]) {
  memset(out, 0, MODEL_HEADER_SIZE);
  if (name != nullptr) {
    size_t n = strlen(name);
    if (n > MODEL_NAME_SIZE - 1) n = MODEL_NAME_SIZE - 1;
    memcpy(out, name, n);
  }
  out[MODEL_LENGTH_OFFSET + 0] = static_cast<uint8_t>(length);
  out[MODEL_LENGTH_OFFSET + 1] = static_cast<uint8_t>(length >> 8);
  out[MODEL_LENGTH_OFFSET + 2] = static_cast<uint8_t>(length >> 16);
  out[MODEL_LENGTH_OFFSET + 3] = static_cast<uint8_t>(length >> 24);
  model_descramble(out, MODEL_HEADER_SIZE);
}

// On success the file stands at the first payload byte, where face_nnie_detect::init goes on
// loading.
int model_read_header(FILE *file, model_header *header) {
  if (file == nullptr || header == nullptr) return 8;
  if (fread(header->bytes, 1, MODEL_HEADER_SIZE, file) != MODEL_HEADER_SIZE) return 8;
  model_descramble(header->bytes, MODEL_HEADER_SIZE);
  return 0;
}

namespace {

uint32_t get_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

int model_check_header(FILE *file, const char *path, model_header *header) {
  if (file == nullptr || header == nullptr) return 8;
  const char *name = path != nullptr ? path : "(model file)";
  uint8_t raw[MODEL_HEADER_SIZE];
  if (fread(raw, 1, MODEL_HEADER_SIZE, file) != MODEL_HEADER_SIZE) return 8;
  model_header h;
  memcpy(h.bytes, raw, MODEL_HEADER_SIZE);
  model_descramble(h.bytes, MODEL_HEADER_SIZE);
  const uint32_t length = model_payload_length(h);

  // The bytes after the header, for a regular file; where the size cannot be
  // had (a pipe, a file beyond the offsets of this build) the payload read
  // still fails on a short file.
  struct stat st;
  const bool sized = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= MODEL_HEADER_SIZE;
  const uint64_t held = sized ? static_cast<uint64_t>(st.st_size) - MODEL_HEADER_SIZE : 0;
  // The start of the payload: the image's magic and its own size.
  uint8_t image[MODEL_IMAGE_SIZE_OFFSET + 4];
  const size_t peeked = fread(image, 1, sizeof(image), file);
  if (fseek(file, MODEL_HEADER_SIZE, SEEK_SET) != 0) {
    ZELK_ERR(kModule, "model_check_header", __LINE__, "Error,read model file failed: %s\n", name);
    return 1;
  }
  const bool payload_is_image = peeked >= 4 && get_u32(image) == MODEL_IMAGE_MAGIC;

  // A raw network image has the magic where the scrambled header belongs.
  // A packed file whose scrambled name happened to begin with the same four
  // bytes still has a consistent length and an image after its header.
  if (get_u32(raw) == MODEL_IMAGE_MAGIC && !(payload_is_image && (!sized || length <= held))) {
    ZELK_ERR(kModule, "model_check_header", __LINE__,
             "Error,%s is a network image, not a model file: pack it into one with model_pack (or write it with "
             "model_import --model)!\n",
             name);
    return 1;
  }
  if (sized && length > held) {
    ZELK_ERR(kModule, "model_check_header", __LINE__,
             "Error,model file %s is short: its header declares a network image of %u bytes, %llu follow it!\n", name,
             static_cast<unsigned>(length), static_cast<unsigned long long>(held));
    return 1;
  }
  if (payload_is_image && peeked == sizeof(image)) {
    const uint32_t own = get_u32(image + MODEL_IMAGE_SIZE_OFFSET);
    if (own > length) {
      ZELK_ERR(kModule, "model_check_header", __LINE__,
               "Error,model file %s is corrupt: its network image declares %u bytes, the header %u!\n", name,
               static_cast<unsigned>(own), static_cast<unsigned>(length));
      return 1;
    }
  }
  *header = h;
  return 0;
}

int model_read_file(const char *path, model_header *header, std::vector<uint8_t> *payload) {
  if (path == nullptr || header == nullptr || payload == nullptr) {
    ZELK_TRACE(kModule, "model_read_file", __LINE__);
    return 8;
  }
  FILE *file = fopen(path, "rb");
  if (file == nullptr) {
    ZELK_ERR(kModule, "model_read_file", __LINE__, "open model file failed: %s\n", path);
    return 8;
  }
  model_header h;
  if (model_read_header(file, &h) != 0) {
    ZELK_TRACE(kModule, "model_read_file", __LINE__);
    fclose(file);
    return 8;
  }
  // Read in bounded pieces so that a corrupt length field costs no more
  // memory than the file really holds.
  const uint32_t length = model_payload_length(h);
  std::vector<uint8_t> data;
  uint32_t got = 0;
  while (got < length) {
    uint32_t piece = length - got;
    if (piece > 65536u) piece = 65536u;
    data.resize(static_cast<size_t>(got) + piece);
    const size_t n = fread(data.data() + got, 1, piece, file);
    got += static_cast<uint32_t>(n);
    // A short read leaves got below length, which becomes status 1 after the loop. A length of
    // 150000 is requested as 65536, 65536 and 18928 bytes.
    if (n != piece) break;
  }
  fclose(file);
  if (got != length) {
    ZELK_ERR(kModule, "model_read_file", __LINE__, "Error,read model file failed!\n");
    return 1;
  }
  *header = h;
  // The outputs are set only at this point, so a failed call leaves the caller's header and
  // payload as they were.
  payload->swap(data);
  return 0;
}

}  // namespace ZELK_NS
