// One run of the camera simulator: frames through the detection library and
// the face events through the face-mask classifier, as the camera's
// application drives them, with one JSON object per frame on `out` and a
// final summary record.
#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "frames.h"
#include "settings.h"

namespace camera_sim {

struct run_options {
  std::string mask_model_dir;  // empty: the detection model directory
  bool classify_faces = true;  // hand face events to the face-mask library
  std::string annotate_dir;    // empty: no annotated frames
  bool annotate_bmp = false;   // BMP instead of PNG
  std::string annotate_video;  // empty: no annotated video
  std::string report;          // empty: no HTML report
  bool default_area = true;    // no area given: the whole picture for every type
  double fps = 0;              // 0: the input's own rate, if it has one
  std::string output_name = "standard output";  // for messages
  std::string log_name = "standard error";      // where the libraries' lines go, for messages
  std::vector<std::string> mask_class_names = {"no_mask", "mask", "mask_worn_wrongly"};
  std::string mqtt;            // empty: no broker; else mqtt://HOST[:PORT][/TOPIC]
  size_t mqtt_queue = 1000;    // messages waiting for the broker, at most
  double mqtt_wait = 10;       // seconds the end of the run waits for them
};

struct run_summary {
  size_t frames = 0;                     // frames whose record was written
  std::map<std::string, size_t> events;  // by kind: "face", "person", "car", …
  std::set<int> track_ids;
  std::map<int, size_t> mask_classes;   // class → faces
  void add(const run_summary &d) {
    ++frames;
    for (auto &e : d.events) events[e.first] += e.second;
    track_ids.insert(d.track_ids.begin(), d.track_ids.end());
    for (auto &m : d.mask_classes) mask_classes[m.first] += m.second;
  }
};

// Exit statuses of the program.
enum exit_status {
  EXIT_OK = 0,
  EXIT_LIBRARY = 1,
  EXIT_USAGE = 2,
  EXIT_INPUT = 3,
  EXIT_MODELS = 4,
  EXIT_OUTPUT = 5  // the records, an annotated frame, the video or the report could not be written
};

// Runs every frame of `src`. Returns an exit status; a message on `err` says
// what failed. A run stopped by a signal (stop_signal()) ends after the frame
// under way with its outputs finished and the summary written, and returns
// 128 + the signal's number (130 for SIGINT, 143 for SIGTERM). `summary` counts what was written, as frames go.
int run(const settings &s, frame_source &src, const run_options &o, FILE *out, FILE *err, run_summary &summary);

// Name of a type bit set ("person", "car", …; "face" for a face alone).
std::string type_name(uint32_t bits);
// The same for an object event's or track's type (the face bit of a person left aside).
std::string object_type_name(uint32_t bits);
// Name of face-mask class `c` ("class N" beyond the names given).
std::string mask_class_name(const std::vector<std::string> &names, int c);

}  // namespace camera_sim
