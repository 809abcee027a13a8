/* Basic types of the camera's media platform, as its service calls use them. */
#ifndef HI_PLATFORM_TYPES_H
#define HI_PLATFORM_TYPES_H

#include <stdint.h>

typedef uint8_t HI_U8;
typedef uint16_t HI_U16;
typedef uint32_t HI_U32;
typedef uint64_t HI_U64;
typedef int8_t HI_S8;
typedef int16_t HI_S16;
typedef int32_t HI_S32;
typedef int64_t HI_S64;
typedef float HI_FLOAT;
typedef char HI_CHAR;
typedef void HI_VOID;

typedef enum { HI_FALSE = 0, HI_TRUE = 1 } HI_BOOL;

#define HI_SUCCESS 0
#define HI_FAILURE (-1)
#define HI_NULL 0

#endif
