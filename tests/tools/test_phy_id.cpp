// The PHY identifier tool against the fake MII requests, and against the
// real system.
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tool_test;

namespace {

// Interface name field and MII record as the driver receives them.
std::string mii_request(const char *request, uint16_t phy, uint16_t reg, uint16_t val_in, uint16_t val_out,
                        const std::string &result = "0") {
  // The name is padded with zeros to 16 bytes because the whole field is logged, so the comparison
  // also proves that nothing stray follows "eth0".
  uint8_t name[16] = {'e', 't', 'h', '0'};
  return std::string("ioctl mii ") + request + " " + hex_bytes(name, 16) + hex_le16(phy) + hex_le16(reg) +
         hex_le16(val_in) + hex_le16(val_out) + " -> " + result;
}

// The text comes from strerror in the test process plus a line number belonging to the tool's own
// source. Moving an error report in the tool therefore means changing the numbers in the cases
// below.
std::string failure_line(int err, int line) {
  return std::string(std::strerror(err)) + "! \"main\" : line: " + std::to_string(line) + "\n";
}

// The printed value is reg2 in the upper half and reg3 with its low four bits cleared in the lower
// half: 0x1234 and 0x5678 give 0x12340000 | 0x5670 = 0x12345670.
struct id_case {
  uint16_t phy;
  uint16_t reg2;
  uint16_t reg3;
  const char *printed;
};

class PhyIdReads : public ::testing::TestWithParam<id_case> {};

// Register 31 is preset to 7, and the log must show it written with 0 before registers 2 and 3 are
// read. The address request goes out with PHY 0, and the later ones carry the address that the
// fake driver answered with.
TEST_P(PhyIdReads, WritesPageZeroThenReadsBothIdentifierRegisters) {
  const id_case &c = GetParam();
  const tool_result r =
      run_tool(TOOL_PHY_ID, {},
               {{"FAKE_MII", "1"},
                {"FAKE_MII_PHY", std::to_string(c.phy)},
                {"FAKE_MII_REGS", "2=" + std::to_string(c.reg2) + ",3=" + std::to_string(c.reg3) + ",31=7"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, c.printed);
  const std::vector<std::string> expected = {
      "socket 1 2 0 -> ok",
      mii_request("0x8947", 0, 0, 0, 0),
      mii_request("0x8949", c.phy, 31, 0, 0),
      mii_request("0x8948", c.phy, 2, 0, 0),
      mii_request("0x8948", c.phy, 3, 0, c.reg2), // the record still holds the first value read
      "close mii"};
  EXPECT_EQ(r.log, expected);
}

// The last case uses address 0 and all bits set, which shows that exactly four bits are cleared.
INSTANTIATE_TEST_SUITE_P(Values, PhyIdReads,
                         ::testing::Values(id_case{1, 0x1234, 0x5678, "phy_id: 0x12345670\n"},
                                           id_case{3, 0x0022, 0x1622, "phy_id: 0x00221620\n"},
                                           id_case{0, 0xFFFF, 0xFFFF, "phy_id: 0xfffffff0\n"}));

// fail_call is the number of the failing ioctl, counted from 1 and kept as text because it goes
// straight into the environment.
struct fail_case {
  const char *fail_call;
  int err;
  int line;
};

class PhyIdFails : public ::testing::TestWithParam<fail_case> {};

TEST_P(PhyIdFails, StopsAtTheFailingStep) {
  const fail_case &c = GetParam();
  const tool_result r = run_tool(TOOL_PHY_ID, {},
                                 {{"FAKE_MII", "1"},
                                  {"FAKE_MII_REGS", "2=0x1234,3=0x5678"},
                                  {"FAKE_FAIL_CALLS", c.fail_call},
                                  {"FAKE_FAIL_ERRNO", std::to_string(c.err)}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, failure_line(c.err, c.line));
  // The socket entry has index 0, so request n is found at index n. For "3" the log holds the
  // socket, three requests and the close: 5 entries, with the failing one at index 3.
  const size_t failed = std::strtoul(c.fail_call, nullptr, 10);
  ASSERT_EQ(r.log.size(), failed + 2) << "socket, the requests up to the failing one, close";
  const std::string tail = " -> -1 " + std::to_string(c.err);
  // Only the end of the entry is compared; the record bytes are checked by PhyIdReads.
  EXPECT_EQ(r.log[failed].compare(r.log[failed].size() - tail.size(), tail.size(), tail), 0) << r.log[failed];
  EXPECT_EQ(r.log.back(), "close mii");
}

// Requests 1 to 4 are the address request, the write of register 31 and the two reads, each with
// its own reporting line.
INSTANTIATE_TEST_SUITE_P(Values, PhyIdFails,
                         ::testing::Values(fail_case{"1", ENODEV, 68}, fail_case{"2", EIO, 77},
                                           fail_case{"3", EOPNOTSUPP, 86}, fail_case{"4", EIO, 94}));

TEST(PhyId, FailingWriteStopsBeforeAnyRead) {
  // No FAKE_FAIL_ERRNO is set here, and EIO is the error expected in that case.
  const tool_result r = run_tool(TOOL_PHY_ID, {}, {{"FAKE_MII", "1"}, {"FAKE_FAIL_CALLS", "2"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, failure_line(EIO, 77));
  for (const std::string &line : r.log) EXPECT_EQ(line.find("0x8948"), std::string::npos) << line;
}

TEST(PhyId, FailingSocketReportsLine64) {
  const tool_result r =
      run_tool(TOOL_PHY_ID, {}, {{"FAKE_MII", "1"}, {"FAKE_FAIL_SOCKET", std::to_string(EMFILE)}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, failure_line(EMFILE, 64));
  // There is no descriptor to close after a failed socket call, so its entry must be the only one.
  EXPECT_EQ(r.log, std::vector<std::string>{"socket 1 2 0 -> -1 " + std::to_string(EMFILE)});
}

// On a machine whose "eth0" does not answer MII requests the tool reports the
// system's own error for the PHY address request.
TEST(PhyId, RealSystemWithoutMiiReportsLine68) {
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "eth0", sizeof ifr.ifr_name - 1);
  // The same kind of socket as the tool's, "socket 1 2 0" in the log, so that both requests take
  // the same path through the kernel.
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  const int rc = ioctl(fd, SIOCGMIIPHY, &ifr);
  // errno has to be saved before close, which may overwrite it.
  const int err = errno;
  close(fd);
  if (rc == 0) GTEST_SKIP() << "eth0 answers MII requests here";

  const tool_result r = run_tool(TOOL_PHY_ID, {}, {}, /*preload=*/false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, failure_line(err, 68));
}

} // namespace
