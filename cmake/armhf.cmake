# Cross build for the camera's 32-bit ARM (Debian's arm-linux-gnueabihf toolchain).
# Tests run under qemu-arm through CTest's emulator setting.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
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
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-arm;-L;/usr/arm-linux-gnueabihf" CACHE STRING "" FORCE)
