/* Fake device drivers for the tool tests, loaded with LD_PRELOAD.
 *
 * Intercepts open/close of "/dev/ch455" and "/dev/pwm", ioctl on those handles,
 * socket() and the MII requests on the sockets it hands out, and the sleeps.
 * Every intercepted call is appended as one line to the file named by
 * FAKE_LOG:
 *   open <path> <rdonly|wronly|rdwr> -> <ok|-1 errno>
 *   socket <domain> <type> <protocol> -> <ok|-1 errno>
 *   ioctl <ch455|pwm|mii> 0x<request> <argument bytes in hex> -> <0|-1 errno>
 *   close <ch455|pwm|mii>
 *   sleep <microseconds>
 *   exit <status>
 * The argument bytes are those the program passed in (4 for the display
 * command word, 16 for the PWM record, the interface name and the MII record,
 * 24, for the MII requests).
 *
 * Configuration:
 *   FAKE_FAIL_OPEN=<errno>    opening a fake device fails with that error
 *   FAKE_FAIL_SOCKET=<errno>  socket() fails (with FAKE_MII set)
 *   FAKE_FAIL_CALLS=<n,...>   the n-th ioctl on fake handles (from 1) fails
 *   FAKE_FAIL_ERRNO=<errno>   error of a failing ioctl (default EIO)
 *   FAKE_MII=1                socket() hands out a fake MII-capable socket
 *   FAKE_MII_PHY=<addr>       PHY address answered by SIOCGMIIPHY (default 1)
 *   FAKE_MII_REGS=<r=v,...>   PHY register contents (default 0)
 *   FAKE_SLEEP_LIMIT=<n>      the n-th sleep ends the process
 *   FAKE_SLEEP_EXIT=<status>  its exit status (default 77)
 *   FAKE_SLEEP_HARD=1         end it with _exit(), dropping buffered output
 * Sleeps return at once, so pauses cost the tests nothing.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

enum fake_kind { K_NONE = 0, K_CH455, K_PWM, K_MII };
static const char *const kind_name[] = {"none", "ch455", "pwm", "mii"};

#define MAX_FDS 1024
static unsigned char g_kind[MAX_FDS];
static unsigned g_requests;
static unsigned g_sleeps;
static uint16_t g_mii_regs[32];
static int g_regs_loaded;

typedef int (*open_fn)(const char *, int, ...);
typedef int (*close_fn)(int);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*socket_fn)(int, int, int);

static void *next_symbol(const char *name) { return dlsym(RTLD_NEXT, name); }

static int real_open(const char *path, int flags, mode_t mode) {
  static open_fn fn;
  if (!fn) fn = (open_fn)next_symbol("open");
  return fn(path, flags, mode);
}

static int real_close(int fd) {
  static close_fn fn;
  if (!fn) fn = (close_fn)next_symbol("close");
  return fn(fd);
}

static long env_long(const char *name, long fallback) {
  const char *s = getenv(name);
  if (!s || !*s) return fallback;
  return strtol(s, NULL, 0);
}

static void log_line(const char *fmt, ...) {
  const char *path = getenv("FAKE_LOG");
  if (!path || !*path) return;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > (int)sizeof buf - 2) n = (int)sizeof buf - 2;
  buf[n++] = '\n';
  int saved = errno;
  int fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ssize_t w = write(fd, buf, (size_t)n);
    (void)w;
    real_close(fd);
  }
  errno = saved;
}

static int listed(const char *name, unsigned n) {
  const char *s = getenv(name);
  while (s && *s) {
    char *end;
    unsigned long v = strtoul(s, &end, 0);
    if (end == s) break;
    if (v == n) return 1;
    s = (*end == ',') ? end + 1 : end;
  }
  return 0;
}

static enum fake_kind device_kind(const char *path) {
  if (path && strcmp(path, "/dev/ch455") == 0) return K_CH455;
  if (path && strcmp(path, "/dev/pwm") == 0) return K_PWM;
  return K_NONE;
}

static enum fake_kind fd_kind(int fd) {
  return (fd >= 0 && fd < MAX_FDS) ? (enum fake_kind)g_kind[fd] : K_NONE;
}

/* A fake handle is a real descriptor (of /dev/null), so numbers never clash. */
static int fake_handle(enum fake_kind kind) {
  int fd = real_open("/dev/null", O_RDWR, 0);
  if (fd >= 0 && fd < MAX_FDS) g_kind[fd] = (unsigned char)kind;
  return fd;
}

static int open_common(const char *path, int flags, mode_t mode) {
  enum fake_kind kind = device_kind(path);
  if (kind == K_NONE) return real_open(path, flags, mode);
  int acc = flags & O_ACCMODE;
  const char *acc_name = acc == O_RDWR ? "rdwr" : acc == O_WRONLY ? "wronly" : "rdonly";
  long fail = env_long("FAKE_FAIL_OPEN", 0);
  if (fail) {
    log_line("open %s %s -> -1 %ld", path, acc_name, fail);
    errno = (int)fail;
    return -1;
  }
  int fd = fake_handle(kind);
  log_line("open %s %s -> ok", path, acc_name);
  return fd;
}

EXPORT int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = (mode_t)va_arg(ap, unsigned);
    va_end(ap);
  }
  return open_common(path, flags, mode);
}

EXPORT int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = (mode_t)va_arg(ap, unsigned);
    va_end(ap);
  }
  return open_common(path, flags, mode);
}

EXPORT int close(int fd) {
  enum fake_kind kind = fd_kind(fd);
  if (kind != K_NONE) {
    log_line("close %s", kind_name[kind]);
    g_kind[fd] = K_NONE;
  }
  return real_close(fd);
}

EXPORT int socket(int domain, int type, int protocol) {
  if (!env_long("FAKE_MII", 0)) {
    static socket_fn fn;
    if (!fn) fn = (socket_fn)next_symbol("socket");
    return fn(domain, type, protocol);
  }
  long fail = env_long("FAKE_FAIL_SOCKET", 0);
  if (fail) {
    log_line("socket %d %d %d -> -1 %ld", domain, type, protocol, fail);
    errno = (int)fail;
    return -1;
  }
  int fd = fake_handle(K_MII);
  log_line("socket %d %d %d -> ok", domain, type, protocol);
  return fd;
}

static void load_mii_regs(void) {
  if (g_regs_loaded) return;
  g_regs_loaded = 1;
  const char *s = getenv("FAKE_MII_REGS");
  while (s && *s) {
    char *end;
    unsigned long reg = strtoul(s, &end, 0);
    if (end == s || *end != '=') break;
    s = end + 1;
    unsigned long val = strtoul(s, &end, 0);
    if (end == s) break;
    g_mii_regs[reg & 31] = (uint16_t)val;
    s = (*end == ',') ? end + 1 : end;
  }
}

/* Answers one MII request on the record at offset 16 of the interface request. */
static int answer_mii(unsigned long request, uint8_t *ifr) {
  uint16_t mii[4]; /* PHY address, register, value to write, value read */
  memcpy(mii, ifr + 16, sizeof mii);
  load_mii_regs();
  switch (request) {
  case 0x8947: /* SIOCGMIIPHY */
    mii[0] = (uint16_t)env_long("FAKE_MII_PHY", 1);
    break;
  case 0x8948: /* SIOCGMIIREG */
    mii[3] = g_mii_regs[mii[1] & 31];
    break;
  case 0x8949: /* SIOCSMIIREG */
    g_mii_regs[mii[1] & 31] = mii[2];
    break;
  default:
    errno = ENOTTY;
    return -1;
  }
  memcpy(ifr + 16, mii, sizeof mii);
  return 0;
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);

  enum fake_kind kind = fd_kind(fd);
  if (kind == K_NONE) {
    static ioctl_fn fn;
    if (!fn) fn = (ioctl_fn)next_symbol("ioctl");
    return fn(fd, request, arg);
  }

  size_t len = kind == K_CH455 ? 4 : kind == K_PWM ? 16 : 24;
  char hex[2 * 24 + 1];
  const uint8_t *bytes = (const uint8_t *)arg;
  for (size_t i = 0; i < len; ++i) snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  hex[2 * len] = '\0';

  unsigned n = ++g_requests;
  if (listed("FAKE_FAIL_CALLS", n)) {
    long err = env_long("FAKE_FAIL_ERRNO", EIO);
    log_line("ioctl %s 0x%lx %s -> -1 %ld", kind_name[kind], request, hex, err);
    errno = (int)err;
    return -1;
  }
  if (kind == K_MII && answer_mii(request, (uint8_t *)arg) != 0) {
    log_line("ioctl %s 0x%lx %s -> -1 %d", kind_name[kind], request, hex, errno);
    return -1;
  }
  log_line("ioctl %s 0x%lx %s -> 0", kind_name[kind], request, hex);
  return 0;
}

static void count_sleep(unsigned long long us) {
  log_line("sleep %llu", us);
  long limit = env_long("FAKE_SLEEP_LIMIT", 0);
  if (limit > 0 && ++g_sleeps >= (unsigned long)limit) {
    int status = (int)env_long("FAKE_SLEEP_EXIT", 77);
    log_line("exit %d", status);
    if (env_long("FAKE_SLEEP_HARD", 0)) _exit(status);
    exit(status); /* flushes the program's buffered output */
  }
}

EXPORT int usleep(useconds_t us) {
  count_sleep((unsigned long long)us);
  return 0;
}

EXPORT int nanosleep(const struct timespec *req, struct timespec *rem) {
  if (!req || req->tv_nsec < 0 || req->tv_nsec >= 1000000000L || req->tv_sec < 0) {
    errno = EINVAL;
    return -1;
  }
  count_sleep((unsigned long long)req->tv_sec * 1000000ULL + (unsigned long long)req->tv_nsec / 1000ULL);
  if (rem) {
    rem->tv_sec = 0;
    rem->tv_nsec = 0;
  }
  return 0;
}
