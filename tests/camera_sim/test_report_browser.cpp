// The report's inline script in headless Chromium: filters from the
// address hide and show rows, lanes and cards; sorting; no console error;
// the page without its script shows everything. Skipped, saying so, when
// Chromium is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "browser.h"
#include "report_page.h"

using namespace report_page;

namespace {

// Opens the demo's report in headless Chromium with a filter in its address;
// returns the DOM after the script ran.
class ReportInBrowser : public testing::Test {
 protected:
  void SetUp() override {
    if (camera_sim_test::chromium().empty())
      GTEST_SKIP() << "SKIPPED: Chromium is not installed (Debian package chromium, or set ZELK_CHROMIUM)";
    ASSERT_EQ(demo_run().run.status, 0) << demo_run().run.err;
    work_ = scratch("camera_sim_report_browser");
  }
  std::string dom(const std::string &hash, const std::string &options = "") {
    camera_sim_test::browser_run b =
        camera_sim_test::headless(work_, "file://" + demo_run().file.string() + hash, "--dump-dom " + options);
    EXPECT_EQ(b.status, 0) << b.log;
    const auto console = camera_sim_test::console_lines(b.log);
    EXPECT_TRUE(console.empty()) << console[0];
    return slurp(work_ / "dom.html");
  }
  fs::path work_;
};

struct shown_rows {
  std::vector<json> visible, hidden;
};

shown_rows moment_rows(const std::string &dom) {
  static const std::regex row(
      "<tr data-kind=\"([a-z]+)\" data-type=\"([a-z]+)\" data-place=\"([^\"]+)\" data-track=\"(\\d+)\" "
      "data-t=\"([0-9.]+)\"([^>]*)>");
  shown_rows s;
  const std::string table = section(dom, "<table id=\"moments\"", "</table>");
  for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it) {
    json j{{"kind", (*it)[1]}, {"type", (*it)[2]}, {"place", (*it)[3]}, {"track", std::stoi((*it)[4])},
           {"t", std::stod((*it)[5])}};
    ((*it)[6].str().find("display: none") != std::string::npos ? s.hidden : s.visible).push_back(j);
  }
  return s;
}

// Track ids of the lanes (or cards) shown and hidden.
std::pair<std::set<int>, std::set<int>> tracks_shown(const std::string &part) {
  static const std::regex el("<(g|figure) class=\"(lane|card)\"[^>]*>"), id("data-track=\"(\\d+)\"");
  std::pair<std::set<int>, std::set<int>> s;
  for (std::sregex_iterator it(part.begin(), part.end(), el), end; it != end; ++it) {
    const std::string tag = (*it)[0];
    std::smatch m;
    if (!std::regex_search(tag, m, id)) continue;
    (tag.find("display: none") != std::string::npos ? s.second : s.first).insert(std::stoi(m[1]));
  }
  return s;
}

}  // namespace

TEST_F(ReportInBrowser, FiltersHideAndShowRowsLanesAndCards) {
  const demo_report &d = demo_run();
  const size_t all = happenings_of(d.run).rows.size();
  std::map<int, std::string> type_of;
  for (auto &t : d.run.summary["tracks"]) type_of[t["id"]] = t["type"];
  struct Case {
    std::string hash;
    size_t visible;
    std::string kind, type, place;  // what every visible row has (empty: anything)
    std::set<int> lanes;            // tracks whose lanes and cards show
  } cases[] = {
      {"", all, "", "", "", {0, 1, 2, 3}},
      {"#kind=crossing", 3, "crossing", "", "", {0, 1, 2, 3}},
      {"#type=car", 3, "", "car", "", {3}},
      {"#place=people", 5, "", "person", "people", {0, 1, 2}},  // three entries, two exits: #2 stays
      {"#place=road&kind=exit", 1, "exit", "car", "road", {3}},
      {"#type=person&place=crossing", 2, "crossing", "person", "crossing", {0, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hash);
    const std::string tree = dom(c.hash);
    ASSERT_NE(tree.find("<form id=\"filters\">"), std::string::npos) << "the script shows the form";
    const shown_rows rows = moment_rows(tree);
    EXPECT_EQ(rows.visible.size(), c.visible);
    EXPECT_EQ(rows.visible.size() + rows.hidden.size(), all);
    for (auto &v : rows.visible) {
      if (!c.kind.empty()) {
        EXPECT_EQ(v["kind"], c.kind) << v;
      }
      if (!c.type.empty()) {
        EXPECT_EQ(v["type"], c.type) << v;
      }
      if (!c.place.empty()) {
        EXPECT_EQ(v["place"], c.place) << v;
      }
    }
    EXPECT_NE(tree.find(std::to_string(c.visible) + " of " + std::to_string(all) + " moments shown"), std::string::npos);
    // The lanes shown stack from the top: each moves up by the hidden ones before it.
    static const std::regex lane("<g class=\"lane\"[^>]*>"), shift("transform=\"translate\\(0,(-?\\d+)\\)\"");
    const std::string timeline = section(tree, "<svg id=\"timeline\"", "</svg>");
    int index = 0, shown_before = 0, lanes = 0;
    for (std::sregex_iterator it(timeline.begin(), timeline.end(), lane), end; it != end; ++it, ++index, ++lanes) {
      const std::string tag = (*it)[0];
      std::smatch m;
      ASSERT_TRUE(std::regex_search(tag, m, shift)) << tag;
      EXPECT_EQ(std::stoi(m[1]), (shown_before - index) * 18) << "lane " << index;
      if (tag.find("display: none") == std::string::npos) ++shown_before;
    }
    EXPECT_EQ(lanes, static_cast<int>(type_of.size()));
    for (const char *part : {"<svg id=\"timeline\"", "<div class=\"cards sortable\""}) {
      const auto s = tracks_shown(section(tree, part, part[1] == 's' ? "</svg>" : "<h2>"));
      EXPECT_EQ(s.first, c.lanes) << part;
      EXPECT_EQ(s.first.size() + s.second.size(), type_of.size()) << part;
    }
  }
}

TEST_F(ReportInBrowser, SortsByTrackTypeAndPlace) {
  const demo_report &d = demo_run();
  const size_t all = happenings_of(d.run).rows.size();
  struct Case {
    std::string hash;
    bool (*before)(const json &, const json &);  // the order the rows must keep
  } cases[] = {
      {"", [](const json &a, const json &b) { return a["t"] < b["t"]; }},
      {"#sort=track", [](const json &a, const json &b) { return a["track"] < b["track"]; }},
      {"#sort=type", [](const json &a, const json &b) { return a["type"] < b["type"]; }},
      {"#sort=place", [](const json &a, const json &b) { return a["place"] < b["place"]; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hash);
    const shown_rows rows = moment_rows(dom(c.hash));
    ASSERT_EQ(rows.visible.size(), all);
    for (size_t i = 1; i < rows.visible.size(); ++i) {
      EXPECT_FALSE(c.before(rows.visible[i], rows.visible[i - 1])) << rows.visible[i - 1] << " then " << rows.visible[i];
      // Ties keep time order.
      if (!c.before(rows.visible[i - 1], rows.visible[i])) {
        EXPECT_LE(rows.visible[i - 1]["t"], rows.visible[i]["t"]);
      }
    }
  }
  // Sorted by type, the car's rows come before the persons' though they are the last in time.
  const shown_rows by_type = moment_rows(dom("#sort=type"));
  EXPECT_EQ(by_type.visible.front()["type"], "car");
  EXPECT_EQ(moment_rows(dom("")).visible.front()["type"], "person");
}

TEST_F(ReportInBrowser, WithoutTheScriptEverythingShows) {
  // The same page under a policy that runs no script, as a viewer that
  // blocks scripts shows it (Chromium cannot dump a page with scripts off).
  const demo_report &d = demo_run();
  std::string html = d.html;
  const std::string allow = "script-src 'unsafe-inline'";
  const size_t at = html.find(allow);
  ASSERT_NE(at, std::string::npos);
  html.replace(at, allow.size(), "script-src 'none'");
  const fs::path blocked = work_ / "no_script.html";
  std::ofstream(blocked) << html;
  camera_sim_test::browser_run b = camera_sim_test::headless(work_, "file://" + blocked.string() + "#type=car", "--dump-dom");
  ASSERT_EQ(b.status, 0) << b.log;
  bool refused = false;
  for (auto &l : camera_sim_test::console_lines(b.log)) refused = refused || (l.find("inline script") != std::string::npos && l.find("blocked") != std::string::npos);
  EXPECT_TRUE(refused) << "the script did not run:\n" << b.log;
  const std::string tree = slurp(work_ / "dom.html");
  EXPECT_NE(tree.find("<form id=\"filters\" hidden=\"\">"), std::string::npos) << "no controls that do nothing";
  EXPECT_EQ(tree.find("display: none"), std::string::npos);
  EXPECT_EQ(moment_rows(tree).visible.size(), happenings_of(d.run).rows.size());
  EXPECT_EQ(snapshots_of(tree).size(), d.run.summary["tracks"].size());
  EXPECT_EQ(thumbs_of(tree).size(), thumbs_of(d.html).size());
  EXPECT_EQ(count(tree, "<g class=\"lane\""), d.run.summary["tracks"].size());
  // The page as written, its script running: the filter in the address applies.
  EXPECT_EQ(moment_rows(dom("#type=car")).visible.size(), 3u);
}

