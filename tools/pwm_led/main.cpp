// Illuminator tool: sets the brightness of a PWM-driven illuminator once, or
// makes it flicker (on for one interval, off for the next) until killed.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <errno.h>
#include <unistd.h>

namespace {

const char kDevice[] = "/dev/pwm";
const unsigned long kSetRequest = 1;
const uint32_t kPeriod = 500;

// Setting record of the PWM driver, 16 bytes, zero-filled before each use.
struct pwm_setting {
  uint8_t channel;   // low 8 bits of the channel number
  uint8_t pad0[3];
  uint32_t duty;     // active time, in units of the period
  uint32_t period;
  uint8_t enable;    // 1 output on, 0 off
  uint8_t pad1[3];
};
static_assert(sizeof(pwm_setting) == 16, "PWM setting record size");
static_assert(offsetof(pwm_setting, duty) == 4, "duty offset");
static_assert(offsetof(pwm_setting, period) == 8, "period offset");
static_assert(offsetof(pwm_setting, enable) == 12, "enable offset");

int m_pwmHandler = -1;
int m_pwm_num = 1;
int m_nLedLastPower = 100;
int m_nLedFlickerFlag = 0;
int m_nLedFlickerInterval = 200;

// Luminance 1 ... 99 maps linearly onto duty 153 ... 398 of 500; 0 and 100
// are fully off and fully on.
int setIrPower(int ir_power) {
  if (m_pwmHandler < 0) m_pwmHandler = open(kDevice, O_RDWR);
  if (m_pwmHandler < 0) {
    puts("open pwm dev failed!");
    fflush(stdout);
    return -1;
  }
  pwm_setting rec;
  memset(&rec, 0, sizeof rec);
  rec.channel = static_cast<uint8_t>(static_cast<unsigned>(m_pwm_num) & 0xFFu);
  rec.period = kPeriod;
  if (ir_power == 0) {
    rec.duty = 0;
    rec.enable = 0;
  } else if (ir_power == 100) {
    rec.duty = kPeriod;
    rec.enable = 1;
  } else {
    rec.duty = (250u * static_cast<uint32_t>(ir_power) + 50u) / 100u + 150u;
    rec.enable = 1;
  }
  (void)ioctl(m_pwmHandler, kSetRequest, &rec);
  return 0;
}

void sleep_ms(int ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

} // namespace

int main(int argc, char **argv) {
  printf("Usage: %s pwm_chn luminance(0~100) [Flicker] [FlickerInterval(ms)]\n", argv[0]);
  printf("example: %s 1 100\n", argv[0]);
  printf("example: %s 1 100 1 200\n", argv[0]);
  if (argc < 3) return -1;

  m_pwm_num = atoi(argv[1]);
  m_nLedLastPower = atoi(argv[2]);
  if (argc > 4) {
    m_nLedFlickerFlag = atoi(argv[3]);
    m_nLedFlickerInterval = atoi(argv[4]);
  }
  printf("m_pwm_num: %d\n", m_pwm_num);
  printf("luminance: %d\n", m_nLedLastPower);
  printf("m_nLedFlickerFlag: %d\n", m_nLedFlickerFlag);
  printf("m_nLedFlickerInterval: %d\n", m_nLedFlickerInterval);

  // Refuse settings the driver cannot be given sensibly, before opening it.
  if (m_nLedLastPower < 0 || m_nLedLastPower > 100) {
    printf("luminance %d is out of the range 0~100\n", m_nLedLastPower);
    return -1;
  }
  if (m_nLedFlickerFlag != 0 && m_nLedFlickerInterval < 0) {
    printf("FlickerInterval %d must not be negative\n", m_nLedFlickerInterval);
    return -1;
  }

  if (m_nLedFlickerFlag == 0) {
    setIrPower(m_nLedLastPower);
    if (m_pwmHandler >= 0) {
      close(m_pwmHandler);
      m_pwmHandler = -1;
    }
    return 0;
  }

  fflush(stdout);
  for (;;) {
    setIrPower(m_nLedLastPower);
    sleep_ms(m_nLedFlickerInterval);
    setIrPower(0);
    sleep_ms(m_nLedFlickerInterval);
  }
}
