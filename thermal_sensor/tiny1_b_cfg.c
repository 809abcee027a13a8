/* Description of the tiny1_b thermal core for the host's ISP sensor
 * framework: the sensor descriptor and its configuration entries, the ISP
 * sensor object and its callbacks, the default ISP parameters, the image
 * description and the calibration tables, and the opening of the core. */
#include "tiny1_b_cfg.h"

#include <stdio.h>
#include <string.h>

#include "hi_mpi_isp.h"
#include "thermal_host_services.h"
#include "tiny1_b_ctrl.h"
#include "tiny1_b_util.h"

#define TINY1_B_MODULE "tiny1_b_cfg"
/* Used for both registering and unregistering, which must name the same sensor. */
#define TINY1_B_SENSOR_ID 1

#include "tiny1_b_cfg_tables.inc"

/* ---- Opening the core ---------------------------------------------------- */

#define TINY1_B_STREAM_WIDTH 256
/* Twice the 192 rows given in the image description below. */
#define TINY1_B_STREAM_HEIGHT 384 /* picture and its data rows */
#define TINY1_B_STREAM_FPS 25
/* 1000 / 25 fps; change it together with the rate. */
#define TINY1_B_STREAM_PERIOD_MS 40

/* The line argument is a fixed number chosen by the caller and does not follow edits to this
   source. Since the result is always 0, the printed text is the only trace of which step failed. */
static int open_failed(int line, const char *what, int result) {
  tiny1_b_err_head(TINY1_B_MODULE, "sensor_cfg_init", line);
  printf(" %s:%d\n", what, result);
  printf("\n");
  return 0; /* the link state recovers through the frame fetch and the reset */
}

/* The four steps build on each other: initialise the library, list the devices, open one, start
   its stream. The first negative result ends the sequence, and steps already done are not undone
   here. On success the result of the stream start is passed on. */
int sensor_cfg_init(int pipe) {
  uvc_init_param init;
  uvc_device_list list;
  int ret;
  (void)pipe;

  memset(&init, 0, sizeof(init));
  ret = uvc_camera_init(&init);
  if (ret < 0) return open_failed(54, "uvc_camera_init", ret);

  memset(&list, 0, sizeof(list));
  ret = uvc_camera_list(&list);
  if (ret < 0) return open_failed(61, "uvc_camera_list", ret);

  /* The first listed device is taken without comparing any identifiers, and the stream start below
     must be given the same entry. */
  ret = uvc_camera_open(list.astDevice[0]);
  if (ret < 0) return open_failed(76, "uvc_camera_open", ret);

  /* YUY2 takes two bytes per pixel, so the frame size passed is 256 * 384 * 2 = 196608 bytes. */
  ret = uvc_camera_stream_start(list.astDevice[0], "YUY2", TINY1_B_STREAM_WIDTH, TINY1_B_STREAM_HEIGHT,
                                TINY1_B_STREAM_WIDTH * TINY1_B_STREAM_HEIGHT * 2, TINY1_B_STREAM_FPS,
                                TINY1_B_STREAM_PERIOD_MS, 0);
  if (ret < 0) return open_failed(91, "uvc_camera_stream_start", ret);

  printf("[ia ok]: uvc_camera open succeed\n");
  return ret;
}

/* ---- Configuration entries of the descriptor ------------------------------ */

static tiny1_b_sensor_cfg sensor_cfg = {{0}, 0, 0, 25, {0}, 40000, {0}};

/* Fills both the exit and the deinit entry of gst_sensor, so neither of them stops the stream that
   sensor_cfg_init started. */
static int sensor_entry_zero(int pipe) {
  (void)pipe;
  return 0;
}

/* No buffer sizes are passed in, so the caller must provide at least 15, 8, 7 and 21 bytes,
   terminators included. The build text is a fixed string and stays the same across rebuilds. */
static int sensor_cfg_version_get(char *platform, char *sensor, char *version, char *build) {
  memcpy(platform, "hisi3519a_v100", sizeof("hisi3519a_v100"));
  memcpy(sensor, "tiny1_b", sizeof("tiny1_b"));
  memcpy(version, "c00009", sizeof("c00009"));
  sprintf(build, "%s_%s", "Nov 26 2021", "16:03:14");
  return 0;
}

/* Both strings must match exactly, otherwise the result is -1. The version expected from the host
   is not the one that sensor_cfg_version_get reports, so the two constants are not
   interchangeable. */
static int sensor_cfg_plat_check(const char *platform, const char *version) {
  if (strcmp(platform, "hisi3519a_v100") != 0 || strcmp(version, "c00010") != 0) return -1;
  printf("[ia ok]: libthermal_sensor.so check plat version: match\n");
  return 0;
}

/* The two values are stored as given, without a range check. Rate and period are written together
   because they describe the same timing: 1000000 / 25 = 40000 microseconds. */
static int sensor_cfg_param_set(int a, int b) {
  sensor_cfg.s32ParamA = a;
  sensor_cfg.s32ParamB = b;
  sensor_cfg.s32FrameRate = 25;
  sensor_cfg.s32FramePeriodUs = 40000;
  return 0;
}

/* ---- ISP callbacks ---------------------------------------------------------- */

static HI_VOID cmos_nothing(VI_PIPE pipe) { (void)pipe; }

/* The mode is accepted and ignored, and returning 0 reports success to the ISP. The other empty
   callbacks follow the same pattern. */
static HI_S32 cmos_set_image_mode(VI_PIPE pipe, HI_VOID *mode) {
  (void)pipe;
  (void)mode;
  return 0;
}

static HI_S32 cmos_set_mode(VI_PIPE pipe, HI_U8 mode) {
  (void)pipe;
  (void)mode;
  return 0;
}

static HI_S32 cmos_get_record(VI_PIPE pipe, HI_VOID *record) {
  (void)pipe;
  (void)record;
  return 0;
}

static HI_VOID cmos_set_flag(VI_PIPE pipe, HI_BOOL flag) {
  (void)pipe;
  (void)flag;
}

/* Fills the caller's record partly by pointer and partly by value. The gamma curve and the two
   parameter tables are only referenced, so they must stay in place for as long as the record is
   used, while the noise profile is copied. */
static HI_S32 cmos_get_isp_default(VI_PIPE pipe, ISP_CMOS_DEFAULT_S *def) {
  (void)pipe;
  if (def == NULL) {
    fprintf(stderr, "[Func]:%s [Line]:%d [Info]:Null Pointer!\n", "cmos_get_isp_default", 24);
    return HI_ERR_ISP_NULL_PTR;
  }
  /* Has to come before the assignments: fields not set below are meant to read as zero, and
     clearing later would wipe the values. */
  memset(def, 0, sizeof(*def));
  def->au8Key[0] = 0x18; /* bits 3 and 4 */
  def->au8Key[1] = 0x20; /* bit 5 */
  def->au8Key[2] = 0;
  def->pGammaCurve = &gamma_table;
  def->pParamTableB = &isp_param_table_b;
  def->pParamTableA = &isp_param_table_a;
  /* The length is taken from the source table, so noise_profile must not be larger than the field
     it is copied into. */
  memcpy(&def->stNoiseProfile, &noise_profile, sizeof(noise_profile));
  def->s32Enable700 = 1;
  def->s32Enable708 = 1;
  def->au8Order[0] = 16;
  def->au8Order[1] = 0;
  def->au8Order[2] = 1;
  def->au8Order[3] = 2;
  def->s32Enable716 = 1;
  def->as16Step720[0] = 2;
  def->as16Step720[1] = 2;
  def->s32Mask724 = 0xFFFF;
  def->as32Enable728[0] = 1;
  def->as32Enable728[1] = 1;
  def->as32Enable728[2] = 1;
  def->as32Enable728[3] = 1;
  def->as16Step744[0] = 2;
  def->as16Step744[1] = 2;
  def->au8Order748[0] = 0;
  def->au8Order748[1] = 1;
  def->au8Order748[2] = 1;
  def->au8Order748[3] = 2;
  return 0;
}

/* Hands back a cleared record, which tells the ISP that there is nothing to write. A null pointer
   gives a plain -1 here, not the ISP error code that cmos_get_isp_default uses. */
static HI_S32 cmos_get_sns_reg_info(VI_PIPE pipe, ISP_SNS_REGS_INFO_S *regs) {
  (void)pipe;
  if (regs == NULL) {
    fprintf(stderr, "null pointer when get sns reg info!\n");
    return -1;
  }
  /* The core has no registers for the ISP to write. */
  memset(regs, 0, sizeof(*regs));
  return 0;
}

/* ---- ISP sensor object -------------------------------------------------------- */

static HI_S32 sensor_register_callback(VI_PIPE pipe, const HI_VOID *arg1, const HI_VOID *arg2) {
  ISP_SNS_ATTR_INFO_S attr;
  ISP_SENSOR_EXP_FUNC_S table;
  HI_S32 ret;
  (void)arg1;
  (void)arg2;

  memset(&attr, 0, sizeof(attr));
  attr.eSensorId = TINY1_B_SENSOR_ID;
  /* Clearing first leaves any callback that is not assigned below as a null pointer instead of
     stack contents. */
  memset(&table, 0, sizeof(table));
  /* One empty function serves three entries because they share a signature and the core needs no
     setup from the ISP side. */
  table.pfnSensorInit = cmos_nothing;
  table.pfnSensorExit = cmos_nothing;
  table.pfnSensorGlobalInit = cmos_nothing;
  table.pfnSetImageMode = cmos_set_image_mode;
  table.pfnSetMode = cmos_set_mode;
  table.pfnGetIspDefault = cmos_get_isp_default;
  table.pfnGetRecord = cmos_get_record;
  table.pfnGetSnsRegInfo = cmos_get_sns_reg_info;
  table.pfnSetFlag = cmos_set_flag;
  table.pfnReserved = NULL;

  ret = HI_MPI_ISP_SensorRegCallBack(pipe, &attr, &table);
  /* The ISP's own error code is returned unchanged, so the caller can tell the causes apart. */
  if (ret != 0) {
    printf("sensor register callback function failed!\n");
    return ret;
  }
  return 0;
}

static HI_S32 sensor_unregister_callback(VI_PIPE pipe, const HI_VOID *arg1, const HI_VOID *arg2) {
  HI_S32 ret;
  (void)arg1;
  (void)arg2;
  ret = HI_MPI_ISP_SensorUnRegCallBack(pipe, TINY1_B_SENSOR_ID);
  if (ret != 0) {
    printf("sensor unregister callback function failed!\n");
    return ret;
  }
  return 0;
}

static HI_S32 sensor_slot9(VI_PIPE pipe) {
  (void)pipe;
  return 0;
}

TINY1_B_EXPORT int tiny1_b_set_bus_info(int pipe, int bus) {
  (void)pipe;
  (void)bus;
  return 0;
}

/* The initialiser is positional: two callbacks, seven empty slots (2 to 8), slot 9, then eight
   empty slots (10 to 17), 18 in all. Inserting a member would shift the callbacks that follow. */
TINY1_B_EXPORT tiny1_b_isp_obj stSnsTiny1_bObj = {
    sensor_register_callback, sensor_unregister_callback, {0}, sensor_slot9, {0},
};

/* ---- Image description ---------------------------------------------------------- */

static const tiny1_b_picture tiny1_b_picture_rec = {0, 0, 256, 192, 256, 192, 25.0f};
static const tiny1_b_input_size tiny1_b_input_rec = {1, 256, 192, 0, 0};

/* The size 256 x 192 stands here and in both records above, and the rate of 25 here and in the
   picture record, so a change has to be made in each place. */
TINY1_B_EXPORT tiny1_b_image_desc gstTiny1_b = {
    {1, 0, 0, 0, 0, 0, 1, 0, 1, 1}, &tiny1_b_picture_rec, &tiny1_b_input_rec, 256, 192, 25, {0},
};

/* ---- Image pipe ------------------------------------------------------------------ */

static const tiny1_b_table_1456 ipipe_table_1456 = {{0}};
static const tiny1_b_table_1120 ipipe_table_1120 = {{0}};

/* The getters ignore the pipe, so all pipes share the same constant tables. This one returns
   filled data, while the next two return tables of zeros. */
static const HI_VOID *ipipe_table_11(VI_PIPE pipe) {
  (void)pipe;
  return &ipipe_table_2960;
}

static const HI_VOID *ipipe_table_12(VI_PIPE pipe) {
  (void)pipe;
  return &ipipe_table_1456;
}

static const HI_VOID *ipipe_table_13(VI_PIPE pipe) {
  (void)pipe;
  return &ipipe_table_1120;
}

/* Entries are matched to the 17 slots by position, so the NULLs must stay to keep the others in
   place. gamma_table serves slots 2 and 6, the getters are slots 11 to 13, and the control table
   is slot 16. */
TINY1_B_EXPORT tiny1_b_ipipe gst_tiny1_b_ipipe = {
    &curve_steep,    NULL, &gamma_table,    NULL, &curve_toe19,    NULL, &gamma_table, &curve_gentle, NULL,
    &curve_toe28,    NULL, ipipe_table_11, ipipe_table_12, ipipe_table_13, NULL, NULL,     &gst_tiny1_b_ctrl,
};

/* The initialiser has to fill 16 gain steps and 19 module records of 33 words each: 16 + 19 * 33 =
   643 words, or 2572 bytes. */
TINY1_B_EXPORT tiny1_b_modules_adj_map gst_tiny1_b_modules_adj_map = TINY1_B_ADJ_MAP_INIT;

/* ---- Sensor descriptor -------------------------------------------------------------- */

TINY1_B_EXPORT tiny1_b_sensor gst_sensor = {
    1,
    &sensor_cfg,
    sensor_cfg_init,
    sensor_entry_zero,
    sensor_cfg_version_get,
    sensor_cfg_plat_check,
    sensor_cfg_param_set,
    sensor_entry_zero,
    &gst_tiny1_b_modules_adj_map,
    &gstTiny1_b,
    &stSnsTiny1_bObj,
    &gst_tiny1_b_ipipe,
};
