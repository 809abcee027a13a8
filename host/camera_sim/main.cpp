// camera_sim: runs frames through the detection and face-mask libraries on a
// PC, as the camera's application drives them, and prints what they found.
//
//   camera_sim                           the built-in demo
//   camera_sim --models DIR [options] INPUT...
//
// See --help for the inputs, settings and output.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/output_file/output_file.h"

#include "annotate.h"
#include "demo.h"
#include "frames.h"
#include "output.h"
#include "settings.h"
#include "sim_run.h"
#include "sinks.h"
#include "video.h"

using namespace camera_sim;

namespace {

// The line for people, kept apart from the JSON summary record. Frames and tracks are printed even
// when zero; event types and mask classes appear only if the summary has an entry for them.
void print_summary(const char *what, const run_summary &s, FILE *err) {
  std::fprintf(err, "%s: %zu frames", what, s.frames);
  for (auto &e : s.events) std::fprintf(err, ", %zu %s events", e.second, e.first.c_str());
  std::fprintf(err, ", %zu tracks", s.track_ids.size());
  for (auto &m : s.mask_classes) std::fprintf(err, ", %zu faces of mask class %d", m.second, m.first);
  std::fprintf(err, "\n");
}

}  // namespace

// The order of the stages matters. Arguments are parsed first, so that --help and --version still
// print on the real standard output; then rec.open points descriptor 1 elsewhere, the output paths
// are tried, and only then are settings and inputs read. Each stage turns its failures into its
// own exit status. A return that bypasses the finish lambda leaves the records to rec's
// destructor, which drops an unfinished --output file.
int main(int argc, char **argv) {
  CLI::App app{
      "Runs frames through the detection library (libfp_detect) and hands its face events to the face-mask "
      "library (libface_mask), as the camera's application does. Prints one JSON object per frame on stdout "
      "(events with type, box, class bits, score, track id, landmarks and mask class; tracks with their "
      "trajectories; line crossings and area entries and exits), then one summary record {\"summary\": ...}; "
      "the libraries' own log lines, progress and messages go to stderr.\n"
      "With no arguments it runs the built-in demo.\n"
      "Exit status: 0 done, 1 library failure, 2 bad arguments or settings, 3 missing or unreadable input, "
      "4 missing or invalid models, 5 output that cannot be written; 130 or 143 after SIGINT (Ctrl-C) or SIGTERM, "
      "which stop the run after the frame under way with its outputs and summary written for the frames done.",
      "camera_sim"};
  // Options that map straight onto a field are bound to s or o. The others wait in the locals
  // below because they need parsing or merging once the whole command line is known. CLI11 keeps
  // references to all of these, so they must outlive app.parse.
  settings s;
  run_options o;
  std::vector<std::string> inputs, areas, masks, lines;
  std::string raw, settings_file, demo_dir, output_file, log_file, annotate_format = "png", class_names;
  bool pixels = false, demo = false, no_default_area = false;
  size_t start = 0, limit = 0, every = 1;
  app.add_option("inputs", inputs,
                 "Frames: BMP (8-bit grey or 24-bit colour, up to 1920 x 1080), PNG or JPEG pictures, video files "
                 "(any FFmpeg reads), stream URLs (rtsp://, tcp://, udp://, http://, file:), - (a container such as "
                 "y4m on standard input), directories of pictures, glob patterns, or @LIST files with one path per "
                 "line; with --raw, raw frame files, pipes or - (standard input)");
  app.add_option("--models", s.model_dir, "Directory with face_detect.bin, obj_detect.bin and face_mask.bin");
  app.add_option("--mask-models", o.mask_model_dir, "Directory with face_mask.bin, if not --models");
  app.add_option("--raw", raw, "Raw frames of WxH:TYPE (TYPE yvu420sp (nv21), i420, nv12, gray, rgb or bgr; rows packed); "
                               "a file or pipe may hold many frames");
  app.add_option("--start", start, "Skip the first N frames");
  app.add_option("--frames", limit, "Analyse at most N frames (0: all)");
  // The check keeps a step of 0 from reaching select_frames or the demo.
  app.add_option("--every", every, "Analyse every N-th frame")->check(CLI::PositiveNumber);
  app.add_option("--fps", o.fps, "Frame rate for durations and the annotated video (default: the video's own)")
      ->check(CLI::Range(0.01, 1000.0));
  // An option bound to a vector would otherwise go on taking the words after it, so that in
  // "--area A in.bmp" the picture would become a second area. With extra arguments off, each
  // --area takes one value and is repeated for more; --mask and --line work the same way.
  app.add_option("--area", areas,
                 "Rule area (up to 4): \"x,y x,y x,y ...[;types=person,face,car,...][;sens=0-4][;min=W,H]"
                 "[;max=W,H][;moving][;center][;name=NAME]\"")
      ->allow_extra_args(false);
  app.add_flag("--no-default-area", no_default_area,
               "Without --area, set no area (default: the whole picture for every object type)");
  app.add_option("--mask", masks, "Mask polygon (up to 4): \"x,y x,y x,y[ x,y]\"")->allow_extra_args(false);
  app.add_option("--line", lines, "Counting line \"x,y x,y[;name]\": crossings per direction and type")
      ->allow_extra_args(false);
  app.add_flag("--pixels", pixels, "Area, mask and line coordinates are frame pixels (default: ratios 0 to 1)");
  app.add_option("--settings", settings_file,
                 "JSON settings file: {\"models\": DIR, \"units\": \"ratio\"|\"pixels\", \"areas\": [{\"name\": s, "
                 "\"points\": [[x,y],...], \"types\": [...], \"sensitivity\": n, \"min\": [w,h], \"max\": [w,h], "
                 "\"moving_only\": b, \"center_point\": b}], \"masks\": [{\"points\": [[x,y],...]}], \"lines\": "
                 "[{\"name\": s, \"points\": [[x,y],[x,y]]}]}; a relative models path is taken from the file's folder");
  app.add_option("--output", output_file, "Write the JSON lines to FILE instead of stdout");
  app.add_option("--log", log_file, "Write the libraries' log lines to FILE instead of stderr");
  app.add_option("--annotate", o.annotate_dir, "Write annotated frames into this directory");
  app.add_option("--annotate-format", annotate_format, "png (default) or bmp")->check(CLI::IsMember({"png", "bmp"}));
  app.add_option("--annotate-video", o.annotate_video, "Write the annotated frames as a video (e.g. out.mp4)");
  app.add_option("--report", o.report, "Write an HTML report (one self-contained file)");
  app.add_option("--mask-class-names", class_names,
                 "Names of the face-mask classes 0,1,2 (default: no_mask,mask,mask_worn_wrongly)");
  // The callback runs only when the flag is given, so the default in run_options holds otherwise.
  app.add_flag("--no-classify", [&](int64_t) { o.classify_faces = false; }, "Do not run the face-mask classifier");
  // The pointer is kept for needs() on the two options below: giving --mqtt-queue or --mqtt-wait
  // without --mqtt is a usage error.
  CLI::Option *mqtt = app.add_option("--mqtt", o.mqtt,
                 "Publish each event, line crossing and area entry or exit as one JSON message (the frame "
                 "record's fields for it, with \"frame\" and \"t\"; \"kind\" is face, object, crossing, entry or "
                 "exit) with QoS 1 to an MQTT broker: mqtt://HOST[:PORT][/TOPIC], port 1883 and topic "
                 "camera_sim/events by default. A lost broker is reconnected with a growing pause; the summary "
                 "record counts \"mqtt\": {\"published\", \"dropped\"}. A user name and password come from "
                 "the environment variables ZELK_MQTT_USER and ZELK_MQTT_PASSWORD, never from the URL")
      ->type_name("URL");
  app.add_option("--mqtt-queue", o.mqtt_queue,
                 "Messages kept for the broker while it is away or slow (default 1000; the oldest go first)")
      ->check(CLI::Range(size_t(1), size_t(10000000)))
      ->needs(mqtt);
  app.add_option("--mqtt-wait", o.mqtt_wait,
                 "Seconds the end of the run waits for the broker to take the messages left (default 10)")
      ->check(CLI::Range(0.0, 3600.0))
      ->needs(mqtt);
  app.add_flag("--demo", demo, "Run the built-in demo (the default without inputs)");
  app.add_option("--demo-dir", demo_dir, "Where the demo writes its annotated frames and report (unless --annotate and --report say)");
  app.set_version_flag("--version", std::string("camera_sim ") + ZELK_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // CLI11 reports --help and --version as exceptions too. app.exit prints the text or the error
    // and returns 0 for those two; its various non-zero codes are all folded into EXIT_USAGE.
    return app.exit(e) == 0 ? EXIT_OK : EXIT_USAGE;
  }

  if (!o.mqtt.empty()) {
    try {
      // Called only for its check, the result being dropped: a malformed URL ends the program
      // before any output is opened.
      parse_broker_url(o.mqtt);
    } catch (const std::invalid_argument &e) {
      std::fprintf(stderr, "camera_sim: %s\n", e.what());
      return EXIT_USAGE;
    }
  }

  // From here on a first SIGINT or SIGTERM only sets the stop flag, and writing to a closed pipe
  // gives an error instead of ending the process.
  install_signal_handlers();
  record_output rec;
  std::string error;
  // After this call anything printed to stdout lands among the libraries' log lines; records have
  // to go through rec.records().
  if (!rec.open(output_file, log_file, error)) {
    std::fprintf(stderr, "camera_sim: %s\n", error.c_str());
    return EXIT_OUTPUT;
  }
  // Every output is looked at before the first frame: a path that cannot be
  // written fails the run before any work is done.
  if (!o.report.empty() && !host_output::check_writable(o.report, error)) {
    std::fprintf(stderr, "camera_sim: report: %s\n", error.c_str());
    return EXIT_OUTPUT;
  }
  if (!o.annotate_video.empty() && !video_output_usable(o.annotate_video, error)) {
    std::fprintf(stderr, "camera_sim: annotated video: %s\n", error.c_str());
    return EXIT_OUTPUT;
  }
  if (!o.annotate_dir.empty() && !annotate_dir_usable(o.annotate_dir, error)) {
    std::fprintf(stderr, "camera_sim: annotated frames: %s\n", error.c_str());
    return EXIT_OUTPUT;
  }
  // The run's status, once the records are closed (and an --output file put
  // in place) and the log's writes checked.
  const auto finish = [&](int status) {
    // Statuses from 128 up mean a run stopped by a signal (130 is 128 + 2 for SIGINT). Its records
    // are good as far as they go, so they are put in place like those of a complete run.
    if (status != EXIT_OK && status < 128) return status;  // a failed run: an --output file is dropped
    // A failure to close or commit the records replaces the status, even a 0 or a 130, because the
    // caller would otherwise count on records that are not there.
    if (!rec.finish(error)) {
      std::fprintf(stderr, "camera_sim: %s\n", error.c_str());
      return static_cast<int>(EXIT_OUTPUT);
    }
    return status;
  };
  // Read only after rec.open, which changes the name from "standard output" to the quoted --output
  // path.
  o.output_name = rec.name();
  if (!log_file.empty()) o.log_name = "log file '" + log_file + "'";
  // The IsMember check has already limited the text to png or bmp.
  o.annotate_bmp = annotate_format == "bmp";
  if (!class_names.empty()) {
    o.mask_class_names.clear();
    std::string cur;
    // The added comma closes the last name without a special case: "a,b" is walked as "a,b," and
    // gives "a" and "b". Empty names are kept, so "a,,b" gives three, and spaces are not trimmed.
    for (char c : class_names + ",") {
      if (c == ',') o.mask_class_names.push_back(cur), cur.clear();
      else cur += c;
    }
  }

  // Options such as --annotate or --area on their own still lead to the demo. --models or
  // --settings without inputs does not: it goes on to the normal path and ends there with the
  // message about missing frames.
  if (demo || (inputs.empty() && settings_file.empty() && s.model_dir.empty())) {
    // The demo takes every choice of what it shows and writes; what would
    // replace its scene or models is refused, not passed over.
    for (const char *opt : {"inputs", "--models", "--mask-models", "--settings", "--raw", "--pixels"})
      if (app.count(opt)) {
        std::fprintf(stderr, "camera_sim: the demo runs its own scene and models: %s%s does not apply to it\n",
                     opt, std::string(opt) == "--pixels" ? " (its areas, masks and lines are ratios)" : "");
        return EXIT_USAGE;
      }
    demo_choices c;
    // Only command-line text is parsed here and no file is read, so every exception counts as a
    // usage error, unlike in the normal path below.
    try {
      for (auto &a : areas) c.areas.push_back(parse_area(a));
      for (auto &m : masks) c.masks.push_back(parse_mask(m));
      for (auto &l : lines) c.lines.push_back(parse_line(l));
    } catch (const std::exception &e) {
      std::fprintf(stderr, "camera_sim: %s\n", e.what());
      return EXIT_USAGE;
    }
    // The selection travels in c because the demo returns before select_frames is reached.
    c.start = start;
    c.limit = limit;
    c.every = every;
    o.default_area = !no_default_area;
    return finish(run_demo(demo_dir, o, c, rec.records(), stderr));
  }

  try {
    // The file is loaded first and the command line laid over it. A list given on the command line
    // replaces the file's list of that kind as a whole: three areas in the file and one --area
    // leave one area, while the file's masks and lines stay.
    if (!settings_file.empty()) load_settings_file(settings_file, s);
    // Set after the load, so the flag wins over the file's units. s has a single coords value, so
    // it also governs points that came from the file.
    if (pixels) s.coords = units::pixels;
    if (!areas.empty()) s.areas.clear();
    for (auto &a : areas) s.areas.push_back(parse_area(a));
    if (!masks.empty()) s.masks.clear();
    for (auto &m : masks) s.masks.push_back(parse_mask(m));
    if (!lines.empty()) s.lines.clear();
    for (auto &l : lines) s.lines.push_back(parse_line(l));
    // Checked after merging, so the rules apply to the settings as the run will use them.
    validate(s);
  } catch (const std::invalid_argument &e) {
    // This handler has to come before the one for std::exception, its base class, which would
    // otherwise catch bad values as well and report them as unreadable input.
    std::fprintf(stderr, "camera_sim: %s\n", e.what());
    return EXIT_USAGE;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "camera_sim: %s\n", e.what());
    return EXIT_INPUT;
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "camera_sim: no input frames given\n");
    return EXIT_USAGE;
  }
  o.default_area = !no_default_area;

  std::unique_ptr<frame_source> src;
  try {
    if (raw.empty()) {
      src = open_frames(expand_inputs(inputs, false));
    } else {
      // A malformed format throws std::invalid_argument and ends as a usage error, while a missing
      // or odd-sized file throws std::runtime_error and ends as an input error.
      raw_format f = parse_raw_format(raw);
      src = open_raw_frames(expand_inputs(inputs, true), f);
    }
    // Applied even with the defaults, where 0, 0, 1 lets every frame through. With start 10, limit
    // 3 and every 5 the run sees frames 10, 15 and 20, counted from 0.
    src = select_frames(std::move(src), start, limit, every);
  } catch (const std::invalid_argument &e) {
    std::fprintf(stderr, "camera_sim: %s\n", e.what());
    return EXIT_USAGE;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "camera_sim: %s\n", e.what());
    return EXIT_INPUT;
  }
  run_summary summary;
  int status = run(s, *src, o, rec.records(), stderr, summary);
  // Printed whatever the status, and before finish, so the counts reach the user even when the
  // records cannot be put in place.
  print_summary("summary", summary, stderr);
  return finish(status);
}
