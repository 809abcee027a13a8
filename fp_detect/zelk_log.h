// The four log line forms of the analysis libraries. Every line names the
// source module, the function and a line number; the tag ("fp_detect" or
// "FD") is the library's, set by the build (ZELK_LOG_TAG).
//
//   trace:  "[tag: module: function] line entered \n"  - printed on every
//           failure path as the failure travels upwards
//   warn:   "WARN.[tag: module::function : line] \n" + message line
//   error:  "ERR. [tag: module::function : line] \n" + message line
//   info:   "INFO.[tag: module::function: line] \n"  + message line
//
// The message is a printf format; callers give its line end themselves, so
// the texts stay exactly as the system prints them.
#ifndef ZELK_LOG_H
#define ZELK_LOG_H

#include <stdio.h>

#ifndef ZELK_LOG_TAG
#error "ZELK_LOG_TAG must be set by the build"
#endif

#define ZELK_TRACE(module, func, line) \
  printf("[" ZELK_LOG_TAG ": %s: %s] %d entered \n", (module), (func), (int)(line))

#define ZELK_WARN(module, func, line, ...)                                               \
  do {                                                                                   \
    printf("WARN.[" ZELK_LOG_TAG ": %s::%s : %d] \n", (module), (func), (int)(line)); \
    printf(__VA_ARGS__);                                                                 \
  } while (0)

#define ZELK_ERR(module, func, line, ...)                                                \
  do {                                                                                   \
    printf("ERR. [" ZELK_LOG_TAG ": %s::%s : %d] \n", (module), (func), (int)(line)); \
    printf(__VA_ARGS__);                                                                 \
  } while (0)

#define ZELK_INFO(module, func, line, ...)                                              \
  do {                                                                                  \
    printf("INFO.[" ZELK_LOG_TAG ": %s::%s: %d] \n", (module), (func), (int)(line)); \
    printf(__VA_ARGS__);                                                                \
  } while (0)

#endif
