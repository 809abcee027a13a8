// PHY identifier tool: reads the two identifier registers of the Ethernet PHY
// behind "eth0" over the MII management interface and prints the identifier
// without its revision bits.
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char kInterface[] = "eth0";

static_assert(SIOCGMIIPHY == 0x8947, "SIOCGMIIPHY");
static_assert(SIOCGMIIREG == 0x8948, "SIOCGMIIREG");
static_assert(SIOCSMIIREG == 0x8949, "SIOCSMIIREG");
static_assert(sizeof(struct mii_ioctl_data) == 8, "MII record size");

// Prints the failure line of one step; errno still holds the step's error.
void report(int line) { printf("%m! \"%s\" : line: %d\n", "main", line); }

} // namespace

int main() {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, kInterface, sizeof ifr.ifr_name - 1);
  // The MII record lives in place in the request's data area.
  struct mii_ioctl_data *mii = reinterpret_cast<struct mii_ioctl_data *>(&ifr.ifr_ifru);

  const int sockfd = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (sockfd < 0) {
    report(64);
    return 0;
  }

  do {
    if (ioctl(sockfd, SIOCGMIIPHY, &ifr) < 0) {
      report(68);
      break;
    }
    mii->reg_num = 31;
    mii->val_in = 0;
    if (ioctl(sockfd, SIOCSMIIREG, &ifr) < 0) {
      report(77);
      break;
    }
    mii->reg_num = 2;
    if (ioctl(sockfd, SIOCGMIIREG, &ifr) < 0) {
      report(86);
      break;
    }
    const uint32_t high = mii->val_out;
    mii->reg_num = 3;
    if (ioctl(sockfd, SIOCGMIIREG, &ifr) < 0) {
      report(94);
      break;
    }
    const uint32_t low = mii->val_out;
    printf("phy_id: 0x%08x\n", ((high << 16) | low) & ~0xFu);
  } while (0);

  close(sockfd);
  return 0;
}
