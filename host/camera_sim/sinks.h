// Where a run's results go. The frame loop analyses a frame and hands what
// it found to each sink in turn (the JSON records, the annotated pictures,
// the annotated video, the report, the progress line, the messages to a
// broker); once the frames are done, each sink finishes its output. A sink
// throws std::runtime_error with the reason when its output cannot be
// written; the run then fails with exit status 5.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics.h"
#include "frames.h"
#include "annotate.h"
#include "hisi_image.h"
#include "settings.h"
#include "zelk_fp_detect.h"

namespace camera_sim {

// One analysed frame, valid during on_frame only.
struct frame_view {
  size_t index = 0;                 // frames analysed before this one
  double t = -1;                    // seconds from the start of the input; < 0 when not known
  const hisi_image *frame = nullptr;
  const std::string *name = nullptr;
  const fp_result *results = nullptr;
  const fp_track *tracks = nullptr;
  const std::map<const fp_result *, int> *mask_of = nullptr;  // face event → mask class
  const nlohmann::json *record = nullptr;  // the frame's record
  // The annotated frame, when some sink wanted it. The last sink that reads
  // it (the pictures) may take its pixels, leaving a buffer of any content.
  canvas *picture = nullptr;
  const analytics *an = nullptr;           // the run's analytics, alive until the sinks finish
};

class sink {
 public:
  virtual ~sink() = default;
  // Whether this frame's annotated picture is needed (drawn once for all sinks).
  virtual bool wants_picture(size_t index) const { (void)index; return false; }
  // The same, for a sink that chooses by what the frame holds (its results
  // and record are set); by its index unless the sink says otherwise.
  virtual bool wants_picture_of(const frame_view &f) const { return wants_picture(f.index); }
  virtual void on_frame(const frame_view &f) = 0;
  // The frames are done, before any output finishes: a sink that delivers
  // elsewhere ends its deliveries and adds its counts to the summary.
  virtual void settle(nlohmann::json &summary) { (void)summary; }
  // The frames are done; `summary` is the summary record's content.
  virtual void finish(const nlohmann::json &summary) { (void)summary; }
};

// One JSON line per frame, and the summary record at the end. `name` names
// the stream in messages.
std::unique_ptr<sink> records_sink(FILE *out, const std::string &name);
// One PNG (or BMP) file per frame in `dir`, written on worker threads.
std::unique_ptr<sink> pictures_sink(const std::string &dir, bool bmp);
// The annotated frames encoded into a video of `fps` frames per second
// (0: the input's rate as it stands at the first frame, else 25).
std::unique_ptr<sink> video_sink(const std::string &file, double fps, const frame_source &src);
// The HTML report: events on a time axis, a snapshot per track, trajectories,
// thumbnails of a bounded number of the frames where things happen, chosen
// as the frames go.
std::unique_ptr<sink> report_sink(const std::string &file);
// Progress on `err`: a line rewritten on a terminal, a line every 25 frames
// otherwise; frames per second, and the time left when `total` is known.
std::unique_ptr<sink> progress_sink(FILE *err, size_t total);

// Where --mqtt publishes: mqtt://HOST[:PORT][/TOPIC] (port 1883, topic
// kDefaultBrokerTopic when none is given). Throws std::invalid_argument
// naming what is wrong; a user name or password in the URL is refused (they
// come from ZELK_MQTT_USER and ZELK_MQTT_PASSWORD).
struct broker_target {
  std::string host;
  int port = 1883;
  std::string topic;
};
const char *const kDefaultBrokerTopic = "camera_sim/events";
broker_target parse_broker_url(const std::string &url);
struct broker_options {
  size_t queue = 1000;  // messages waiting or unacknowledged, at most
  double wait = 10;     // seconds the run's end waits for them
};
// A frame record's messages: each event, line crossing, area entry and exit
// with the frame's index ("frame") and time ("t", when known); crossings,
// entries and exits carry "kind": "crossing", "entry" or "exit".
std::vector<nlohmann::json> broker_messages(const nlohmann::json &record);
// Each message published with QoS 1 to the broker; the summary gets
// "mqtt": {"published": N, "dropped": M}; connection losses are told on `err`.
std::unique_ptr<sink> broker_sink(const broker_target &t, const broker_options &o, FILE *err);

// One line of JSON on `out`; false (with errno) when it cannot be written.
bool write_json_line(FILE *out, const nlohmann::json &rec);

}  // namespace camera_sim
