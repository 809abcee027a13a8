// The camera's CPU path beside what an integrator would write with OpenCV
// (single-threaded) and beside the memory floor (memcpy of the bytes each
// step must read and write once), timed in the same loop on identical inputs. Each benchmark
// checks first that our output and OpenCV's agree, then prints one line:
//   ours_us, opencv_us, floor_us   mean time per run of each
//   vs_opencv                      OpenCV's time / ours (above 1: ours is faster)
//   x_floor                        ours / the floor (1 is memory speed)
//   max_diff                       largest pixel difference in the check
// Scaled resizes differ by at most one level where both interpolate (OpenCV
// rounds twice in 16 bits, we once at the end); where an upscale reaches
// beyond the source's outer pixel centres we extrapolate and OpenCV repeats
// the border, so those outer rows and columns are left out of the check.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "bench/cpu_path/fm_case.h"
#include "decoder_outputs.h"
#include "fp_detect/detect/bilinear_resizer.h"
#include "fp_detect/detect/face_detect/face_nnie_detect.h"
#include "fp_detect/detect/fixed_exp.h"
#include "fp_detect/detect/nms_boxes.h"
#include "fp_detect/detect/person_detect/i_person_detect.h"

namespace {

using namespace ZELK_NS;
using clock_type = std::chrono::steady_clock;

using bench_decoder::next;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(next(seed));
  return v;
}

// Times ours, the peer and the floor in one loop and reports the line.
template <class Ours, class Peer, class Floor>
void compare(benchmark::State &state, int max_diff, Ours ours, Peer peer, Floor floor) {
  double t[3] = {0, 0, 0};
  for (auto _ : state) {
    auto a = clock_type::now();
    ours();
    benchmark::ClobberMemory();
    auto b = clock_type::now();
    peer();
    benchmark::ClobberMemory();
    auto c = clock_type::now();
    floor();
    benchmark::ClobberMemory();
    auto d = clock_type::now();
    t[0] += std::chrono::duration<double>(b - a).count();
    t[1] += std::chrono::duration<double>(c - b).count();
    t[2] += std::chrono::duration<double>(d - c).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = t[0] / n * 1e6;
  state.counters["opencv_us"] = t[1] / n * 1e6;
  state.counters["floor_us"] = t[2] / n * 1e6;
  state.counters["vs_opencv"] = t[1] / t[0];
  state.counters["x_floor"] = t[0] / t[2];
  state.counters["max_diff"] = max_diff;
}

// A packed B, G, R source and the planar network input it is resized into.
struct resize_case {
  int32_t sw, sh, dw, dh, in_w, in_h;
  std::vector<uint8_t> src, ours, peer, floor_write;
  std::vector<int32_t> read_rows;  // source rows the floor reads
  hisi_image frame{};
  blob_info target{};
  cv::Mat src_mat, tmp;
  std::vector<cv::Mat> peer_planes;
  bilinear_resizer resizer;

  resize_case(int32_t sw_, int32_t sh_, int32_t dw_, int32_t dh_, int32_t in_w_, int32_t in_h_, uint32_t seed)
      : sw(sw_), sh(sh_), dw(dw_), dh(dh_), in_w(in_w_), in_h(in_h_) {
    const int32_t stride = (sw * 3 + 15) / 16 * 16;
    src = random_bytes(static_cast<size_t>(stride) * sh, seed);
    frame.type = IMG_BGR888;
    frame.width = sw;
    frame.height = sh;
    frame.virt[0] = src.data();
    frame.stride[0] = static_cast<uint32_t>(stride);
    const size_t plane = static_cast<size_t>(in_w) * in_h;
    ours.assign(3 * plane, 0);
    peer.assign(3 * plane, 0);
    target = blob_info{ours.data(), dw, dh, 3, in_w, static_cast<int32_t>(plane), static_cast<int32_t>(3 * plane)};
    src_mat = cv::Mat(sh, sw, CV_8UC3, src.data(), static_cast<size_t>(stride));
    for (int p = 0; p < 3; ++p) {
      peer_planes.emplace_back(dh, dw, CV_8UC1, peer.data() + p * plane, static_cast<size_t>(in_w));
    }
    // The rows a bilinear resize must read: the two source rows of each
    // destination row (all rows unless it drops some, as 1920 -> 480 does).
    std::vector<bool> used(static_cast<size_t>(sh), false);
    const float scale = static_cast<float>(sh) / static_cast<float>(dh);
    for (int32_t y = 0; y < dh; ++y) {
      int32_t k = static_cast<int32_t>((static_cast<float>(y) + 0.5f) * scale - 0.5f);
      k = std::min(std::max(k, 0), sh - 2);
      used[k] = used[k + 1] = true;
    }
    for (int32_t y = 0; y < sh; ++y)
      if (used[y]) read_rows.push_back(y);
    floor_write.resize(static_cast<size_t>(dw) * dh * 3);
    fill_saturation_tables();
    resizer_alloc(resizer);
  }
  ~resize_case() { resizer_free(resizer); }

  void run_ours() { resize_into_blob(resizer, frame, 0, sw - 1, 0, sh - 1, target); }
  void run_peer() {
    cv::resize(src_mat, tmp, cv::Size(dw, dh), 0, 0, cv::INTER_LINEAR);
    cv::split(tmp, peer_planes);
  }
  // Each byte the resize must read, read once, and each byte it writes,
  // written once: the first bytes read are copied into the output, the rest
  // summed (downscales read more than they write), or the output's rest
  // cleared (upscales write more).
  void run_floor() {
    const size_t row = static_cast<size_t>(sw) * 3, write = static_cast<size_t>(dw) * dh * 3;
    size_t written = 0;
    uint64_t sum = 0;
    for (int32_t r : read_rows) {
      const uint8_t *p = src.data() + static_cast<size_t>(r) * frame.stride[0];
      const size_t copy = std::min(row, write - written);
      memcpy(floor_write.data() + written, p, copy);
      written += copy;
      for (size_t i = copy; i + 8 <= row; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        sum += w;
      }
    }
    if (written < write) memset(floor_write.data() + written, 0, write - written);
    benchmark::DoNotOptimize(sum);
  }
  // Largest difference over the positions both interpolate; -1 when some
  // difference exceeds one level there.
  int check() {
    run_ours();
    run_peer();
    const int32_t bx = dw > sw ? (dw + sw - 1) / sw : 0, by = dh > sh ? (dh + sh - 1) / sh : 0;
    int worst = 0;
    for (int p = 0; p < 3; ++p)
      for (int32_t y = by; y < dh - by; ++y)
        for (int32_t x = bx; x < dw - bx; ++x) {
          const size_t i = p * static_cast<size_t>(in_w) * in_h + static_cast<size_t>(y) * in_w + x;
          worst = std::max(worst, std::abs(ours[i] - peer[i]));
        }
    return worst;
  }
};

void BM_Resize(benchmark::State &state) {
  resize_case rc(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                 static_cast<int32_t>(state.range(2)), static_cast<int32_t>(state.range(3)),
                 static_cast<int32_t>(state.range(4)), static_cast<int32_t>(state.range(5)), 1);
  const int diff = rc.check();
  if (diff > (rc.sw == rc.dw && rc.sh == rc.dh ? 0 : 1)) {
    state.SkipWithError("our resize and OpenCV's disagree");
    return;
  }
  compare(state, diff, [&] { rc.run_ours(); }, [&] { rc.run_peer(); }, [&] { rc.run_floor(); });
}
BENCHMARK(BM_Resize)
    ->ArgNames({"sw", "sh", "dw", "dh", "in_w", "in_h"})
    ->Args({480, 270, 480, 270, 480, 288})     // person input of a 16:9 frame: 1:1
    ->Args({480, 270, 320, 180, 320, 240})     // face input
    ->Args({1920, 1080, 480, 270, 480, 288})   // full-size frame into the person input
    ->Args({320, 180, 320, 240, 320, 240});    // upscale

// ---- one detection cycle -------------------------------------------------

using bench_decoder::plane_blob;

// Network outputs of one cycle: the face network at 320 x 240 with about 1 %
// of its rows faces, the person network at 480 x 288 with about 1 % of its
// anchors objects; candidate scores all distinct.
struct cycle_outputs {
  std::vector<anchor_box> priors[FACE_STRIDE_COUNT];
  std::vector<plane_blob> face_blobs, grids;
  blob_view face_views[FACE_LAYER_COUNT];
  blob_view person_views[PERSON_SCALES];
  yolo_param param;

  cycle_outputs() {
    make_face_priors(320, 240, priors);
    uint32_t seed = 7;
    int32_t rank = 0;
    bench_decoder::fill_face_blobs(priors, 10, seed, [&rank](uint32_t &) { return 6000 + 97 * rank++; }, face_blobs);
    for (int n = 0; n < FACE_LAYER_COUNT; ++n) face_views[n] = face_blobs[n].view();
    fill_yolo_param(param, 480, 288);
    rank = 0;
    bench_decoder::fill_person_grids(param, 10, seed, [&rank](uint32_t &) { return 8000 + 97 * rank++; }, grids);
    for (int s = 0; s < PERSON_SCALES; ++s) person_views[s] = grids[s].view();
  }
};

// The decoders as an integrator writes them beside OpenCV: float maths, the
// per-anchor exponential from a table (exp(v / 4096) of a fixed-point value
// as the product of an entry for its upper bits and one for its low byte,
// one multiplication; std::exp only for the few candidates' box sizes), then
// cv::dnn::NMSBoxes.
const float kFaceOffset = 2.44e-5f;

struct peer_exp_table {
  float hi[8192];  // exp(256 * (i - 4096) / 4096)
  float lo[256];   // exp(i / 4096)
  peer_exp_table() {
    for (int i = 0; i < 8192; ++i) hi[i] = static_cast<float>(std::exp(256.0 * (i - 4096) / 4096.0));
    for (int i = 0; i < 256; ++i) lo[i] = static_cast<float>(std::exp(i / 4096.0));
  }
  // exp(v / 4096) for |v| < 2^20 (larger magnitudes as 2^20 - 1).
  float exp_q12(int32_t v) const {
    v = std::min(std::max(v, -(1 << 20) + 1), (1 << 20) - 1);
    return hi[(v >> 8) + 4096] * lo[v & 255];
  }
  float sigmoid_q12(int32_t v) const { return 1.0f / (1.0f + exp_q12(-v)); }
};
const peer_exp_table &peer_table() {
  static const peer_exp_table t;
  return t;
}

void peer_decode_faces(const cycle_outputs &o, std::vector<cv::Rect> &boxes, std::vector<float> &scores) {
  const peer_exp_table &t = peer_table();
  boxes.clear();
  scores.clear();
  for (int s = 0; s < FACE_STRIDE_COUNT; ++s) {
    const plane_blob &b = o.face_blobs[3 * s], &sc = o.face_blobs[3 * s + 1];
    for (size_t k = 0; k < o.priors[s].size(); ++k) {
      const int32_t r = static_cast<int32_t>(k);
      const float conf = t.sigmoid_q12(sc.get(0, r, 1) - sc.get(0, r, 0));
      if (!(conf > 0.7f)) continue;
      const anchor_box &a = o.priors[s][k];
      const float cx = a.cx + static_cast<float>(b.get(0, r, 0)) * kFaceOffset * a.w;
      const float cy = a.cy + static_cast<float>(b.get(0, r, 1)) * kFaceOffset * a.h;
      const float w = a.w * std::exp(static_cast<float>(b.get(0, r, 2)) * 0.2f / 4096.0f);
      const float h = a.h * std::exp(static_cast<float>(b.get(0, r, 3)) * 0.2f / 4096.0f);
      const float side = std::max(w, h);
      boxes.emplace_back(static_cast<int>(std::lround(cx - side * 0.5f)), static_cast<int>(std::lround(cy - side * 0.5f)),
                         static_cast<int>(std::lround(side)), static_cast<int>(std::lround(side)));
      scores.push_back(conf);
    }
  }
}

void peer_decode_persons(const cycle_outputs &o, std::vector<cv::Rect> &boxes, std::vector<float> &scores) {
  const peer_exp_table &t = peer_table();
  boxes.clear();
  scores.clear();
  for (int s = 0; s < PERSON_SCALES; ++s) {
    const plane_blob &g = o.grids[s];
    const float cw = 480.0f / static_cast<float>(g.width), ch = 288.0f / static_cast<float>(g.height);
    for (int32_t row = 0; row < g.height; ++row)
      for (int32_t col = 0; col < g.width; ++col)
        for (int k = 0; k < PERSON_ANCHORS; ++k) {
          const int base = PERSON_PLANES_PER_ANCHOR * k;
          const float obj = t.sigmoid_q12(g.get(base + 4, row, col));
          if (obj < 0.5f) continue;
          float best = 0.0f;
          int winner = 0;
          for (int j = 0; j < PERSON_CLASSES; ++j) {
            const float p = t.sigmoid_q12(g.get(base + 5 + j, row, col));
            if (p > best) best = p, winner = j;
          }
          const float conf = obj * best;
          if (conf < 0.5f || winner > 7 || person_class_labels[winner] == 0) continue;
          const float cx = (t.sigmoid_q12(g.get(base, row, col)) + static_cast<float>(col)) * cw;
          const float cy = (t.sigmoid_q12(g.get(base + 1, row, col)) + static_cast<float>(row)) * ch;
          const float w = o.param.anchors[s][k][0] * t.exp_q12(g.get(base + 2, row, col));
          const float h = o.param.anchors[s][k][1] * t.exp_q12(g.get(base + 3, row, col));
          boxes.emplace_back(static_cast<int>(cx - w + 0.5f), static_cast<int>(cy - h + 0.5f),
                             static_cast<int>(2.0f * w), static_cast<int>(2.0f * h));
          scores.push_back(conf);
        }
  }
}

// The bytes a decoder must read once: two score values per face anchor and
// the objectness of each person anchor; it writes its candidates.
size_t decode_read_bytes(const cycle_outputs &o) {
  size_t n = 0;
  for (int s = 0; s < FACE_STRIDE_COUNT; ++s) n += o.priors[s].size() * 2 * sizeof(int32_t);
  for (int s = 0; s < PERSON_SCALES; ++s)
    n += static_cast<size_t>(o.grids[s].width) * o.grids[s].height * PERSON_ANCHORS * sizeof(int32_t);
  return n;
}

// Decoding both networks' outputs into candidates, without suppression.
void BM_Decode(benchmark::State &state) {
  cycle_outputs o;
  std::vector<detect_box> faces, persons;
  std::vector<cv::Rect> pf_boxes, pp_boxes;
  std::vector<float> pf_scores, pp_scores;
  auto ours = [&] {
    faces.clear();
    decode_faces(o.face_views, o.priors, 0.7f, faces);
    persons.clear();
    decode_objects(o.person_views, 480, 288, o.param, persons);
  };
  auto peer = [&] {
    peer_decode_faces(o, pf_boxes, pf_scores);
    peer_decode_persons(o, pp_boxes, pp_scores);
  };
  ours();
  peer();
  if (faces.size() != pf_boxes.size() || persons.size() != pp_boxes.size() || faces.empty() || persons.empty()) {
    state.SkipWithError("our decoders and the peer's disagree");
    return;
  }
  std::vector<uint8_t> floor_src(decode_read_bytes(o)), floor_dst(floor_src.size());
  std::vector<detect_box> floor_out(faces.size() + persons.size());
  std::vector<detect_box> floor_in = faces;
  floor_in.insert(floor_in.end(), persons.begin(), persons.end());
  state.counters["faces"] = static_cast<double>(faces.size());
  state.counters["persons"] = static_cast<double>(persons.size());
  compare(state, 0, ours, peer, [&] {
    memcpy(floor_dst.data(), floor_src.data(), floor_src.size());
    memcpy(floor_out.data(), floor_in.data(), floor_in.size() * sizeof(detect_box));
  });
}
BENCHMARK(BM_Decode);

// One cycle's camera-side work beside the peer's: the two network inputs
// from one frame and the suppression of the decoded candidates (decoded
// once, above: BM_Decode times that step). Both sides start each run from
// the same candidate lists; ours copies them into its working list first.
void BM_Cycle(benchmark::State &state) {
  fill_saturation_tables();
  resize_case person(480, 270, 480, 270, 480, 288, 3);
  resize_case face(480, 270, 320, 180, 320, 240, 3);
  cycle_outputs o;
  std::vector<detect_box> face_candidates, person_candidates, faces, persons;
  decode_faces(o.face_views, o.priors, 0.7f, face_candidates);
  decode_objects(o.person_views, 480, 288, o.param, person_candidates);
  std::vector<cv::Rect> pf_boxes, pp_boxes;
  std::vector<float> pf_scores, pp_scores;
  peer_decode_faces(o, pf_boxes, pf_scores);
  peer_decode_persons(o, pp_boxes, pp_scores);
  faces.reserve(face_candidates.size());
  persons.reserve(person_candidates.size());
  nms_scratch scratch_f, scratch_p;
  std::vector<int> pf_keep, pp_keep;
  auto ours = [&] {
    person.run_ours();
    face.run_ours();
    faces = face_candidates;
    nms_boxes(faces, 0.4f, scratch_f);
    persons = person_candidates;
    nms_boxes(persons, o.param.nms_threshold, scratch_p);
  };
  auto peer = [&] {
    person.run_peer();
    face.run_peer();
    cv::dnn::NMSBoxes(pf_boxes, pf_scores, 0.7f, 0.4f, pf_keep);
    cv::dnn::NMSBoxes(pp_boxes, pp_scores, 0.5f, 0.45f, pp_keep);
  };
  ours();
  peer();
  const int diff = std::max(person.check(), face.check());
  if (diff > 1 || faces.size() != pf_keep.size() || persons.size() != pp_keep.size() || faces.empty() ||
      persons.empty()) {
    state.SkipWithError("our cycle and OpenCV's disagree");
    return;
  }
  // The floor: each resize's bytes, and the candidates read and the kept
  // boxes written once.
  std::vector<detect_box> floor_in = face_candidates, floor_out(faces.size() + persons.size());
  floor_in.insert(floor_in.end(), person_candidates.begin(), person_candidates.end());
  std::vector<detect_box> floor_tmp(floor_in.size());
  state.counters["faces"] = static_cast<double>(faces.size());
  state.counters["persons"] = static_cast<double>(persons.size());
  compare(state, diff, ours, peer, [&] {
    person.run_floor();
    face.run_floor();
    memcpy(floor_tmp.data(), floor_in.data(), floor_in.size() * sizeof(detect_box));
    memcpy(floor_out.data(), floor_tmp.data(), floor_out.size() * sizeof(detect_box));
  });
}
BENCHMARK(BM_Cycle);

// ---- face-mask preprocessing of one face ---------------------------------

// The luma our preprocessing computes, 16 + 0.183 R + 0.614 G + 0.062 B, as
// one cv::transform row (B, G, R order) with the offset in the last column.
void BM_FacePreprocess(benchmark::State &state) {
  const bool colour = state.range(0) != 0;
  const bool chip = state.range(1) != 0;
  const int32_t W = 1920, H = 1080, side = 64, bpp = colour ? 3 : 1;
  std::vector<uint8_t> pic = random_bytes(static_cast<size_t>(W) * H * bpp, 5);
  // Smooth the picture a little so that the two rounding orders stay close.
  for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(64 + (pic[i] & 63) + ((i / bpp) % W) / 16);
  bench_fm::face_case *fc =
      bench_fm::face_case_new(colour ? IMG_BGR888 : IMG_GRAY, pic.data(), W, H, W * bpp, side, chip);
  if (fc == nullptr) {
    state.SkipWithError("no chip memory");
    return;
  }
  std::vector<uint8_t> ours(side * side), peer(side * side), floor_buf(side * side);
  int32_t left, top, reg[4];
  bench_fm::face_case_region(fc, &left, &top, reg);
  const cv::Mat picture(H, W, colour ? CV_8UC3 : CV_8UC1, pic.data(), static_cast<size_t>(W) * bpp);
  const cv::Rect roi(left + reg[0], top + reg[1], reg[2] - reg[0] + 1, reg[3] - reg[1] + 1);
  const cv::Matx14f luma(0.062f, 0.614f, 0.183f, 16.5f - 0.5f);
  cv::Mat grey;
  cv::Mat peer_mat(side, side, CV_8UC1, peer.data());
  std::vector<uint8_t> floor_read(static_cast<size_t>(roi.width) * roi.height * bpp);
  auto run_ours = [&] { bench_fm::face_case_run(fc, ours.data()); };
  auto run_peer = [&] {
    if (colour) {
      cv::transform(picture(roi), grey, luma);
      cv::resize(grey, peer_mat, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    } else {
      cv::resize(picture(roi), peer_mat, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    }
  };
  auto run_floor = [&] {
    for (int32_t y = 0; y < roi.height; ++y) {
      memcpy(floor_read.data() + static_cast<size_t>(y) * roi.width * bpp,
             pic.data() + (static_cast<size_t>(roi.y + y) * W + roi.x) * bpp, static_cast<size_t>(roi.width) * bpp);
    }
    memcpy(ours.data(), floor_buf.data(), floor_buf.size());
  };
  const int status = bench_fm::face_case_run(fc, ours.data());
  run_peer();
  int diff = 0;
  for (size_t i = 0; i < ours.size(); ++i) diff = std::max(diff, std::abs(ours[i] - peer[i]));
  if (status != 0 || diff > 2) {
    bench_fm::face_case_free(fc);
    state.SkipWithError("our face preprocessing and OpenCV's disagree");
    return;
  }
  compare(state, diff, run_ours, run_peer, run_floor);
  bench_fm::face_case_free(fc);
}
// chip 1: the picture in chip memory (the engine's crop); 0: in ordinary
// memory (the CPU's crop).
BENCHMARK(BM_FacePreprocess)->ArgNames({"colour", "chip"})->Args({1, 1})->Args({0, 1})->Args({1, 0})->Args({0, 0});

// ---- the exponential ----------------------------------------------------

// 4096 values of either sign in random order, |v / 4096| < 16.
void BM_Exp(benchmark::State &state) {
  const bool logistic = state.range(0) != 0;
  std::vector<int32_t> in(4096);
  uint32_t seed = 7;
  for (auto &x : in) x = static_cast<int32_t>(next(seed) % (32u * 4096u)) - 16 * 4096;
  std::vector<float> ours(in.size()), peer(in.size()), floor_buf(in.size());
  auto run_ours = [&] {
    if (logistic) {
      for (size_t i = 0; i < in.size(); ++i) ours[i] = sigmoid_q12(in[i]);
    } else {
      for (size_t i = 0; i < in.size(); ++i) ours[i] = exp_q12(in[i]);
    }
  };
  auto run_peer = [&] {
    if (logistic) {
      for (size_t i = 0; i < in.size(); ++i) peer[i] = 1.0f / (1.0f + std::exp(-static_cast<float>(in[i]) / 4096.0f));
    } else {
      for (size_t i = 0; i < in.size(); ++i) peer[i] = std::exp(static_cast<float>(in[i]) / 4096.0f);
    }
  };
  auto run_floor = [&] { memcpy(floor_buf.data(), in.data(), in.size() * sizeof(float)); };
  run_ours();
  run_peer();
  for (size_t i = 0; i < in.size(); ++i) {
    if (std::fabs(ours[i] - peer[i]) > 1e-4f * std::fabs(peer[i]) + 1e-7f) {
      state.SkipWithError("our exponential and std::exp disagree");
      return;
    }
  }
  compare(state, 0, run_ours, run_peer, run_floor);
}
BENCHMARK(BM_Exp)->ArgName("logistic")->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char **argv) {
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
