# The host's packages and the camera's (armhf) installed side by side, as
# Debian's cross set-up has them: one root with both architectures, the
# host's runtime, development files and tools with the armhf runtime and
# development files, every dependency present. The packages of both
# architectures share names and are Multi-Arch: same, so dpkg installs both
# instances; their common files (headers, doc) are the same bytes. The
# cross build's tree (OTHER_BUILD) must have been built; without it the test
# is skipped.
cmake_minimum_required(VERSION 3.18)
include(${CMAKE_CURRENT_LIST_DIR}/package_checks.cmake)
# The suite's reruns with other simulator settings (one worker, cache
# eviction) build and install the same files: once is enough.
if(DEFINED ENV{ZELK_SIM_WORKERS} OR DEFINED ENV{ZELK_SIM_EVICT})
  message(STATUS "SKIPPED: the simulator's settings do not change what is built and installed")
  return()
endif()
if(NOT EXISTS ${OTHER_BUILD}/CPackConfig.cmake OR NOT EXISTS ${OTHER_BUILD}/fp_detect)
  message(STATUS "SKIPPED: no cross build in ${OTHER_BUILD} (./run test builds it)")
  return()
endif()
# A tree configured but not built yet has nothing to package.
file(GLOB _built ${OTHER_BUILD}/fp_detect/libfp_detect.so.*)
if(NOT _built)
  message(STATUS "SKIPPED: the cross build in ${OTHER_BUILD} is not built yet (./run test builds it)")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
run_checked("cpack (host)" ${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK}/host)
run_checked("cpack (cross)" ${CPACK} --config ${OTHER_BUILD}/CPackConfig.cmake -B ${WORK}/cross)
set(v 1.0.0)
file(GLOB cross_debs ${WORK}/cross/*.deb)
list(LENGTH cross_debs n)
if(NOT n EQUAL 3)
  message(FATAL_ERROR "the cross build made ${n} packages: ${cross_debs}")
endif()
run_checked("dpkg-deb --field" ${DPKG_DEB} --field ${cross_debs} Architecture)
if(NOT OUT MATCHES "^Architecture: ([a-z0-9]+)\n")
  message(FATAL_ERROR "cross packages' architecture: ${OUT}")
endif()
set(cross_arch ${CMAKE_MATCH_1})
set(CROSS_TRIPLET arm-linux-gnueabihf)
if(cross_arch STREQUAL "armel")
  set(CROSS_TRIPLET arm-linux-gnueabi)
endif()
set(host_rt ${WORK}/host/zelk-camera-runtime_${v}_${DEB_ARCH}.deb)
set(host_dev ${WORK}/host/zelk-camera-dev_${v}_${DEB_ARCH}.deb)
set(host_tools ${WORK}/host/zelk-camera-host-tools_${v}_${DEB_ARCH}.deb)
set(cross_rt ${WORK}/cross/zelk-camera-runtime_${v}_${cross_arch}.deb)
set(cross_dev ${WORK}/cross/zelk-camera-dev_${v}_${cross_arch}.deb)

set(deps "")
foreach(deb ${host_rt} ${host_tools})
  run_checked("dpkg-deb --field Depends" ${DPKG_DEB} --field ${deb} Depends)
  string(STRIP "${OUT}" d)
  string(REGEX REPLACE " \\([^)]*\\)" "" d "${d}")
  string(REPLACE ", " ";" d "${d}")
  list(APPEND deps ${d})
endforeach()
list(REMOVE_ITEM deps zelk-camera-runtime)
list(REMOVE_DUPLICATES deps)
set(root ${WORK}/root)
scratch_root(${root} ARCH ${cross_arch} SEED ${deps} SEED_FOR ${cross_arch} libc6 libstdc++6 libgcc-s1)
dpkg_install(${root} ${host_rt} ${host_dev} ${host_tools} ${cross_rt} ${cross_dev})
if(NOT RC EQUAL 0)
  message(FATAL_ERROR "the host's and the camera's packages did not install together:\n${ERR}")
endif()
expect_installed(${root} zelk-camera-runtime:${DEB_ARCH} zelk-camera-dev:${DEB_ARCH} zelk-camera-host-tools
                 zelk-camera-runtime:${cross_arch} zelk-camera-dev:${cross_arch})
foreach(f usr/lib/${TRIPLET}/libfp_detect.so.1 usr/lib/${TRIPLET}/pkgconfig/zelk_fp_detect.pc
          usr/lib/${CROSS_TRIPLET}/libfp_detect.so.1 usr/lib/${CROSS_TRIPLET}/pkgconfig/zelk_fp_detect.pc
          usr/lib/${CROSS_TRIPLET}/cmake/ZelkCamera/ZelkCameraConfig.cmake usr/include/zelk/zelk_fp_detect.h
          usr/share/doc/zelk-camera-dev/copyright)
  if(NOT EXISTS ${root}/${f})
    message(FATAL_ERROR "${f} is not in the root with both architectures")
  endif()
endforeach()
# Removing one architecture's instance keeps the other's files and the
# shared ones.
execute_process(COMMAND ${DPKG} --root=${root} ${dpkg_opts} -r zelk-camera-dev:${cross_arch}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS ${root}/usr/include/zelk/zelk_fp_detect.h
   OR EXISTS ${root}/usr/lib/${CROSS_TRIPLET}/pkgconfig/zelk_fp_detect.pc)
  message(FATAL_ERROR "removing the camera's development package (${rc}):\n${out}\n${err}")
endif()
message(STATUS "host and camera packages side by side ok")
