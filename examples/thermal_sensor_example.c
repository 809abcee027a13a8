/* How the camera's ISP framework drives the thermal sensor plug-in, in C.
 *
 *   thermal_sensor_example [LIBRARY]
 *
 * The plug-in takes the ISP registration calls and the host services from
 * the process that loads it, so this program defines them (each prints what
 * it receives; the frame fetch delivers a small synthetic frame; pauses
 * return at once) and is linked with its symbols exported. It loads LIBRARY
 * (default "libthermal_sensor.so") with dlopen, finds the objects by name,
 * then: registers the sensor for pipe 0, reads the default ISP parameters,
 * opens the core and starts its stream, fetches a few frames, polls the
 * status, stops and unregisters. One line per step; exit status 0 when every
 * step succeeded. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "hi_mpi_isp.h"
#include "thermal_host_services.h"
#include "tiny1_b_cfg.h"
#include "tiny1_b_ctrl.h"

#define PIPE 0
#define FRAMES 4

/* The synthetic frame: a small YUY2 picture. */
#define FRAME_W 32
#define FRAME_H 24
#define FRAME_BYTES (FRAME_W * FRAME_H * 2)

/* ---- The host: ISP registration ------------------------------------------ */

static ISP_SENSOR_EXP_FUNC_S isp_callbacks; /* copied, as the ISP does */
static SENSOR_ID isp_sensor;
static int isp_registered;

HI_S32 HI_MPI_ISP_SensorRegCallBack(VI_PIPE ViPipe, ISP_SNS_ATTR_INFO_S *pstSnsAttrInfo,
                                    ISP_SENSOR_EXP_FUNC_S *pstRegister) {
  if (pstSnsAttrInfo == NULL || pstRegister == NULL) return HI_ERR_ISP_NULL_PTR;
  printf("isp: register sensor %u on pipe %d\n", (unsigned)pstSnsAttrInfo->eSensorId, (int)ViPipe);
  isp_callbacks = *pstRegister;
  isp_sensor = pstSnsAttrInfo->eSensorId;
  isp_registered = 1;
  return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_SensorUnRegCallBack(VI_PIPE ViPipe, SENSOR_ID SensorId) {
  printf("isp: unregister sensor %u on pipe %d\n", (unsigned)SensorId, (int)ViPipe);
  if (!isp_registered || SensorId != isp_sensor) return HI_FAILURE;
  memset(&isp_callbacks, 0, sizeof isp_callbacks);
  isp_registered = 0;
  return HI_SUCCESS;
}

/* ---- The host: UVC camera access ------------------------------------------- */

static const uvc_device core_device = {{'T', 'I', 'N', 'Y', '1', 'B', '0', '0', '0', '0', '0', '1'}};
static int uvc_opened, uvc_streaming;
static unsigned frames_delivered;

int uvc_camera_init(uvc_init_param *param) {
  (void)param;
  printf("host: uvc_camera_init\n");
  return 0;
}

int uvc_camera_list(uvc_device_list *list) {
  memset(list, 0, sizeof *list);
  list->astDevice[0] = core_device;
  printf("host: uvc_camera_list -> %.12s\n", (const char *)core_device.au8Id);
  return 0;
}

int uvc_camera_open(uvc_device dev) {
  printf("host: uvc_camera_open(%.12s)\n", (const char *)dev.au8Id);
  if (memcmp(dev.au8Id, core_device.au8Id, sizeof dev.au8Id) != 0) return -1;
  uvc_opened = 1;
  return 0;
}

int uvc_camera_stream_start(uvc_device dev, const char *format, int width, int height,
                            int frame_bytes, int fps, int period_ms, int flags) {
  printf("host: uvc_camera_stream_start(%.12s, %s, %dx%d, %d bytes, %d fps, %d ms, flags %d)\n",
         (const char *)dev.au8Id, format, width, height, frame_bytes, fps, period_ms, flags);
  if (!uvc_opened) return -1;
  uvc_streaming = 1;
  return 0;
}

int uvc_camera_stream_close(void) {
  printf("host: uvc_camera_stream_close\n");
  uvc_streaming = 0;
  return 0;
}

int uvc_camera_close(void) {
  printf("host: uvc_camera_close\n");
  uvc_opened = 0;
  return 0;
}

int uvc_camera_release(void) {
  printf("host: uvc_camera_release\n");
  return 0;
}

/* Delivers a synthetic picture: a horizontal ramp of luma that moves by one
 * step per frame, neutral chroma. */
int uvc_frame_get(void *frame) {
  unsigned char *p = (unsigned char *)frame;
  int x, y;
  if (!uvc_streaming || p == NULL) return -1;
  for (y = 0; y < FRAME_H; y++) {
    for (x = 0; x < FRAME_W; x++) {
      p[(y * FRAME_W + x) * 2] = (unsigned char)(16 + ((x + (int)frames_delivered) % FRAME_W) * 7);
      p[(y * FRAME_W + x) * 2 + 1] = 128;
    }
  }
  frames_delivered++;
  return 0;
}

int uvc_control_cmd(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                    uint8_t *data, uint16_t length, uint32_t timeout_ms) {
  printf("host: uvc_control_cmd(type 0x%02X, request 0x%02X, value 0x%04X, index 0x%04X, %u bytes, %u ms)\n",
         request_type, request, value, index, (unsigned)length, (unsigned)timeout_ms);
  if ((request_type & 0x80) && data != NULL) memset(data, 0, length);
  return 0;
}

/* ---- The host: image tuning and board services ------------------------------- */

int ir_isp_set_brightness(int pipe, uint8_t value) {
  printf("host: ir_isp_set_brightness(%d, %u)\n", pipe, (unsigned)value);
  return 0;
}

int ir_isp_set_contrast(int pipe, uint8_t value) {
  printf("host: ir_isp_set_contrast(%d, %u)\n", pipe, (unsigned)value);
  return 0;
}

int ir_isp_set_sharpness(int pipe, uint8_t value) {
  printf("host: ir_isp_set_sharpness(%d, %u)\n", pipe, (unsigned)value);
  return 0;
}

int ir_isp_set_2d_nr(int pipe, uint8_t value) {
  printf("host: ir_isp_set_2d_nr(%d, %u)\n", pipe, (unsigned)value);
  return 0;
}

int platform_gpio_set(int group, int pin, int level) {
  printf("host: platform_gpio_set(%d, %d, %d)\n", group, pin, level);
  return 0;
}

int platform_tmp116_get(float *celsius, int i2c_addr) {
  printf("host: platform_tmp116_get(0x%02X)\n", (unsigned)i2c_addr);
  *celsius = 36.5f;
  return 0;
}

int sensor_resolution_get(int pipe, uint32_t *width, uint32_t *height) {
  printf("host: sensor_resolution_get(%d)\n", pipe);
  *width = 256;
  *height = 192;
  return 0;
}

/* The library pauses through the C library's sleep; here a pause is printed
 * and returns at once. */
unsigned int sleep(unsigned int seconds);
unsigned int sleep(unsigned int seconds) {
  printf("host: sleep(%u) returns at once\n", seconds);
  return 0;
}

/* ---- The framework ------------------------------------------------------------- */

static void *find(void *lib, const char *name) {
  void *p = dlsym(lib, name);
  if (p == NULL) fprintf(stderr, "missing %s\n", name);
  return p;
}

static int check(const char *what, int ret) {
  if (ret != 0) fprintf(stderr, "%s failed: %d\n", what, ret);
  return ret;
}

/* Mean luma of a YUY2 frame. */
static unsigned mean_luma(const unsigned char *frame) {
  unsigned long sum = 0;
  int i;
  for (i = 0; i < FRAME_W * FRAME_H; i++) sum += frame[i * 2];
  return (unsigned)(sum / (FRAME_W * FRAME_H));
}

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "libthermal_sensor.so";
  static ISP_CMOS_DEFAULT_S def;
  static ISP_SNS_REGS_INFO_S regs;
  static unsigned char frame[FRAME_BYTES];
  char platform[32], sensor_name[32], version[32], build[64];
  tiny1_b_sensor *sensor;
  tiny1_b_isp_obj *isp;
  tiny1_b_ipipe *ipipe;
  tiny1_b_ctrl_table *ctrl;
  const uint16_t *gamma;
  void *lib;
  int i, ret, status = 1;

  lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
    return 1;
  }
  printf("loaded %s\n", path);

  /* The framework knows the plug-in by the names of its objects. */
  sensor = (tiny1_b_sensor *)find(lib, "gst_sensor");
  isp = (tiny1_b_isp_obj *)find(lib, "stSnsTiny1_bObj");
  ipipe = (tiny1_b_ipipe *)find(lib, "gst_tiny1_b_ipipe");
  ctrl = (tiny1_b_ctrl_table *)find(lib, "gst_tiny1_b_ctrl");
  if (sensor == NULL || isp == NULL || ipipe == NULL || ctrl == NULL) goto out_close;
  if (sensor->pstIspObj != isp || ipipe->pstCtrl != ctrl) {
    fprintf(stderr, "the descriptor does not lead to the exported objects\n");
    goto out_close;
  }
  printf("found gst_sensor, stSnsTiny1_bObj, gst_tiny1_b_ipipe, gst_tiny1_b_ctrl\n");

  if (check("version_get", sensor->pfnVersionGet(platform, sensor_name, version, build))) goto out_close;
  printf("sensor %s %s for %s, built %s\n", sensor_name, version, platform, build);

  /* Registration: the sensor hands its callback table to the ISP. */
  if (check("register", sensor->pstIspObj->pfnRegisterCallback(PIPE, NULL, NULL))) goto out_close;
  if (!isp_registered || isp_callbacks.pfnGetIspDefault == NULL || isp_callbacks.pfnGetSnsRegInfo == NULL ||
      isp_callbacks.pfnSensorInit == NULL || isp_callbacks.pfnSensorExit == NULL) {
    fprintf(stderr, "register: the ISP holds no complete callback table\n");
    goto out_close;
  }
  printf("registered sensor %u on pipe %d\n", (unsigned)isp_sensor, PIPE);

  /* The ISP reads the sensor's defaults and register record, then starts it. */
  if (check("get_isp_default", isp_callbacks.pfnGetIspDefault(PIPE, &def))) goto out_unregister;
  gamma = (const uint16_t *)def.pGammaCurve;
  if (gamma == NULL || def.pParamTableA == NULL || def.pParamTableB == NULL) {
    fprintf(stderr, "get_isp_default: tables missing\n");
    goto out_unregister;
  }
  printf("isp default: key %02X %02X %02X, gamma %u..%u, noise profile %u levels\n", def.au8Key[0],
         def.au8Key[1], def.au8Key[2], (unsigned)gamma[0], (unsigned)gamma[1024],
         (unsigned)def.stNoiseProfile.u32Count);
  if (check("get_sns_reg_info", isp_callbacks.pfnGetSnsRegInfo(PIPE, &regs))) goto out_unregister;
  for (i = 0, ret = 0; i < (int)(sizeof regs.au32Word / sizeof regs.au32Word[0]); i++) ret += regs.au32Word[i] != 0;
  printf("isp sensor registers: %d words to write\n", ret);
  if (isp_callbacks.pfnSensorGlobalInit != NULL) isp_callbacks.pfnSensorGlobalInit(PIPE);
  isp_callbacks.pfnSensorInit(PIPE);
  printf("isp sensor init on pipe %d\n", PIPE);

  /* Open the core and start its stream. A failed open is not reported by
   * its result; the stream shows whether it came up. */
  ret = sensor->pfnInit(PIPE);
  if (check("open", ret) || !uvc_streaming) {
    fprintf(stderr, "open: the stream did not start\n");
    goto out_stop;
  }
  printf("opened: stream started\n");

  for (i = 0; i < FRAMES; i++) {
    if (check("frame", ctrl->pfnUvcFrmGet(PIPE, frame))) goto out_stop;
    printf("frame %d: %dx%d YUY2, luma %u at the origin, mean %u\n", i, FRAME_W, FRAME_H, (unsigned)frame[0],
           mean_luma(frame));
  }

  ret = ctrl->pfnStatusGet(PIPE);
  printf("status: %d\n", ret);
  if (ret != 0) goto out_stop;
  status = 0;

out_stop:
  isp_callbacks.pfnSensorExit(PIPE);
  if (check("exit", sensor->pfnExit(PIPE))) status = 1;
  printf("stopped pipe %d\n", PIPE);
out_unregister:
  if (check("unregister", sensor->pstIspObj->pfnUnregisterCallback(PIPE, NULL, NULL)) || isp_registered) {
    status = 1;
  } else {
    printf("unregistered sensor on pipe %d\n", PIPE);
  }
  if (check("deinit", sensor->pfnDeinit(PIPE))) status = 1;
out_close:
  dlclose(lib);
  if (status == 0) printf("thermal sensor example: ok\n");
  return status;
}
