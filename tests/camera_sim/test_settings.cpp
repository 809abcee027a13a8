// Areas and masks: parsing, validation and conversion to the library's records.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "settings.h"

using namespace camera_sim;

// Checks how text and JSON become settings, which values are refused, and how points turn into the
// fp_rule and fp_mask records. Parsing comes first and rejects malformed input; validate() then
// judges counts and ranges, with the unit in coords deciding which coordinates are allowed.
// Conversion comes last and needs the picture size. Bad content throws std::invalid_argument,
// while a settings file that cannot be opened throws std::runtime_error.
TEST(Settings, AreaTextWithEveryOption) {
  area_setting a = parse_area("0.1,0.2 0.9,0.2 0.9,0.8;types=person,car;sens=4;min=0.05,0.1;max=0.5,0.6;moving;center");
  // ASSERT ends the test on a wrong count, so the indexing below never reaches past the points.
  ASSERT_EQ(a.points.size(), 3u);
  EXPECT_DOUBLE_EQ(a.points[1].x, 0.9);
  EXPECT_EQ(a.object_types, static_cast<uint32_t>(OBJ_PERSON | OBJ_CAR));
  EXPECT_EQ(a.sensitivity, 4);
  EXPECT_TRUE(a.moving_only);
  EXPECT_TRUE(a.center_point);
  // The maximum is optional, and dereferencing it while empty would be undefined.
  ASSERT_TRUE(a.max_size.has_value());
  EXPECT_DOUBLE_EQ(a.max_size->y, 0.6);
}

TEST(Settings, BadTextIsRefusedWithAMessage) {
  // In order: a point without its second number, letters for a number, an unknown type, an unknown
  // option, a sensitivity that is no number, and a negative coordinate.
  for (const char *bad : {"0.1,0.2 0.3", "a,b 1,1 0,1", "0,0 1,0 1,1;types=boat", "0,0 1,0 1,1;speed=3",
                          "0,0 1,0 1,1;sens=x", "-1,0 1,0 1,1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_area(bad), std::invalid_argument);
  }
  // Type names and plain numbers can be mixed in one list; here 64 yields the OBJ_TRUCK bit.
  EXPECT_EQ(parse_types("face,64"), static_cast<uint32_t>(OBJ_FACE | OBJ_TRUCK));
}

TEST(Settings, ValidationCountsAndRanges) {
  settings s;
  s.areas.push_back(parse_area("0,0 1,0 1,1"));
  EXPECT_NO_THROW(validate(s));
  s.areas[0].sensitivity = 5;
  EXPECT_THROW(validate(s), std::invalid_argument);
  // Back to a valid sensitivity, so that the next refusal can come from the added point alone.
  s.areas[0].sensitivity = 0;
  s.areas[0].points.push_back(point{1.5, 0});
  EXPECT_THROW(validate(s), std::invalid_argument) << "ratios above 1";
  // The same 1.5 that is too large as a ratio is acceptable as a pixel position. validate() is not
  // given a picture size, so it has no width to compare it with.
  s.coords = units::pixels;
  EXPECT_NO_THROW(validate(s));
  s.masks.push_back(parse_mask("0,0 1,0 1,1 0,1 0.5,0.5"));
  EXPECT_THROW(validate(s), std::invalid_argument) << "a mask of 5 points";
  // Four points are allowed for a mask; with this one valid again, the number of areas is the only
  // thing wrong below.
  s.masks[0] = parse_mask("0,0 1,0 1,1 0,1");
  s.areas.assign(5, s.areas[0]);
  EXPECT_THROW(validate(s), std::invalid_argument) << "five areas";
}

// Each shift step halves both sides. For 1920 x 1080 a shift of 1 leaves 960 x 540 = 518400
// pixels, above 230400, while 2 leaves 480 x 270 = 129600. At 3848 x 2160 the answer is -1
// although a shift of 3 would bring the pixel count under that figure, so the picture size has a
// limit of its own.
TEST(Settings, AnalysisShiftFollowsTheLibrarysRule) {
  EXPECT_EQ(analysis_shift(640, 480), 1);   // 640 > 480
  EXPECT_EQ(analysis_shift(480, 480), 0);   // exactly 230400 pixels
  EXPECT_EQ(analysis_shift(1920, 1080), 2);
  EXPECT_EQ(analysis_shift(3840, 2160), 3);
  EXPECT_EQ(analysis_shift(3848, 2160), -1);
}

TEST(Settings, RatiosAndPixelsBecomeTheRecordsTheLibraryExpects) {
  area_setting a = parse_area("0.25,0.5 1,0.5 1,1");
  // Ratios become fractions over 1000, whatever the picture size: 0.25 gives 250/1000.
  fp_rule r = to_rule(a, units::ratio, 1920, 1080);
  EXPECT_EQ(r.point_count, 3);
  EXPECT_EQ(r.points[0].x.numerator, 250);
  EXPECT_EQ(r.points[0].x.denominator, 1000);
  EXPECT_EQ(r.max_width.numerator, 1000) << "no maximum given: the whole picture";
  area_setting p = parse_area("480,540 1920,540 1920,1080");
  // Pixel positions keep their value and take the picture's width or height as denominator:
  // 480/1920 is the same quarter as 250/1000 above.
  r = to_rule(p, units::pixels, 1920, 1080);
  EXPECT_EQ(r.points[0].x.numerator, 480);
  EXPECT_EQ(r.points[0].x.denominator, 1920);
  EXPECT_EQ(r.points[0].y.denominator, 1080);
  EXPECT_EQ(r.max_height.numerator, 1080);
  // Masks are compared with analysis pixels by their numerators: 1920 x 1080
  // is analysed at 480 x 270.
  fp_mask m = to_mask(parse_mask("0.5,0.5 1,0.5 1,1"), units::ratio, 1920, 1080);
  EXPECT_EQ(m.point_count, 3u);
  // The shift for this size is 2, so x is 0.5 * 480 = 240 and y is 0.5 * 270 = 135.
  EXPECT_EQ(m.points[0].x.numerator, 240);
  EXPECT_EQ(m.points[0].y.numerator, 135);
  m = to_mask(parse_mask("960,540 1920,540 1920,1080"), units::pixels, 1920, 1080);
  // Pixel positions are scaled down to the analysis size as well: 1920 becomes 480.
  EXPECT_EQ(m.points[1].x.numerator, 480);
}

TEST(Settings, JsonFile) {
  const std::string path = testing::TempDir() + "camera_sim_settings.json";
  {
    // The block closes the stream, and so flushes the file, before it is loaded.
    std::ofstream f(path);
    f << R"({"models": "/m", "units": "pixels",
             "areas": [{"points": [[0,0],[100,0],[100,100]], "types": ["car"], "sensitivity": 1,
                        "max": [50, 60], "moving_only": true}],
             "masks": [{"points": [[1,1],[2,1],[2,2]]}]})";
  }
  settings s;
  load_settings_file(path, s);
  EXPECT_EQ(s.model_dir, "/m");
  EXPECT_EQ(s.coords, units::pixels);
  ASSERT_EQ(s.areas.size(), 1u);
  EXPECT_EQ(s.areas[0].object_types, static_cast<uint32_t>(OBJ_CAR));
  EXPECT_TRUE(s.areas[0].moving_only);
  ASSERT_EQ(s.masks.size(), 1u);
  {
    std::ofstream f(path);
    f << R"({"areas": [{"points": [[0,0],[1]]}]})";
  }
  // The second point has one number instead of two.
  EXPECT_THROW(load_settings_file(path, s), std::invalid_argument);
  {
    std::ofstream f(path);
    f << "{not json";
  }
  EXPECT_THROW(load_settings_file(path, s), std::invalid_argument);
  std::remove(path.c_str());
  // With the file gone the type differs: std::invalid_argument is a logic_error, so a caller can
  // tell a missing file from bad content.
  EXPECT_THROW(load_settings_file(path, s), std::runtime_error);
}

TEST(Settings, JsonFileWithNamesLinesAndARelativeModelsPath) {
  const std::string dir = testing::TempDir() + "camera_sim_settings_dir";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/s.json";
  {
    std::ofstream f(path);
    f << R"({"models": "../m", "areas": [{"name": "door", "points": [[0,0],[1,0],[1,1]], "sensitivity": 3.0}],
             "lines": [{"name": "gate", "points": [[0.5,0],[0.5,1]]}, {"points": [[0,0.5],[1,0.5]]}]})";
  }
  settings s;
  load_settings_file(path, s);
  // The path is joined to the folder of s.json and then normalised, so no ".." remains in it.
  EXPECT_EQ(s.model_dir, (std::filesystem::path(dir).parent_path() / "m").lexically_normal().string());
  ASSERT_EQ(s.areas.size(), 1u);
  EXPECT_EQ(s.areas[0].name, "door");
  EXPECT_EQ(s.areas[0].sensitivity, 3) << "an integral number is an integer";
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[0].name, "gate");
  EXPECT_DOUBLE_EQ(s.lines[0].a.x, 0.5);
  EXPECT_TRUE(s.lines[1].name.empty());
  // An exception here would fail the test; two lines, one of them unnamed, are valid.
  validate(s);
  // Command-line lines: two points and an optional name.
  line_setting l = parse_line("0,0.5 1,0.5;middle");
  EXPECT_EQ(l.name, "middle");
  EXPECT_DOUBLE_EQ(l.b.x, 1.0);
  EXPECT_THROW(parse_line("0,0.5"), std::invalid_argument);
  // One part after the points is the name; a second one is refused.
  EXPECT_THROW(parse_line("0,0 1,1;a;b"), std::invalid_argument);
  // The whole-picture area reaches every corner in either unit.
  const area_setting w = whole_picture_area(units::pixels, 640, 360);
  EXPECT_EQ(w.object_types, kAllTypes);
  // The far corner is the full width and height, 640,360 and not 639,359.
  EXPECT_DOUBLE_EQ(w.points[2].x, 640);
  EXPECT_DOUBLE_EQ(w.points[2].y, 360);
  std::filesystem::remove_all(dir);
}
