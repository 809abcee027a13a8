# Cross build for the camera's 32-bit ARM. By default Debian's
# arm-linux-gnueabihf toolchain and its own target files; a camera's own
# toolchain and root file system are named with two cache variables:
#   -DZELK_CROSS_PREFIX=/opt/sdk/bin/arm-xxx-linux-gnueabihf-   (gcc, g++ ... appended)
#   -DZELK_SYSROOT=/opt/sdk/sysroot                              (the camera's headers and libraries)
# The configure step reports the C library and float ABI the build targets
# (cmake/target_abi.cmake). Tests run under qemu-arm through CTest's emulator
# setting, with the sysroot's dynamic loader and libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(ZELK_CROSS_PREFIX "arm-linux-gnueabihf-" CACHE STRING
    "Cross compiler prefix, a directory may lead (gcc and g++ are appended)")
set(ZELK_SYSROOT "" CACHE PATH
    "Target root file system with the camera's C library; empty: the toolchain's own")
# try_compile projects read this file again and see these values too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELK_CROSS_PREFIX ZELK_SYSROOT)

set(CMAKE_C_COMPILER ${ZELK_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${ZELK_CROSS_PREFIX}g++)
if(ZELK_SYSROOT)
  set(CMAKE_SYSROOT ${ZELK_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${ZELK_SYSROOT})
  set(_zelk_qemu_root ${ZELK_SYSROOT})
else()
  set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
  set(_zelk_qemu_root /usr/arm-linux-gnueabihf)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The target's cores: Cortex-A53 in 32-bit mode, NEON with VFPv4, hard-float
# calling convention. A camera's own toolchain may name others on the
# command line (-DZELK_ARM_CPU=..., -DZELK_ARM_FPU=..., -DZELK_ARM_FLOAT_ABI=...).
set(ZELK_ARM_CPU "cortex-a53" CACHE STRING "ARM core the code is compiled for (-mcpu)")
set(ZELK_ARM_FPU "neon-vfpv4" CACHE STRING "ARM floating-point and vector unit (-mfpu)")
set(ZELK_ARM_FLOAT_ABI "hard" CACHE STRING "ARM floating-point calling convention (-mfloat-abi)")
# CMake's compiler checks read the same values.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELK_ARM_CPU ZELK_ARM_FPU ZELK_ARM_FLOAT_ABI)
set(CMAKE_C_FLAGS_INIT "-mcpu=${ZELK_ARM_CPU} -mfpu=${ZELK_ARM_FPU} -mfloat-abi=${ZELK_ARM_FLOAT_ABI}")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=${ZELK_ARM_CPU} -mfpu=${ZELK_ARM_FPU} -mfloat-abi=${ZELK_ARM_FLOAT_ABI}")
# Debian's multiarch triplet of the target: libraries install to
# lib/<triplet> where the target root uses that layout (cmake/target_abi.cmake),
# and find_library searches the sysroot's lib/<triplet> folders. (D-030)
if(ZELK_ARM_FLOAT_ABI STREQUAL "hard")
  set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
else()
  set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-arm;-L;${_zelk_qemu_root}" CACHE STRING "" FORCE)
unset(_zelk_qemu_root)
