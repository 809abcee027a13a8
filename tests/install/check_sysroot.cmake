# The cross build against a real camera root file system, as README's recipe
# for a camera's own toolchain has it:
#   - a minimal Debian 12 armhf root (debootstrap --foreign --variant=minbase
#     with the C and C++ development packages unpacked), kept in CACHE so
#     that it is fetched once per build tree;
#   - the Debian cross compiler under another name in a folder of its own
#     (ZELK_CROSS_PREFIX), the root as ZELK_SYSROOT: the kit builds (the
#     examples link the platform's libraries through the sysroot's linker)
#     and installs into a staging root, a copy of the root with the
#     simulator's libraries standing in for the vendor's in /usr/lib;
#   - consumers built through pkg-config and through CMake against the
#     staging root, run under qemu-arm with that root.
# Skipped (not passed) where the root cannot be made: no debootstrap, not
# root, or the archive not reachable.
cmake_minimum_required(VERSION 3.18)
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)
function(skip why)
  message(STATUS "SKIPPED: ${why}")
endfunction()

# The suite's reruns with other simulator settings (one worker, cache
# eviction) build and install the same files: once is enough.
if(DEFINED ENV{ZELK_SIM_WORKERS} OR DEFINED ENV{ZELK_SIM_EVICT})
  message(STATUS "SKIPPED: the simulator's settings do not change what is built and installed")
  return()
endif()
set(triplet arm-linux-gnueabihf)
set(root ${CACHE}/root)
if(NOT EXISTS ${root}/.zelk-complete)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT DEBOOTSTRAP)
    skip("debootstrap is not installed")
    return()
  elseif(NOT uid STREQUAL "0")
    skip("debootstrap needs root")
    return()
  endif()
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${CACHE})
  execute_process(COMMAND ${DEBOOTSTRAP} --foreign --arch armhf --variant=minbase
                          --include=libc6-dev,libstdc++-12-dev bookworm ${root} ${MIRROR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    if("${out}${err}" MATCHES "Failed getting release file|Temporary failure|Could not resolve|Connection|couldn't download")
      skip("the Debian archive ${MIRROR} is not reachable:\n${err}")
      return()
    endif()
    message(FATAL_ERROR "debootstrap failed (${rc}):\n${out}\n${err}")
  endif()
  # The first stage unpacks only the essential packages; the development
  # packages (and what they need) are unpacked here, keeping the root's
  # merged /usr links.
  file(READ ${root}/debootstrap/base base)
  string(REGEX REPLACE "[ \n]+" ";" base "${base}")
  foreach(p ${base})
    if(NOT p)
      continue()
    endif()
    file(GLOB deb ${root}/var/cache/apt/archives/${p}_*.deb)
    if(NOT deb)
      message(FATAL_ERROR "debootstrap fetched no ${p}")
    endif()
    execute_process(COMMAND ${DPKG_DEB} --fsys-tarfile ${deb}
                    COMMAND tar -x --keep-directory-symlink -C ${root}
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "unpacking ${deb} failed: ${err}")
    endif()
  endforeach()
  file(REMOVE_RECURSE ${root}/var/cache/apt/archives)
  file(WRITE ${root}/.zelk-complete "")
endif()
foreach(f usr/include/stdio.h usr/include/c++/12/vector usr/lib/${triplet}/libc.so.6 usr/lib/${triplet}/libstdc++.so.6)
  if(NOT EXISTS ${root}/${f})
    message(FATAL_ERROR "the root in ${root} has no ${f}")
  endif()
endforeach()

# A camera toolchain: the cross compiler and its binutils under another name.
set(sdk ${WORK}/sdk/bin)
file(MAKE_DIRECTORY ${sdk})
foreach(tool gcc g++ ar ranlib nm objcopy objdump readelf strip ld)
  find_program(real_${tool} ${triplet}-${tool})
  if(NOT real_${tool})
    message(FATAL_ERROR "no ${triplet}-${tool} (g++-${triplet})")
  endif()
  file(WRITE ${sdk}/arm-camera-linux-gnueabihf-${tool} "#!/bin/sh\nexec ${real_${tool}} \"$@\"\n")
  file(CHMOD ${sdk}/arm-camera-linux-gnueabihf-${tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
set(cross -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/armhf.cmake
    -DZELK_CROSS_PREFIX=${sdk}/arm-camera-linux-gnueabihf- -G ${GENERATOR})

# The kit against the root (the build tree is kept between runs).
set(build ${WORK}/build)
run_checked("configure against the sysroot" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} ${cross}
            -DZELK_SYSROOT=${root} -DCMAKE_BUILD_TYPE=Release -DZELK_TESTS=OFF)
if(NOT OUT MATCHES "-- Target: ${triplet}, C library glibc 2\\.36, float ABI hard\n")
  message(FATAL_ERROR "configure against the sysroot reported:\n${OUT}")
endif()
file(STRINGS ${build}/CMakeCache.txt libdir REGEX "^CMAKE_INSTALL_LIBDIR:")
if(NOT libdir MATCHES "=lib/${triplet}$")
  message(FATAL_ERROR "a Debian root's libraries go to lib/${triplet}, not ${libdir}")
endif()
run_checked("build against the sysroot" ${CMAKE_COMMAND} --build ${build})

# The staging root: a copy of the root (hard links, the files are not
# changed), the kit installed as README says, and the simulator's libraries
# in /usr/lib where the vendor's lie on a camera.
set(stage ${WORK}/stage)
file(REMOVE_RECURSE ${stage} ${WORK}/sim)
run_checked("copy of the root" cp -al ${root} ${stage})
set(ENV{DESTDIR} ${stage})
run_checked("install into the staging root" ${CMAKE_COMMAND} --install ${build} --prefix /usr)
set(ENV{DESTDIR} ${WORK}/sim)
run_checked("install of the simulator" ${CMAKE_COMMAND} --install ${build} --prefix /usr --component simulator)
unset(ENV{DESTDIR})
file(GLOB sim_libs ${WORK}/sim/usr/lib/${triplet}/zelk-sim/*.so)
list(LENGTH sim_libs n)
if(NOT n EQUAL 3)
  message(FATAL_ERROR "the simulator's libraries: ${sim_libs}")
endif()
file(COPY ${sim_libs} DESTINATION ${stage}/usr/lib)
set(L usr/lib/${triplet})
foreach(f ${L}/libfp_detect.so.1 ${L}/libface_mask.so.1 ${L}/libthermal_sensor.so ${L}/pkgconfig/zelk_fp_detect.pc
          ${L}/cmake/ZelkCamera/ZelkCameraConfig.cmake usr/include/zelk/zelk_fp_detect.h usr/bin/pwm_led)
  if(NOT EXISTS ${stage}/${f})
    message(FATAL_ERROR "${f} not installed into the staging root")
  endif()
endforeach()
# The installed library needs only what the root has (and the platform's).
run_checked("readelf" ${real_readelf} -d ${stage}/${L}/libfp_detect.so.1)
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${OUT}")
foreach(n ${needed})
  string(REGEX REPLACE "Shared library: \\[(.*)\\]" "\\1" n "${n}")
  if(NOT EXISTS ${stage}/usr/lib/${n} AND NOT EXISTS ${stage}/${L}/${n})
    message(FATAL_ERROR "libfp_detect.so.1 needs ${n}, which the staging root does not have")
  endif()
endforeach()

function(run_arm what)
  run_checked("${what}" ${QEMU_ARM} -L ${stage} -U LD_LIBRARY_PATH ${ARGN})
  set(OUT "${OUT}" PARENT_SCOPE)
endfunction()
set(cc ${sdk}/arm-camera-linux-gnueabihf-gcc --sysroot=${stage})

# pkg-config, as a firmware build uses it against its root.
set(pcbuild ${WORK}/pc-consumer)
file(MAKE_DIRECTORY ${pcbuild})
run_checked("pkg-config against the staging root" ${CMAKE_COMMAND} -E env PKG_CONFIG_SYSROOT_DIR=${stage}
            PKG_CONFIG_LIBDIR=${stage}/${L}/pkgconfig --unset=PKG_CONFIG_PATH
            ${PKG_CONFIG} --cflags --libs zelk_fp_detect zelk_face_mask)
separate_arguments(flags UNIX_COMMAND "${OUT}")
run_checked("kit consumer (pkg-config)" ${cc} -std=c99 -Wall -Werror ${CONSUMER_SRC}/kit_consumer.c
            -o ${pcbuild}/kit_consumer ${flags})
run_arm("kit consumer (pkg-config) under qemu-arm" ${pcbuild}/kit_consumer)
if(NOT OUT MATCHES "kit: zelk v1\\.0\\.0 zelk v1\\.1\\.1")
  message(FATAL_ERROR "kit consumer printed: ${OUT}")
endif()

# CMake: find_package in the staging root through the same toolchain file.
set(ENV{DESTDIR} ${stage})
run_checked("install of the platform headers" ${CMAKE_COMMAND} --install ${build} --prefix /usr
            --component simulator_dev)
run_checked("install of the simulator" ${CMAKE_COMMAND} --install ${build} --prefix /usr --component simulator)
unset(ENV{DESTDIR})
set(cbuild ${WORK}/cmake-consumer)
file(REMOVE_RECURSE ${cbuild})
run_checked("CMake consumer configure" ${CMAKE_COMMAND} -S ${CONSUMER_SRC} -B ${cbuild} ${cross}
            -DZELK_SYSROOT=${stage} -DEXAMPLES_SRC=${SOURCE_DIR}/examples)
run_checked("CMake consumer build" ${CMAKE_COMMAND} --build ${cbuild})
run_arm("kit consumer (find_package) under qemu-arm" ${cbuild}/kit_consumer)
if(NOT OUT MATCHES "kit: zelk v1\\.0\\.0 zelk v1\\.1\\.1")
  message(FATAL_ERROR "kit consumer (find_package) printed: ${OUT}")
endif()
if(MODELS AND EXISTS ${MODELS}/obj_detect.bin)
  run_arm("example (find_package) under qemu-arm" ${cbuild}/fp_detect_example ${MODELS} 2)
  if(NOT OUT MATCHES "frame 1: [0-9]+ events, [0-9]+ tracks")
    message(FATAL_ERROR "example printed: ${OUT}")
  endif()
endif()
message(STATUS "sysroot build, install and consumers ok")
