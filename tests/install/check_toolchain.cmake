# The cross toolchain file and the configure-time report of what a build
# targets:
#   - the report of the C library and float ABI for a table of compilers: each
#     fake compiler answers -dumpmachine with a triple and -dM -E with a macro
#     list as such a toolchain does; then this machine's real compilers;
#   - cmake/armhf.cmake with a camera's own toolchain named by ZELK_CROSS_PREFIX
#     (a compiler in a folder of its own, under another name) and its root
#     file system by ZELK_SYSROOT: the project builds with that compiler and
#     sysroot, the tests' emulator uses the sysroot, and configure reports
#     the target.
cmake_policy(SET CMP0007 NEW)
include(${SOURCE_DIR}/cmake/target_abi.cmake)
set(CMAKE_BINARY_DIR ${WORK})
# triple | macros (";"-separated "NAME VALUE") | C library | float ABI
set(cases
  "arm-linux-gnueabihf|__arm__ 1,__ARM_PCS_VFP 1,__GLIBC__ 2,__GLIBC_MINOR__ 36|glibc 2.36|hard"
  "arm-linux-gnueabi|__arm__ 1,__GLIBC__ 2,__GLIBC_MINOR__ 17|glibc 2.17|softfp"
  "arm-linux-gnueabi|__arm__ 1,__SOFTFP__ 1,__GLIBC__ 2,__GLIBC_MINOR__ 24|glibc 2.24|soft"
  "arm-linux-uclibcgnueabi|__UCLIBC_SUBLEVEL__ 33,__arm__ 1,__UCLIBC_MINOR__ 9,__UCLIBC__ 1,__UCLIBC_MAJOR__ 0|uClibc 0.9.33|softfp"
  "arm-linux-musleabihf|__arm__ 1,__ARM_PCS_VFP 1|musl|hard"
  "x86_64-linux-gnu|__x86_64__ 1,__GLIBC__ 2,__GLIBC_MINOR__ 36|glibc 2.36|"
  "arm-none-eabi|__arm__ 1,__SOFTFP__ 1|unknown|soft")
set(n 0)
foreach(case ${cases})
  string(REPLACE "|" ";" case "${case}")
  list(LENGTH case len)
  list(GET case 0 triple)
  list(GET case 1 macros)
  list(GET case 2 want_libc)
  set(want_abi "")
  if(len GREATER 3)
    list(GET case 3 want_abi)
  endif()
  math(EXPR n "${n} + 1")
  string(REPLACE "," "\n#define " defs "#define ${macros}")
  file(WRITE ${WORK}/cc${n}.macros "#define __STDC__ 1\n${defs}\n")
  file(WRITE ${WORK}/cc${n}
    "#!/bin/sh\nif [ \"$1\" = -dumpmachine ]; then echo ${triple}; else cat ${WORK}/cc${n}.macros; fi\n")
  file(CHMOD ${WORK}/cc${n} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  zelk_detect_target(${WORK}/cc${n} "" got_triple got_libc got_abi)
  if(NOT got_triple STREQUAL triple OR NOT got_libc STREQUAL want_libc OR NOT got_abi STREQUAL want_abi)
    message(FATAL_ERROR "${triple} (${macros}): got '${got_triple}', '${got_libc}', '${got_abi}'; "
                        "want '${want_libc}', '${want_abi}'")
  endif()
endforeach()

# The real compilers of this machine: the host's and, when present, the
# cross compiler, with the flags the toolchain file gives.
zelk_detect_target(${HOST_CC} "" triple libc abi)
if(NOT libc MATCHES "^glibc [0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "host compiler ${HOST_CC}: C library '${libc}'")
endif()
if(CROSS_CC)
  zelk_detect_target(${CROSS_CC} "" triple libc abi)
  if(NOT triple STREQUAL "arm-linux-gnueabihf" OR NOT libc MATCHES "^glibc [0-9]+\\.[0-9]+$" OR NOT abi STREQUAL "hard")
    message(FATAL_ERROR "cross compiler ${CROSS_CC}: '${triple}', '${libc}', '${abi}'")
  endif()
endif()

if(NOT CROSS_CC)
  message(STATUS "target report ok (no cross compiler)")
  return()
endif()
# A "camera toolchain": the cross compiler under another name in another
# folder; a sysroot holding the target's headers and libraries.
set(tc ${WORK}/camera-sdk)
file(REMOVE_RECURSE ${tc})
file(MAKE_DIRECTORY ${tc}/bin ${tc}/sysroot/usr)
get_filename_component(cross_dir ${CROSS_CC} DIRECTORY)
foreach(tool gcc g++)
  file(WRITE ${tc}/bin/cam-linux-gnueabihf-${tool} "#!/bin/sh\nexec ${cross_dir}/arm-linux-gnueabihf-${tool} \"$@\"\n")
  file(CHMOD ${tc}/bin/cam-linux-gnueabihf-${tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
file(CREATE_LINK ${CROSS_ROOT}/include ${tc}/sysroot/usr/include SYMBOLIC)
file(CREATE_LINK ${CROSS_ROOT}/lib ${tc}/sysroot/usr/lib SYMBOLIC)
file(CREATE_LINK usr/lib ${tc}/sysroot/lib SYMBOLIC)
set(pb ${WORK}/probe-build)
file(REMOVE_RECURSE ${pb})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${PROBE_SRC} -B ${pb} -G ${GENERATOR}
  -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/armhf.cmake -DZELK_SOURCE_DIR=${SOURCE_DIR}
  -DZELK_CROSS_PREFIX=${tc}/bin/cam-linux-gnueabihf- -DZELK_SYSROOT=${tc}/sysroot -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure with the camera toolchain failed:\n${out}\n${err}")
endif()
if(NOT out MATCHES "-- Target: arm-linux-gnueabihf, C library glibc [0-9]+\\.[0-9]+, float ABI hard\n")
  message(FATAL_ERROR "configure did not report the target:\n${out}")
endif()
file(READ ${pb}/CMakeCache.txt cache)
file(GLOB compiler_files ${pb}/CMakeFiles/*/CMakeCCompiler.cmake)
file(READ ${compiler_files} compiler)
if(NOT compiler MATCHES "set\\(CMAKE_C_COMPILER \"${tc}/bin/cam-linux-gnueabihf-gcc\"\\)"
   OR NOT cache MATCHES "\nCMAKE_CROSSCOMPILING_EMULATOR:STRING=qemu-arm;-L;${tc}/sysroot\n")
  message(FATAL_ERROR "the camera toolchain's compiler or emulator is wrong:\n${compiler}\n${cache}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${pb} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build with the camera toolchain failed:\n${out}\n${err}")
endif()
file(READ ${pb}/compile_commands.json cmds)
if(NOT cmds MATCHES "cam-linux-gnueabihf-gcc --sysroot=${tc}/sysroot")
  message(FATAL_ERROR "the probe was not compiled with the camera's compiler and sysroot:\n${cmds}")
endif()
file(READ ${pb}/probe elf LIMIT 20 HEX)
# ELF, 32-bit, little-endian, machine 0x28 (ARM) at offset 18.
if(NOT elf MATCHES "^7f454c460101" OR NOT elf MATCHES "2800$")
  message(FATAL_ERROR "the probe is not a 32-bit ARM program: ${elf}")
endif()
message(STATUS "target report and camera toolchain ok")
