// Video files for the camera simulator through FFmpeg's libraries: frames
// decoded and converted to YVU420SP in chip memory (the camera's own frame
// type), and annotated frames encoded into a video file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "frames.h"

namespace camera_sim {

// Frames of the file's best video stream. Throws std::runtime_error naming
// the file and FFmpeg's reason.
std::unique_ptr<frame_source> open_video_frames(const std::string &file);
// The stream's frame count as the container states it; 0 when it does not.
// Throws std::runtime_error for a file that holds no video.
size_t video_frame_count(const std::string &file);

// Checks before a run that `file` can take a video: its folder (or the path
// itself) may be written and its name gives a container. False with a message.
bool video_output_usable(const std::string &file, std::string &error);

// Encodes packed B, G, R frames of one size; the container and codec follow
// the file name (mp4: H.264 where the library has it, else MPEG-4 part 2).
class video_writer {
 public:
  // Throws std::runtime_error.
  video_writer(const std::string &file, int width, int height, double fps);
  ~video_writer();
  video_writer(const video_writer &) = delete;
  video_writer &operator=(const video_writer &) = delete;
  // Throws std::runtime_error (a write failure included).
  void write(const uint8_t *bgr);
  // Drains the encoder, writes the trailer and puts the file in place.
  // Throws std::runtime_error. A writer destroyed unfinished leaves no file
  // (a device, pipe or link keeps what was written).
  void finish();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace camera_sim
