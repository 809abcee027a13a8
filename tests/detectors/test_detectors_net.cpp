// Whole detections through the simulated network engine: detector control
// loads colour-keyed networks from model files, and shapes painted into a
// frame come back as boxes in frame pixels. Also the loading and start
// failures, refused model geometry, missing layers and network failures.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fp_detect/detect/bilinear_resizer.h"
#include "fp_detect/detect/detect_ctrl.h"
#include "fp_detect/detect/face_detect/face_nnie_detect.h"
#include "fp_detect/detect/person_detect/person_nnie_detect.h"
#include "hisi/hisi_nnie.h"
#include "zelk_nnie_builder.h"
#include "zelk_sim_mmz.h"
#include "zelk_sim_nnie.h"
#include "zelk_test_networks.h"

namespace {

using namespace ZELK_NS;
namespace tn = zelk_test_networks;

// Describes the packed B, G, R picture without copying it: the three plane pointers start one byte
// apart in the same buffer and share one stride. The image borrows p's pixels, so p must outlive
// it.
hisi_image image_of(tn::picture &p) {
  hisi_image img;
  memset(&img, 0, sizeof(img));
  img.type = IMG_BGR888;
  img.width = static_cast<int32_t>(p.width);
  img.height = static_cast<int32_t>(p.height);
  uint8_t *base = p.data();
  img.virt[0] = base;
  img.virt[1] = base + 1;
  img.virt[2] = base + 2;
  img.stride[0] = img.stride[1] = img.stride[2] = p.stride;
  return img;
}

// Chip memory allocated at this moment, as the simulator counts it; SetUp and TearDown compare two
// such readings to find leaks.
uint64_t live_bytes() {
  zelk_sim_mmz_counters c;
  zelk_sim_mmz_get_counters(&c);
  return c.bytes_live;
}

// A model directory of its own, removed with everything in it.
class DetectorNet : public testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the template has to be a writable array. The
  // slash is appended because file names are later joined to dir_ directly.
  void SetUp() override {
    char tmpl[] = "/tmp/zelk_detectors_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    // Read before a test loads any model, so TearDown can expect exactly this value again.
    live_before_ = live_bytes();
  }
  // Runs in dependency order: detectors stop before their models are unloaded, and the memory
  // reading comes last, when both have given back what they held. Some tests have already stopped
  // and unloaded by now, so both calls must bear being repeated.
  void TearDown() override {
    ctrl_.detect_stop();
    quiet([] { detect_ctrl::uninit(); });
    // The result of unlink is ignored because some tests write one model file or none. The files
    // must go before rmdir, which removes an empty directory only.
    for (const char *f : {"face_detect.bin", "obj_detect.bin"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
    zelk_sim_nnie_reset();
    EXPECT_EQ(live_bytes(), live_before_) << "chip memory left behind";
  }
  // Runs f with stdout captured and returns what was printed. googletest allows one capture at a
  // time, so f must not call quiet() itself or start another capture.
  template <class F>
  std::string quiet(F f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
  // A failed ASSERT here leaves just this helper; the calling test carries on and would then fail
  // at init or start.
  void write_face(const std::vector<uint8_t> &net) { ASSERT_TRUE(tn::write_model_file(dir_ + "face_detect.bin", net)); }
  void write_person(const std::vector<uint8_t> &net) {
    ASSERT_TRUE(tn::write_model_file(dir_ + "obj_detect.bin", net));
  }
  // Expects 0 even when a model file is absent or unusable: a load failure shows in the returned
  // log, and as an error from the later start().
  std::string init() {
    return quiet([this] { EXPECT_EQ(detect_ctrl::init(dir_.c_str()), 0); });
  }
  // Hands the code back unchecked, since some tests want a refusal. rc starts at -1 so that a call
  // that did not happen cannot pass for success.
  int start(std::string *log = nullptr) {
    int rc = -1;
    const std::string l = quiet([&] { rc = ctrl_.detect_start(); });
    if (log != nullptr) *log = l;
    return rc;
  }
  // Runs one full cycle and checks its return code; the boxes land in faces_ and persons_, which
  // are reused from call to call.
  std::string detect(tn::picture &p, int status = 0) {
    hisi_image img = image_of(p);
    return quiet([&] {
      // The upper limit is the shorter frame side, 270 for a 480 x 270 frame, so the range filter
      // does not get in the way of the shapes painted here.
      ctrl_.set_size_range(0, static_cast<int32_t>(p.width < p.height ? p.width : p.height));
      EXPECT_EQ(ctrl_.detect(img, faces_, persons_), status);
    });
  }

  std::string dir_;
  uint64_t live_before_ = 0;
  // A new object for each test, whereas the models are loaded through static functions and outlive
  // it; hence the explicit uninit in TearDown.
  detect_ctrl ctrl_;
  std::vector<detect_box> faces_, persons_;
};

TEST_F(DetectorNet, ShapesComeBackAsBoxesInFramePixels) {
  ASSERT_TRUE(tn::write_detector_models(dir_));
  init();
  ASSERT_EQ(start(), 0);
  ASSERT_NE(ctrl_.face, nullptr);
  ASSERT_NE(ctrl_.person, nullptr);

  // 480 x 270: the person network sees it 1:1 (fit 480 x 270), the face
  // network at 2/3 (fit 320 x 180), so the 48-pixel face square is 72 frame
  // pixels at a multiple of 24.
  tn::picture p(480, 270);
  p.fill(160, 64, tn::kPersonW, tn::kPersonH, tn::kGreen);
  p.fill(320, 160, tn::kCarW, tn::kCarH, tn::kRed);
  p.fill(48, 48, 72, 72, tn::kBlue);
  detect(p);

  ASSERT_EQ(persons_.size(), 2u);
  // The order of the two boxes is not part of the contract, so they are told apart by label. If
  // neither had label 2, the label check below would fail.
  const detect_box *person = persons_[0].label == 2 ? &persons_[0] : &persons_[1];
  const detect_box *car = persons_[0].label == 2 ? &persons_[1] : &persons_[0];
  EXPECT_EQ(person->label, 2);
  // Corners are inclusive: 160 + 48 - 1 = 207 and 64 + 112 - 1 = 175.
  EXPECT_EQ((std::vector<int32_t>{person->x1, person->y1, person->x2, person->y2}),
            (std::vector<int32_t>{160, 64, 207, 175}));
  EXPECT_EQ(car->label, 16);
  EXPECT_EQ((std::vector<int32_t>{car->x1, car->y1, car->x2, car->y2}), (std::vector<int32_t>{320, 160, 399, 207}));
  for (const detect_box &b : persons_) {
    EXPECT_GT(b.score, 3900);  // ~0.98
    EXPECT_EQ(b.area, (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1));  // 1:1 here
    EXPECT_EQ(b.id, 0);
  }

  ASSERT_EQ(faces_.size(), 1u);
  const detect_box &f = faces_[0];
  // In the network input the square covers 32 to 79. Mapping back by 1.5 gives 48 and (int)(118.5
  // + 0.5) = 119.
  EXPECT_EQ((std::vector<int32_t>{f.x1, f.y1, f.x2, f.y2}), (std::vector<int32_t>{48, 48, 119, 119}));
  // The area is not rescaled with the corners: the frame box is 72 x 72 = 5184 pixels, yet area
  // stays at 2304.
  EXPECT_EQ(f.area, 48 * 48);  // network-input pixels
  EXPECT_EQ(f.id, -1);
  EXPECT_EQ(f.label, 0);
  // Face scores are confidences times 4096, so this bound is about 0.996.
  EXPECT_GT(f.score, 4080);  // ~0.998
  for (int k = 0; k < 5; ++k) {
    // Offsets from the box corner in frame pixels: centre 36 + fraction x 72.
    EXPECT_NEAR(f.lm_x[k], 36.0f + tn::face_landmark_fx[k] * 72.0f, 0.5f) << k;
    EXPECT_NEAR(f.lm_y[k], 36.0f + tn::face_landmark_fy[k] * 72.0f, 0.5f) << k;
  }

  // An empty frame finds nothing; the lists are cleared first.
  tn::picture grey(480, 270);
  detect(grey);
  EXPECT_TRUE(persons_.empty());
  EXPECT_TRUE(faces_.empty());
}

TEST_F(DetectorNet, AFrameOfTheFaceInputSizeLeavesNoPhantomFaceForTheNextWideFrame) {
  ASSERT_TRUE(tn::write_detector_models(dir_));
  init();
  ASSERT_EQ(start(), 0);
  // 480 x 270 fits the 320 x 240 face input as 320 x 180: rows 180 ... 239
  // are border.
  tn::picture wide(480, 270);
  // Sets the fit to 320 x 180 before the full-size frame arrives, so the last wide frame repeats a
  // known fit, the case where clearing the border could wrongly be skipped.
  detect(wide);
  EXPECT_TRUE(faces_.empty());
  // A frame of the input size is copied over the whole blob, border rows
  // included: its face lies in them.
  tn::picture full(320, 240);
  // Rows 192 to 239 lie wholly below row 180, inside what is border for the wide frames.
  full.fill(48, 192, 48, 48, tn::kBlue);
  detect(full);
  ASSERT_EQ(faces_.size(), 1u);
  EXPECT_EQ((std::vector<int32_t>{faces_[0].x1, faces_[0].y1, faces_[0].x2, faces_[0].y2}),
            (std::vector<int32_t>{48, 192, 95, 239}));
  // The next wide frame has no face; a border left as it was would report
  // the previous frame's face below this picture.
  detect(wide);
  EXPECT_TRUE(faces_.empty()) << faces_.size() << " face(s), the first at y = " << (faces_.empty() ? 0 : faces_[0].y1);
}

TEST_F(DetectorNet, AFaceNetworkWithItsPriorRowsAsPlanesOfOneRowStartsAndFindsTheFace) {
  write_person(tn::person_network());
  tn::face_options fo;
  fo.rows_as_planes = true;
  write_face(tn::face_network(fo));
  init();
  std::string log;
  // The log is the failure text because a refused geometry is explained there, not in the code.
  ASSERT_EQ(start(&log), 0) << log;
  // Refers into the loaded model itself, so it is valid only until the model is unloaded.
  const SVP_NNIE_NODE_S &boxes = hisi_nnie::get_model(FACE_MODEL_SLOT)->astSeg[0].astDstNode[0];
  EXPECT_STREQ(boxes.szName, "416");
  EXPECT_EQ(boxes.u32Height, 1u);
  // Stride 8 on 320 x 240 has 40 x 30 cells with 3 prior sizes each: 3600 planes of one row
  // instead of 3600 rows in one plane.
  EXPECT_EQ(boxes.u32Chn, static_cast<uint32_t>(face_prior_count(0, 320, 240)));
  tn::picture p(320, 240);
  p.fill(64, 48, 48, 48, tn::kBlue);
  detect(p);
  ASSERT_EQ(faces_.size(), 1u);
  EXPECT_EQ((std::vector<int32_t>{faces_[0].x1, faces_[0].y1, faces_[0].x2, faces_[0].y2}),
            (std::vector<int32_t>{64, 48, 111, 95}));
}

TEST_F(DetectorNet, EveryFaceStrideFindsItsSquareAndNotLargerPatches) {
  write_person(tn::person_network());
  // Every pass writes, loads, starts, stops and unloads a fresh face model, since the stride is
  // built into the network.
  for (uint32_t stride : {8u, 16u, 32u, 64u}) {
    SCOPED_TRACE(stride);
    tn::face_options fo;
    fo.stride = stride;
    write_face(tn::face_network(fo));
    init();
    ASSERT_EQ(start(), 0);
    // Placing the square one stride in from the corner keeps it aligned with that stride's grid.
    const int32_t side = static_cast<int32_t>(tn::face_side(fo)), at = static_cast<int32_t>(stride);
    tn::picture p(320, 240);  // the face input size
    p.fill(at, at, side, side, tn::kBlue);
    detect(p);
    ASSERT_EQ(faces_.size(), 1u);
    EXPECT_EQ((std::vector<int32_t>{faces_[0].x1, faces_[0].y1, faces_[0].x2, faces_[0].y2}),
              (std::vector<int32_t>{at, at, at + side - 1, at + side - 1}));
    // The doubled square must fit the 240 rows of the frame; strides whose square is too big for
    // that skip this half. Stride 8 has 24-pixel faces, so its patch is 48.
    if (2 * side <= 240) {
      tn::picture big(320, 240);
      big.fill(0, 0, 2 * side, 2 * side, tn::kBlue);
      detect(big);
      EXPECT_TRUE(faces_.empty()) << faces_.size();
    }
    // The next pass overwrites the same model file, so the detectors stop and the models are
    // unloaded first, in the order TearDown uses.
    ctrl_.detect_stop();
    quiet([] { detect_ctrl::uninit(); });
  }
  // A large green area is no person.
  ASSERT_TRUE(tn::write_detector_models(dir_));
  init();
  ASSERT_EQ(start(), 0);
  tn::picture field(480, 288);
  // 288 x 192 exceeds the 48 x 112 person in both directions.
  field.fill(96, 48, 288, 192, tn::kGreen);
  detect(field);
  EXPECT_TRUE(persons_.empty()) << persons_.size();
}

TEST_F(DetectorNet, FaceInsideAPersonIsFoundWithThePerson) {
  tn::face_options fo;
  fo.stride = 8;  // 24-pixel faces: 36 frame pixels at multiples of 12
  write_face(tn::face_network(fo));
  write_person(tn::person_network());
  init();
  ASSERT_EQ(start(), 0);
  tn::picture p(480, 270);
  p.fill(144, 48, tn::kPersonW, tn::kPersonH, tn::kGreen);
  // Painted after the person, which would otherwise cover it. It spans columns 156 to 191, flush
  // with the person's right edge, and maps to a 24-pixel square at (104, 32) in the face input,
  // both multiples of 8.
  p.fill(156, 48, 36, 36, tn::kBlue);
  detect(p);
  ASSERT_EQ(persons_.size(), 1u);
  EXPECT_EQ(persons_[0].x1, 144);
  EXPECT_EQ(persons_[0].y2, 48 + 111);
  ASSERT_EQ(faces_.size(), 1u);
  EXPECT_EQ((std::vector<int32_t>{faces_[0].x1, faces_[0].y1, faces_[0].x2, faces_[0].y2}),
            (std::vector<int32_t>{156, 48, 191, 83}));
}

TEST_F(DetectorNet, KeepLargestWithEqualFacesKeepsTheEarlierAndSizeRangeCanRemoveAll) {
  ASSERT_TRUE(tn::write_detector_models(dir_));
  init();
  ASSERT_EQ(start(), 0);
  tn::picture p(320, 240);  // the face input size: 1:1
  // The lower square is painted first, so the order checked below comes from decoding and not from
  // painting.
  p.fill(160, 96, 48, 48, tn::kBlue);
  p.fill(32, 32, 48, 48, tn::kBlue);
  hisi_image img = image_of(p);
  std::vector<detect_box> out;
  // Calls the face detector directly in order to choose keep_largest, the last argument.
  quiet([&] { EXPECT_EQ(ctrl_.face->do_detect(img, out, 0), 0); });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].area, out[1].area);
  EXPECT_EQ(out[0].x1, 32);  // upper row first in decoding order, equal scores keep it
  out.clear();
  quiet([&] { EXPECT_EQ(ctrl_.face->do_detect(img, out, 1), 0); });
  // Both areas are equal, so the first box has to survive: a later one replaces it only by being
  // larger.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x1, 32);
  EXPECT_EQ(out[0].y1, 32);
  // Faces are 48 wide: a maximum of 47 removes them all.
  ctrl_.face->set_size_range(0, 47);
  out.clear();
  quiet([&] { EXPECT_EQ(ctrl_.face->do_detect(img, out, 0), 0); });
  EXPECT_TRUE(out.empty());
}

TEST_F(DetectorNet, PersonSizeRangeIsStoredButNotApplied) {
  ASSERT_TRUE(tn::write_detector_models(dir_));
  init();
  ASSERT_EQ(start(), 0);
  tn::picture p(480, 288);
  p.fill(208, 96, tn::kPersonW, tn::kPersonH, tn::kGreen);
  hisi_image img = image_of(p);
  // Neither side of the 48 x 112 person lies in 200 to 201, so a filter that was applied would
  // drop the box.
  ctrl_.person->set_size_range(200, 201);
  EXPECT_EQ(ctrl_.person->min_size(), 200);
  std::vector<detect_box> out;
  quiet([&] { EXPECT_EQ(ctrl_.person->do_detect(img, out), 0); });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x1, 208);
  // The frame has the network's input size, hence the fit is the whole input.
  EXPECT_EQ(ctrl_.person->fit_width(), 480);
  EXPECT_EQ(ctrl_.person->fit_height(), 288);
}

TEST_F(DetectorNet, PersonBoxesAreMappedToLargerFrames) {
  ASSERT_TRUE(tn::write_detector_models(dir_));
  init();
  ASSERT_EQ(start(), 0);
  tn::picture p(960, 540);  // twice the 480 x 270 fit
  p.fill(320, 128, 2 * tn::kPersonW, 2 * tn::kPersonH, tn::kGreen);
  detect(p);
  ASSERT_EQ(persons_.size(), 1u);
  const detect_box &b = persons_[0];
  // Input box (160, 64, 207, 175), each corner (int)(2 x v + 0.5).
  EXPECT_EQ((std::vector<int32_t>{b.x1, b.y1, b.x2, b.y2}), (std::vector<int32_t>{320, 128, 414, 350}));
  // 5376, although the mapped box covers 95 x 223 pixels.
  EXPECT_EQ(b.area, 48 * 112);  // input pixels
  EXPECT_EQ(ctrl_.person->fit_height(), 270);
}

TEST_F(DetectorNet, ModelsMissingFromTheDirectory) {
  write_person(tn::person_network());
  std::string log = init();
  EXPECT_NE(log.find("open model file failed: " + dir_ + "face_detect.bin\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[fp_detect: detect/detect_ctrl: init] 34 entered \n"), std::string::npos) << log;
  // The mark 40 belongs to a failed person model, as the second half shows; here that model is
  // present.
  EXPECT_EQ(log.find("detect_ctrl: init] 40"), std::string::npos) << log;
  EXPECT_NE(start(&log), 0);
  EXPECT_NE(log.find("[fp_detect: detect/detect_ctrl: detect_start] 82 entered \n"), std::string::npos) << log;
  EXPECT_EQ(ctrl_.face, nullptr);
  // Start is all or nothing: the person model is fine, but its detector is not kept when the face
  // detector cannot start.
  EXPECT_EQ(ctrl_.person, nullptr);
  EXPECT_EQ(ctrl_.detect_stop(), 0);  // nothing left to stop
  quiet([] { detect_ctrl::uninit(); });

  // Now the other way round, to reach the person branch of both init and start.
  unlink((dir_ + "obj_detect.bin").c_str());
  write_face(tn::face_network());
  log = init();
  EXPECT_NE(log.find("open model file failed " + dir_ + "obj_detect.bin\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[fp_detect: detect/detect_ctrl: init] 40 entered \n"), std::string::npos) << log;
  EXPECT_NE(start(&log), 0);
  EXPECT_NE(log.find("detect_ctrl: detect_start] 74 entered"), std::string::npos) << log;
  EXPECT_EQ(ctrl_.face, nullptr);
}

TEST_F(DetectorNet, ShortHeaderAndPersonNetworkWithTwoOutputs) {
  FILE *f = fopen((dir_ + "face_detect.bin").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite("short", 1, 5, f);
  fclose(f);
  zelk_nnie::builder b;
  const zelk_nnie::tensor in = b.input("data", 3, 288, 480);
  const zelk_nnie::tensor c = b.avg_pool(in, 32, 32);
  // One tensor is exported under two names: a loadable network with one output too few.
  b.output(c, "layer82-conv");
  b.output(c, "layer94-conv");
  write_person(b.image());
  testing::internal::CaptureStdout();
  // The detectors' own init functions are called directly because detect_ctrl::init returns 0 and
  // would hide these codes.
  EXPECT_EQ(i_face_detect::init(dir_.c_str()), 8);
  EXPECT_EQ(i_person_detect::init(dir_.c_str()), 1);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[fp_detect: detect/face_detect/face_nnie_detect: init]"), std::string::npos) << log;
  EXPECT_NE(log.find("[fp_detect: detect/face_detect/i_face_detect: init]"), std::string::npos) << log;
  EXPECT_NE(log.find("Error,s_stNnieParam.pstModel->astSeg[0].u16DstNum(2) should be 3!\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[fp_detect: detect/person_detect/i_person_detect: init]"), std::string::npos) << log;
  // The file itself loaded, and the output count was checked afterwards; a refusal at that point
  // has to release the model again.
  EXPECT_EQ(hisi_nnie::get_model(PERSON_MODEL_SLOT)->u32NetSegNum, 0u);  // unloaded again
}

// Networks whose outputs the decoders cannot read in full are refused at start.
TEST_F(DetectorNet, ModelGeometryThatDoesNotFitIsRefusedAtStart) {
  // face selects which model file receives the faulty network, and message is a part of the log
  // that must name the fault.
  struct geometry_case {
    const char *what;
    bool face;
    std::vector<uint8_t> net;
    const char *message;
  };
  zelk_nnie::face_net_desc fd = {320, 240, {2, 2, 2, 3}, {1, 0, 0, 0}, 1.0f,
                                 {"416", "426", "436", "446", "457", "467", "477", "487", "498", "508", "518", "528"}};
  std::vector<geometry_case> cases;
  // Two priors per cell give 40 x 30 x 2 = 2400 rows where stride 8 needs 3600.
  cases.push_back({"two rows per cell at stride 8", true, zelk_nnie::colour_face_net(fd),
                   "face network output \"416\" is 4x2400"});
  {
    zelk_nnie::builder b;  // 254 planes at scale 16
    const zelk_nnie::tensor in = b.input("data", 3, 288, 480);
    const int steps[3] = {32, 16, 8};
    const char *names[3] = {"layer82-conv", "layer94-conv", "layer106-conv"};
    for (int s = 0; s < 3; ++s) {
      // Just the middle output is wrong, so the check has to look past the first one. Its grid is
      // 480 / 16 = 30 by 288 / 16 = 18.
      const uint32_t planes = s == 1 ? 254 : 255;
      const zelk_nnie::tensor cell = b.avg_pool(in, static_cast<uint32_t>(steps[s]), static_cast<uint32_t>(steps[s]));
      // A 1 x 1 convolution over three input planes takes planes x 3 weights. Zeros will do, as
      // the network is refused before it runs.
      b.output(b.conv(cell, planes, 1, 1, 0, std::vector<int32_t>(planes * 3, 0), std::vector<int32_t>(planes, 0)),
               names[s]);
    }
    cases.push_back({"254 planes", false, b.image(), "object network output \"layer94-conv\" is 30x18x254"});
  }
  {
    zelk_nnie::builder b;  // the scale-8 grid at step 16
    const zelk_nnie::tensor in = b.input("data", 3, 288, 480);
    // The third output should have 480 / 8 = 60 by 288 / 8 = 36 cells; at step 16 it has 30 x 18,
    // though its plane count is right.
    const int steps[3] = {32, 16, 16};
    const char *names[3] = {"layer82-conv", "layer94-conv", "layer106-conv"};
    for (int s = 0; s < 3; ++s) {
      const zelk_nnie::tensor cell = b.avg_pool(in, static_cast<uint32_t>(steps[s]), static_cast<uint32_t>(steps[s]));
      b.output(b.conv(cell, 255, 1, 1, 0, std::vector<int32_t>(255 * 3, 0), std::vector<int32_t>(255, 0)), names[s]);
    }
    cases.push_back({"small grid", false, b.image(), "\"layer106-conv\" is 30x18x255 (stride 128), 60x36 cells"});
  }
  {
    zelk_nnie::builder b;  // a one-plane input
    const zelk_nnie::tensor in = b.input("data", 1, 240, 320);
    zelk_nnie::tensor outs[12];
    const uint32_t values[3] = {4, 2, 10};
    for (int n = 0; n < 12; ++n) {
      // Outputs come in threes per stride: n = 0 to 2 at 8, 3 to 5 at 16, 6 to 8 at 32, 9 to 11 at
      // 64.
      const uint32_t s = 8u << (n / 3);
      const zelk_nnie::tensor cell = b.avg_pool(in, s, s, 0, true);
      // Strides 8 and 64 have three priors per cell, the others two. v is the values per prior: 4
      // for the box, 2 scores, 10 for landmarks.
      const uint32_t a = (n / 3 == 0 || n / 3 == 3) ? 3 : 2, v = values[n % 3];
      const zelk_nnie::tensor t = b.conv(cell, a * v, 1, 1, 0, std::vector<int32_t>(a * v, 0),
                                         std::vector<int32_t>(a * v, 0));
      // One row per prior. For n = 4 that is 15 x 20 x 2 = 600 rows of 2 values, so the outputs
      // fit and the single input plane is the fault.
      outs[n] = b.reshape(t, 1, cell.h * cell.w * a, v, true);
      b.output(outs[n], face_layer_names[n]);
    }
    cases.push_back({"grey input", true, b.image(), "face network input 320x240x1 does not fit"});
  }
  for (const geometry_case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.net.empty());
    // The other network is a good one, so a refusal can come only from the case under test.
    if (c.face) {
      write_face(c.net);
      write_person(tn::person_network());
    } else {
      write_face(tn::face_network());
      write_person(c.net);
    }
    // Loading succeeds for these networks; their geometry is checked at start.
    init();
    std::string log;
    EXPECT_EQ(start(&log), 1);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // Mark 82 goes with the face detector and 74 with the person detector, which shows that the
    // right one refused.
    EXPECT_NE(log.find(c.face ? "detect_ctrl: detect_start] 82" : "detect_ctrl: detect_start] 74"), std::string::npos);
    EXPECT_EQ(ctrl_.face, nullptr);
    EXPECT_EQ(ctrl_.person, nullptr);
    quiet([] { detect_ctrl::uninit(); });
  }
}

TEST_F(DetectorNet, MissingLayerYieldsNoFacesAndAFailedInferenceFailsTheCycle) {
  tn::picture p(480, 270);
  p.fill(160, 64, tn::kPersonW, tn::kPersonH, tn::kGreen);
  p.fill(48, 48, 72, 72, tn::kBlue);
  // A face network with "528" named "529": starts, but every frame is empty.
  zelk_nnie::face_net_desc fd = {320, 240, {3, 2, 2, 3}, {1, 0, 0, 0}, 1.0f,
                                 {"416", "426", "436", "446", "457", "467", "477", "487", "498", "508", "518", "529"}};
  write_face(zelk_nnie::colour_face_net(fd));
  write_person(tn::person_network());
  init();
  ASSERT_EQ(start(), 0);
  // The default status 0 applies: an unreadable face output costs the faces of this frame, not the
  // cycle, and the person is still reported.
  std::string log = detect(p);
  EXPECT_TRUE(faces_.empty());
  EXPECT_EQ(persons_.size(), 1u);
  EXPECT_NE(log.find("[fp_detect: detect/face_detect/face_nnie_detect: detect]"), std::string::npos) << log;

  // The engine refuses the person network's inference: the cycle fails with
  // the runner's code, both lists empty and the face network not run.
  zelk_sim_nnie_counters before;
  zelk_sim_nnie_get_counters(&before);
  // Makes the next inference fail, which is the person network's because it runs before the face
  // network. The code does not fit a positive int32_t, hence the cast.
  zelk_sim_nnie_fail_forward(1, static_cast<int32_t>(0xA0338003u));
  // The caller sees the runner's 21, not the engine's own code.
  log = detect(p, 21);
  EXPECT_TRUE(persons_.empty());
  EXPECT_TRUE(faces_.empty());
  zelk_sim_nnie_counters after;
  zelk_sim_nnie_get_counters(&after);
  // Equal counts show that the face network was not run after the failure.
  EXPECT_EQ(after.forwards, before.forwards);
  EXPECT_NE(log.find("ERR. [fp_detect: detect/person_detect/person_nnie_detect::detect"), std::string::npos) << log;
  EXPECT_NE(log.find("Error,forward failed!\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[fp_detect: detect/detect_ctrl: detect]"), std::string::npos) << log;
  // The injected failure is used up, and the next cycle works without a restart.
  log = detect(p);
  EXPECT_EQ(persons_.size(), 1u);
  // A failed face inference fails the cycle too, and drops the persons found.
  zelk_sim_nnie_fail_forward(2, static_cast<int32_t>(0xA0338003u));
  log = detect(p, 21);
  EXPECT_TRUE(persons_.empty());
  EXPECT_NE(log.find("ERR. [fp_detect: detect/face_detect/face_nnie_detect::detect"), std::string::npos) << log;
}

TEST_F(DetectorNet, InitFillsTheSaturationTables) {
  // The tables are global and an earlier test may have filled them, so they are overwritten to
  // prove that this init writes them.
  memset(saturation_tables, 0xAB, sizeof(saturation_tables));
  init();
  // Pairs of index and expected value, which follow index - 128 clamped to 0 to 255: 200 gives 72,
  // 383 gives 255, and 511 is held at 255.
  const int probes[5][2] = {{0, 0}, {128, 0}, {200, 72}, {383, 255}, {511, 255}};
  for (int t = 0; t < SATURATION_TABLE_COUNT; ++t)
    for (const auto &pr : probes) EXPECT_EQ(saturation_tables[t][pr[0]], pr[1]) << "table " << t << " entry " << pr[0];
}

}  // namespace
