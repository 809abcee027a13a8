/* Control of the tiny1_b thermal core: frame fetch with the health of the
 * USB link, the status poll, reset by power cycle, the start-up
 * configuration and the core's vendor control commands. */
#include "tiny1_b_ctrl.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "thermal_host_services.h"
#include "tiny1_b_cfg.h"
#include "tiny1_b_util.h"

/* Frame fetches drive a small state machine that the status poll acts on. Each fetch counts good
   frames down or failures up, and from those counts sets the ready flag and leaves at most one
   pending status. The poll takes that status, sends the start-up configuration when it sees the
   link become ready, and runs the slow reset itself, so a fetch never waits for a power cycle. The
   shutter, defect-pixel, version and serial entries test the ready flag first and return 0 without
   sending anything while it is clear. The host reaches all of this through the function table at
   the end, so it has to keep both fetching and polling. */
#define TINY1_B_MODULE "tiny1_b_ctrl"

/* ---- Link state ----------------------------------------------------------------
 * Shared by every pipe and every thread of the host. The library takes no
 * lock; each access is a relaxed atomic operation, so concurrent fetches and
 * polls never race on a variable. */

#define LINK_READY_FRAMES 500 /* good frames before control commands are sent */
#define LINK_RESET_FAILS 10   /* consecutive failures that request a reset */
#define LINK_ABNORMAL_FAILS 300

/* Values of uvc_pending, also returned as they are by the status poll; 0 means nothing to report. */
#define STATUS_RESET_NEEDED (-9)
#define STATUS_LINK_ABNORMAL (-8)

static int32_t uvc_ready = 0;
static int32_t uvc_prev_ready = 0;
/* Holds one status only: a later store replaces one that no poll has taken yet. */
static int32_t uvc_pending = 0;
static int32_t uvc_fail_count = 0;
/* Reaches 0 on the 500th good frame, which makes the link ready, and rests at -1 from the 501st
   on. */
static int32_t uvc_countdown = LINK_READY_FRAMES;

/* Relaxed order protects each variable alone. Another thread may see stores to two different
   variables in either order, so no code may infer one from the other. */
static int32_t link_load(const int32_t *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }
static void link_store(int32_t *v, int32_t x) { __atomic_store_n(v, x, __ATOMIC_RELAXED); }
static int32_t link_exchange(int32_t *v, int32_t x) { return __atomic_exchange_n(v, x, __ATOMIC_RELAXED); }

/* Counts one good frame down while the countdown is not below 0. */
static void link_count_down(void) {
  int32_t c = link_load(&uvc_countdown);
  /* A failed exchange reloads c with the current value, so the limit is tested again before the
     retry. The weak form may also fail for no reason, which the loop absorbs. */
  while (c >= 0 && !__atomic_compare_exchange_n(&uvc_countdown, &c, c - 1, 1, __ATOMIC_RELAXED,
                                                 __ATOMIC_RELAXED)) {
  }
}

/* ---- Helpers --------------------------------------------------------------------- */

void tiny1_b_err_head(const char *module, const char *func, int line) {
  printf("\n[ia err]: file:%s  f:%s l:%d ", module, func, line);
}

static void info_head(const char *func, int line) { printf("[ia info]: f:%s l:%d ", func, line); }

void tiny1_b_pause(unsigned int seconds) { sleep(seconds); }

/* ---- Vendor control commands ----------------------------------------------------- */

#define REQ_OUT 0x41 /* vendor request, host to interface */
/* Same as REQ_OUT with the direction bit 0x80 set: 0x41 | 0x80 = 0xC1. */
#define REQ_IN 0xC1  /* vendor request, interface to host */
#define REQ_SET 0x20
#define REQ_GET 0x19
#define CMD_TIMEOUT_MS 1000

/* A command without a payload passes NULL and length 0. Callers take a result of 0 as success. */
static int vendor_out(uint16_t value, uint16_t index, uint8_t *data, uint16_t length) {
  return uvc_control_cmd(REQ_OUT, REQ_SET, value, index, data, length, CMD_TIMEOUT_MS);
}

static int vendor_in(uint16_t value, uint16_t index, uint8_t *data, uint16_t length) {
  return uvc_control_cmd(REQ_IN, REQ_GET, value, index, data, length, CMD_TIMEOUT_MS);
}

/* ---- Entries -------------------------------------------------------------------------- */

static int thermal_shutter_adjust_set(int pipe, uint8_t value) {
  (void)pipe;
  if (link_load(&uvc_ready)) {
    int ret = vendor_out(0, 0x0345, NULL, 0);
    if (ret != 0) {
      tiny1_b_err_head(TINY1_B_MODULE, "thermal_shutter_adjust_set", 215);
      printf(" thermal_shutter_adjust_set failed %d \n", value);
    }
    tiny1_b_pause(2);
  }
  return 0;
}

/* Runs on the polling thread and holds it for about 3 seconds: 1 here and 2 in the shutter
   command, which is sent only if the link is still ready. */
static int thermal_start_config(int pipe) {
  uint8_t setting1 = 0;
  uint8_t setting2 = 80;
  int ret;
  vendor_out(0x0100, 0x03C4, &setting1, 1);
  ret = vendor_out(0x0400, 0x0AC4, &setting2, 1);
  tiny1_b_pause(1);
  thermal_shutter_adjust_set(pipe, 0);
  return ret;
}

/* Shuts down in the order stream, camera, release. A failed step is only logged, because the power
   cycle has to follow in any case. Blocks for about 20 seconds (5 + 15) plus the reopening, whose
   result is returned. The link counters are left alone; it is the status poll that rewinds the
   countdown. */
static int thermal_reset(int pipe) {
  int ret = uvc_camera_stream_close();
  if (ret < 0) {
    tiny1_b_err_head(TINY1_B_MODULE, "thermal_reset", 266);
    printf(" uvc_camera_stream_close:%d\n", ret);
  }
  ret = uvc_camera_close();
  if (ret < 0) {
    tiny1_b_err_head(TINY1_B_MODULE, "thermal_reset", 271);
    printf(" uvc_camera_close:%d\n", ret);
  }
  ret = uvc_camera_release();
  if (ret < 0) {
    tiny1_b_err_head(TINY1_B_MODULE, "thermal_reset", 276);
    printf(" uvc_camera_release:%d\n", ret);
  }
  /* Power cycle through the core's power-control line. */
  platform_gpio_set(11, 4, 1);
  tiny1_b_pause(5);
  platform_gpio_set(11, 4, 0);
  tiny1_b_pause(15);
  return gst_sensor.pfnInit(pipe);
}

static int thermal_status_get(int pipe) {
  int32_t ready = link_load(&uvc_ready);
  /* Swapping in the new value in one step means that of two polls running together only one can
     see the change from 0 to 1 and send the configuration. */
  int32_t prev = link_exchange(&uvc_prev_ready, ready);
  int32_t status;
  if (prev == 0 && ready == 1) thermal_start_config(pipe);
  /* Taking the status clears it, so each stored status reaches one poll only, whichever pipe that
     poll names. */
  status = link_exchange(&uvc_pending, 0);
  if (status == STATUS_RESET_NEEDED) {
    thermal_reset(pipe);
    /* The reopened core must deliver another 500 good frames before the countdown marks the link
       ready again. */
    link_store(&uvc_countdown, LINK_READY_FRAMES);
  }
  /* STATUS_RESET_NEEDED is returned after the reset has already been run; STATUS_LINK_ABNORMAL is
     passed on with no action here. */
  return status;
}

/* Returns 0 for a good frame and -1 for a failed one. In an unbroken run of failures, numbers 1 to
   9 are only logged, number 10 requests a reset, and from number 300 on each one reports an
   abnormal link. One good frame starts the run again from 0. */
static int thermal_uvc_frm_get(int pipe, void *frame) {
  int32_t fails;
  int ret;
  (void)pipe;
  if (uvc_frame_get(frame) == 0) {
    link_store(&uvc_fail_count, 0);
    fails = 0;
    link_count_down();
    ret = 0;
  } else {
    /* Yields the count after the addition, so fetches failing at the same moment get different
       numbers and the exact match with 10 below is not skipped. */
    fails = __atomic_add_fetch(&uvc_fail_count, 1, __ATOMIC_RELAXED);
    tiny1_b_err_head(TINY1_B_MODULE, "thermal_uvc_frm_get", 321);
    printf(" uvc_frame_get overtime !!!!!!\n");
    ret = -1;
  }
  if (link_load(&uvc_countdown) < 1) link_store(&uvc_ready, 1);
  if (fails >= LINK_ABNORMAL_FAILS) {
    link_store(&uvc_pending, STATUS_LINK_ABNORMAL);
    tiny1_b_err_head(TINY1_B_MODULE, "thermal_uvc_frm_get", 337);
    printf(" uvc abnormal!!!!!!\n");
    return -1;
  }
  if (fails == LINK_RESET_FAILS) {
    /* Has to follow the countdown test above, which would otherwise set the flag back to 1 within
       the same call. */
    link_store(&uvc_ready, 0);
    link_store(&uvc_pending, STATUS_RESET_NEEDED);
    tiny1_b_err_head(TINY1_B_MODULE, "thermal_uvc_frm_get", 344);
    printf(" uvc_frame_reset !!!!!!\n");
    return -1;
  }
  return ret;
}

TINY1_B_EXPORT int thermal_defect_pixel_process(int pipe, const defect_pixel_req *req) {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t y[2];
  uint8_t x[2];
  int ret;
  if (!link_load(&uvc_ready)) return 0;
  sensor_resolution_get(pipe, &width, &height);
  /* Coordinates count from 0, so x equal to the width is already outside. If the resolution stays
     0 by 0, every request is refused. The check covers all modes, even those that send no
     coordinates. */
  if (req->x >= width || req->y >= height) {
    tiny1_b_err_head(TINY1_B_MODULE, "thermal_defect_pixel_process", 366);
    printf(" set coordinate %d, %d higher than %d*%d \n", req->x, req->y, (int)width, (int)height);
    return -1;
  }
  switch (req->mode) {
    case DEFECT_PIXEL_MARK:
      /* Coordinates travel low byte first: 300 = 0x012C is sent as 0x2C, 0x01. */
      y[0] = (uint8_t)(req->y & 0xFF);
      y[1] = (uint8_t)(req->y >> 8);
      x[0] = (uint8_t)(req->x & 0xFF);
      x[1] = (uint8_t)(req->x >> 8);
      ret = vendor_out(0x0200, 0x04C5, y, 2);
      ret |= vendor_out(0x0201, 0x04C5, x, 2);
      ret |= vendor_out(0, 0x0446, NULL, 0);
      /* The final command goes out only if both coordinates and the mark command succeeded.
         Results are ORed together, so a nonzero value means failure but need not be a single error
         code. */
      if (ret == 0) ret |= vendor_out(0, 0x0442, NULL, 0);
      return ret;
    case DEFECT_PIXEL_FINAL:
      return vendor_out(0, 0x0442, NULL, 0);
    default:
      return 0;
  }
}

#define MCU_VERSION_READ 20
#define MCU_VERSION_LEN 7
#define MCU_SERIAL_PART 4
#define MCU_SERIAL_LEN 16

static int thermal_mcu_version_get(int pipe, uint8_t *version) {
  uint8_t area[MCU_VERSION_READ];
  int ret;
  (void)pipe;
  if (!link_load(&uvc_ready)) return 0;
  /* Zero-filled so that a read that delivers nothing still copies defined bytes to the caller. */
  memset(area, 0, sizeof(area));
  ret = vendor_in(0x0400, 0x0B81, area, MCU_VERSION_READ);
  memcpy(version, area, MCU_VERSION_LEN);
  /* The version is 7 bytes without a terminator: print no more than that. */
  info_head("thermal_mcu_version_get", 419);
  printf(" mcu version %.*s \n", MCU_VERSION_LEN, (const char *)version);
  return ret;
}

/* The caller provides 16 bytes, which stay untouched while the link is not ready. */
static int thermal_mcu_serial_get(int pipe, uint8_t *serial) {
  uint8_t area[MCU_SERIAL_LEN];
  int ret = 0;
  uint16_t i;
  (void)pipe;
  if (!link_load(&uvc_ready)) return 0;
  memset(area, 0, sizeof(area));
  for (i = 0; i < MCU_SERIAL_LEN / MCU_SERIAL_PART; i++) {
    /* Part i lands at byte 4 * i: i = 2 uses value 0x0402 and fills bytes 8 to 11. All four parts
       are requested even after one fails. */
    ret |= vendor_in((uint16_t)(0x0400 + i), 0x0B82, area + i * MCU_SERIAL_PART, MCU_SERIAL_PART);
  }
  memcpy(serial, area, MCU_SERIAL_LEN);
  /* 16 bytes without a terminator. */
  info_head("thermal_mcu_serial_get", 437);
  printf(" mcu serial %.*s \n", MCU_SERIAL_LEN, (const char *)serial);
  return ret;
}

static int thermal_brightness_set(int pipe, uint8_t value) {
  ir_isp_set_brightness(pipe, value);
  return 0;
}

static int thermal_contrast_set(int pipe, uint8_t value) {
  ir_isp_set_contrast(pipe, value);
  return 0;
}

static int thermal_sharpness_set(int pipe, uint8_t value) { return ir_isp_set_sharpness(pipe, value); }

static int thermal_2d_nr_set(int pipe, uint8_t value) { return ir_isp_set_2d_nr(pipe, value); }

/* Asks the platform rather than the core, so it works without the link being ready. */
static int thermal_temperature_get(int pipe, float *celsius) {
  (void)pipe;
  return platform_tmp116_get(celsius, 0x49);
}

static int thermal_noop(int pipe, int arg) {
  (void)pipe;
  (void)arg;
  return 0;
}

#define N thermal_noop
/* Filled by position: entries must stay in the order of the struct's fields, or the host calls the
   wrong function. Unused callable slots hold a no-op that returns 0, while the reserved pointers
   are NULL and must not be called. */
TINY1_B_EXPORT tiny1_b_ctrl_table gst_tiny1_b_ctrl = {
    thermal_reset,
    thermal_status_get,
    N,
    thermal_brightness_set,
    N, N,
    thermal_contrast_set,
    N, N,
    thermal_sharpness_set,
    N, N,
    thermal_2d_nr_set,
    {N, N, N, N, N, N, N, N, N},
    thermal_shutter_adjust_set,
    thermal_temperature_get,
    N, N,
    thermal_defect_pixel_process,
    thermal_mcu_serial_get,
    thermal_mcu_version_get,
    N, N,
    NULL,
    N,
    {NULL, NULL, NULL},
    thermal_uvc_frm_get,
    NULL,
};
#undef N
