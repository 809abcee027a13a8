// The four log line forms of the analysis libraries. Every line names the
// source module, the function and a line number; the tag ("fp_detect" or
// "FD") is the library's (k_log_tag, hisi/build_setting.h).
//
//   trace:  "[tag: module: function] line entered \n"  - printed on every
//           failure path as the failure travels upwards
//   warn:   "WARN.[tag: module::function : line] \n" + message line
//   error:  "ERR. [tag: module::function : line] \n" + message line
//   info:   "INFO.[tag: module::function: line] \n"  + message line
//
// The message is a printf format; callers give its line end themselves, so
// the texts stay exactly as the system prints them.
//
// The line number is either __LINE__, the line of the call, which moves
// with the code, or a named constant (`k_line_...`, grouped at the top of
// the module or in its class): a fixed number that callers and tests match,
// which stays whatever line the call sits on.
//
// The header sits in hisi/, the lowest layer built into both libraries, so
// the accelerator layer logs without reaching up into either library. (D-021)
#ifndef ZELK_LOG_H
#define ZELK_LOG_H

#include <stdio.h>

#include "hisi/build_setting.h"

#define ZELK_TRACE(module, func, line) \
  printf("[%s: %s: %s] %d entered \n", ::ZELK_NS::k_log_tag, (module), (func), (int)(line))

#define ZELK_WARN(module, func, line, ...)                                                    \
  do {                                                                                        \
    printf("WARN.[%s: %s::%s : %d] \n", ::ZELK_NS::k_log_tag, (module), (func), (int)(line)); \
    printf(__VA_ARGS__);                                                                      \
  } while (0)

#define ZELK_ERR(module, func, line, ...)                                                     \
  do {                                                                                        \
    printf("ERR. [%s: %s::%s : %d] \n", ::ZELK_NS::k_log_tag, (module), (func), (int)(line)); \
    printf(__VA_ARGS__);                                                                      \
  } while (0)

#define ZELK_INFO(module, func, line, ...)                                                   \
  do {                                                                                       \
    printf("INFO.[%s: %s::%s: %d] \n", ::ZELK_NS::k_log_tag, (module), (func), (int)(line)); \
    printf(__VA_ARGS__);                                                                     \
  } while (0)

#endif
