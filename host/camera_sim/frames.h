// Frame sources of the camera simulator: BMP files read into chip memory by
// the library's own BMP reader, PNG and JPEG pictures, video files decoded
// to YVU420SP (the camera's own frame type), or raw frames of a given size
// and type from files, pipes or standard input ("-").
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chip_memory.h"
#include "hisi_image.h"

namespace camera_sim {

struct raw_format {
  int width = 0, height = 0;
  hisi_image_type type = IMG_YVU420SP;
  // The bytes' layout of a 4:2:0 frame: YVU420SP (V, U pairs) as the
  // library takes it, or I420 (U plane, then V plane) or NV12 (U, V pairs),
  // converted to YVU420SP as read.
  enum chroma { vu_pairs, planes_uv, uv_pairs } layout = vu_pairs;
  // Bytes of one frame, rows packed (stride = width × bytes per pixel).
  uint64_t frame_bytes() const;
};

// Parses "WxH:type" with type yvu420sp (nv21), i420, nv12, gray, rgb or bgr. Throws std::invalid_argument.
raw_format parse_raw_format(const std::string &text);

// Expands the inputs: a directory gives its pictures (*.bmp, *.png, *.jpg,
// *.jpeg; every file, for raw input) in name order, a file holding one name
// per line after '@' gives those names (lines trimmed, '#' comments,
// relative names taken from the list file's folder), a pattern with *, ? or
// [ is matched by glob(3), and a plain path is taken as it is; "-" is
// standard input. Raw input may also come from a pipe or device. Throws
// std::runtime_error for a missing input.
std::vector<std::string> expand_inputs(const std::vector<std::string> &args, bool raw);

// Thrown by a stream's opening when SIGINT or SIGTERM stopped it: the run
// ends with the frames before it.
struct stopped_early : std::runtime_error {
  stopped_early() : std::runtime_error("stopped") {}
};

class frame_source {
 public:
  virtual ~frame_source() = default;
  // The next frame, valid until the next call; false at the end. Throws
  // std::runtime_error on a file that cannot be read.
  virtual bool next(hisi_image &frame, std::string &name) = 0;
  // Number of frames, known up front; 0 when not known (a pipe, some videos).
  virtual size_t count() const = 0;
  // Frames per second when the input says so (video), else 0.
  virtual double fps() const { return 0; }
  // Seconds from the start of its stream of the frame last handed out, by
  // the stream's own timestamps (video); negative when the input has none.
  virtual double time() const { return -1; }
};

// A frame's time in seconds: the stream's timestamp, else its index over
// `fps` (--fps, else the input's rate) when there is one; negative when not known.
double frame_time(const frame_source &src, size_t index, double fps);

// What a file is read as, by its name; a URL and "-" without --raw are video.
enum class input_kind { bmp, picture, video };
input_kind kind_of(const std::string &file);
// A stream URL handed to FFmpeg as it is: "scheme://..." (rtsp, tcp, udp,
// http, ...) or "file:...".
bool is_url(const std::string &input);

// Every file is checked before the first frame is handed out: missing
// files and raw files whose size is not a whole number of frames fail at once.
std::unique_ptr<frame_source> open_bmp_frames(const std::vector<std::string> &files);
std::unique_ptr<frame_source> open_raw_frames(const std::vector<std::string> &files, const raw_format &fmt);
// Any mix of BMP, PNG, JPEG and video files, in order.
std::unique_ptr<frame_source> open_frames(const std::vector<std::string> &files);
// Every `every`-th frame of `src` from frame `start` on, at most `limit` of
// them (0: no limit); the frames passed over are still read.
std::unique_ptr<frame_source> select_frames(std::unique_ptr<frame_source> src, size_t start, size_t limit,
                                            size_t every);
// Frames that already lie in memory the caller owns (the demo scene).
std::unique_ptr<frame_source> open_memory_frames(std::vector<hisi_image> frames, std::vector<std::string> names);

// A hisi_image of the given type laid over a block, rows packed with `stride`.
hisi_image image_over(const zelk_host::chip_memory &b, hisi_image_type type, int width, int height, uint32_t stride);

}  // namespace camera_sim
