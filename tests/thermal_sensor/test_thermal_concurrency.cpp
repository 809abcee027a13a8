// Frame fetches and status polls from two threads, as the host runs them:
// the shared link state stays free of data races (run under TSan) and every
// reset the polls report is one the host saw.
#include <atomic>
#include <chrono>
#include <thread>

#include "thermal_fixture.h"

namespace {

int resets_seen() {
  std::lock_guard<std::mutex> l(fake::host().mu);
  int n = 0;
  for (const fake::Call &c : fake::host().calls) n += c.name == "uvc_camera_stream_close";
  return n;
}

TEST_F(ThermalTest, FetchAndPollFromTwoThreads) {
  // Bursts of 15 failures every 700 frames: each burst requests a reset.
  fake::host().frame_result = [](uint64_t n) { return (n % 700) >= 600 && (n % 700) < 615 ? 1 : 0; };
  const int kFrames = 2800;
  std::atomic<bool> done{false};
  int bad_fetch = 0, bad_poll = 0, resets = 0, polls = 0;

  capture();
  std::thread fetcher([&] {
    for (int i = 0; i < kFrames; ++i) {
      int r = fetch();
      if (r != 0 && r != -1) ++bad_fetch;
      if (i % 700 == 614) {
        // After a burst, let the poller carry out the reset before the
        // next burst, so every request is seen (bounded wait).
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (resets_seen() < i / 700 + 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      }
    }
    done.store(true);
  });
  std::thread poller([&] {
    while (!done.load() || polls == 0) {
      int r = poll();
      ++polls;
      if (r == -9) ++resets;
      else if (r != 0 && r != -8) ++bad_poll;
      std::this_thread::yield();
    }
  });
  fetcher.join();
  poller.join();
  int last = poll();
  if (last == -9) ++resets;
  std::string out = captured();

  EXPECT_EQ(bad_fetch, 0);
  EXPECT_EQ(bad_poll, 0);
  EXPECT_EQ(count(out, " uvc_frame_get overtime !!!!!!\n"), 4 * 15);
  EXPECT_EQ(count(out, " uvc_frame_reset !!!!!!\n"), 4);
  EXPECT_EQ(resets, 4) << "each reset request is taken by exactly one poll";
  int closes = 0;
  for (const fake::Call &c : fake::host().take()) closes += c.name == "uvc_camera_stream_close";
  EXPECT_EQ(closes, resets);
}

}  // namespace
