/* Helpers shared by the modules of the thermal sensor library. */
#ifndef TINY1_B_UTIL_H
#define TINY1_B_UTIL_H

#define TINY1_B_EXPORT __attribute__((visibility("default")))

/* Prints the head of an error line: module, function and source line; the
 * caller prints the message after it. */
void tiny1_b_err_head(const char *module, const char *func, int line);

/* Every pause of the library goes through here (whole seconds). */
void tiny1_b_pause(unsigned int seconds);

/* Opens the core and starts its stream (the open entry of gst_sensor). */
int sensor_cfg_init(int pipe);

#endif
