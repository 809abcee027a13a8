/* Services the camera's host process provides to the thermal sensor library:
 * UVC camera access, image tuning and board services. The library takes them
 * from the process that loads it. Every call returns an int status (negative
 * or non-zero is a failure, as noted per call). */
#ifndef THERMAL_HOST_SERVICES_H
#define THERMAL_HOST_SERVICES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Set-up record of the UVC layer (36 bytes), passed zeroed. */
typedef struct {
  uint8_t au8Data[36];
} uvc_init_param;

/* One UVC device as the list names it (12 bytes, passed by value). */
typedef struct {
  uint8_t au8Id[12];
} uvc_device;

/* The list of UVC devices (768 bytes): the first entry is the first device. */
#define UVC_DEVICE_LIST_MAX 64
typedef struct {
  uvc_device astDevice[UVC_DEVICE_LIST_MAX];
} uvc_device_list;

/* UVC camera access; < 0 on failure. */
int uvc_camera_init(uvc_init_param *param);
int uvc_camera_list(uvc_device_list *list);
int uvc_camera_open(uvc_device dev);
/* Starts the stream: pixel format (a four-character code such as "YUY2"),
 * picture size, bytes per frame, frame rate, frame period in ms, flags. */
int uvc_camera_stream_start(uvc_device dev, const char *format, int width, int height,
                            int frame_bytes, int fps, int period_ms, int flags);
int uvc_camera_stream_close(void);
int uvc_camera_close(void);
int uvc_camera_release(void);
/* 0 when a frame was delivered into the caller's buffer, anything else when
 * none came in time. */
int uvc_frame_get(void *frame);
/* One USB control transfer on the camera's interface; 0 on success. */
int uvc_control_cmd(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                    uint8_t *data, uint16_t length, uint32_t timeout_ms);

/* Image tuning of the ISP pipe fed by the core. */
int ir_isp_set_brightness(int pipe, uint8_t value);
int ir_isp_set_contrast(int pipe, uint8_t value);
int ir_isp_set_sharpness(int pipe, uint8_t value);
int ir_isp_set_2d_nr(int pipe, uint8_t value);

/* Board services: a GPIO line, the TMP116 board temperature (degrees
 * Celsius) of the sensor at the given I2C address, and the core's picture
 * size for a pipe. */
int platform_gpio_set(int group, int pin, int level);
int platform_tmp116_get(float *celsius, int i2c_addr);
int sensor_resolution_get(int pipe, uint32_t *width, uint32_t *height);

#ifdef __cplusplus
}
#endif

#endif
