// The built library as the camera loads it: it needs the C library only and
// exports exactly the objects and functions the host looks up.
#include <gmock/gmock.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "fake_host.h"

namespace {

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is dropped, so callers look for a known heading before they rely on the
// text.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Sanitizer builds link their runtime into the library, which must not count as a dependency.
// Matching the start of the name accepts a version suffix, and with an empty setting nothing is
// excused.
bool sanitizer_runtime(const std::string &lib) {
  if (std::string(ZELK_SANITIZE_SETTING).empty()) return false;
  for (const char *rt : {"libasan.so", "libubsan.so", "libtsan.so"})
    if (lib.rfind(rt, 0) == 0) return true;
  return false;
}

TEST(ThermalElf, NeedsOnlyTheCLibrary) {
  std::string out = run(std::string(READELF_TOOL) + " -d -W " + fake::library_path());
  ASSERT_NE(out.find("Dynamic section"), std::string::npos) << out;
  std::set<std::string> needed;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    size_t a = line.find("(NEEDED)");
    if (a == std::string::npos) continue;
    // The name stands in brackets, so for "[libc.so.6]" the text between l and r is "libc.so.6".
    size_t l = line.find('[', a), r = line.find(']', a);
    ASSERT_NE(l, std::string::npos);
    std::string lib = line.substr(l + 1, r - l - 1);
    if (!sanitizer_runtime(lib)) needed.insert(lib);
  }
  EXPECT_EQ(needed, std::set<std::string>{"libc.so.6"});
}

TEST(ThermalElf, ExportsExactlyTheHostsNames) {
  std::string out = run(std::string(READELF_TOOL) + " --dyn-syms -W " + fake::library_path());
  ASSERT_NE(out.find(".dynsym"), std::string::npos) << out;
  std::set<std::string> exported;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Num: Value Size Type Bind Vis Ndx Name
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    // Blank lines, short headings and unnamed symbols have fewer than eight fields and drop out
    // here. The column heading has eight, but its "Bind" is neither GLOBAL nor WEAK.
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    // UND marks symbols the library imports, such as the host services.
    if (ndx == "UND" || (bind != "GLOBAL" && bind != "WEAK")) continue;
    // A version suffix after '@' is cut off. Without one, find gives npos and the whole name
    // stays.
    name = name.substr(0, name.find('@'));
    exported.insert(name);
  }
  EXPECT_EQ(exported, (std::set<std::string>{"gst_sensor", "stSnsTiny1_bObj", "gstTiny1_b", "gst_tiny1_b_ipipe",
                                             "gst_tiny1_b_modules_adj_map", "gst_tiny1_b_ctrl", "tiny1_b_set_bus_info",
                                             "thermal_defect_pixel_process"}));
}

}  // namespace
