// Long runs through the program (test_long_pictures.cpp, test_long_pipe.cpp,
// each a test program of its own so that they run beside the others): each
// ends with status 0 and a record for every frame. Under the sanitizers
// (ten to twenty times slower per frame) the counts are smaller, to stay
// within the suite's time.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program.h"

namespace long_runs {

namespace fs = std::filesystem;
using camera_sim_test::program_run;
using camera_sim_test::quote;
using camera_sim_test::run_program;

const bool kSanitized = camera_sim_test::sanitized();

inline fs::path fresh(const char *name) {
  const fs::path d = fs::path(testing::TempDir()) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Every frame has its record, numbered in order, and the summary counts them.
inline void expect_every_record(const program_run &r, size_t frames) {
  ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  EXPECT_TRUE(r.not_json.empty());
  const auto recs = r.frames();
  ASSERT_EQ(recs.size(), frames);
  for (size_t i = 0; i < recs.size(); ++i)
    if (recs[i]["frame"] != i || recs[i]["status"] != 0) {
      ADD_FAILURE() << "record " << i << ": " << recs[i].dump().substr(0, 200);
      break;
    }
  EXPECT_EQ(r.summary["frames"], frames);
}

}  // namespace long_runs

