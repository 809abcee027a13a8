# Stages an install into DESTDIR, checks the files a firmware build relies on
# (headers, libraries with SONAMEs, tools, pkg-config, CMake package), then
# configures and builds a small C consumer against the staged tree with the
# same toolchain.
file(REMOVE_RECURSE ${STAGE})
set(ENV{DESTDIR} ${STAGE})
foreach(component runtime dev simulator)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr --component ${component}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install of ${component} failed: ${err}")
  endif()
endforeach()
unset(ENV{DESTDIR})

set(root ${STAGE}/usr)
set(expected
  include/zelk/zelk_fp_detect.h include/zelk/hisi_image.h
  lib/libfp_detect.so lib/libfp_detect.so.1 lib/libthermal_sensor.so lib/libthermal_sensor.so.1
  lib/pkgconfig/zelk_fp_detect.pc lib/cmake/ZelkCamera/ZelkCameraConfig.cmake
  lib/libmpi.so
  bin/digit_display_4b bin/digit_display_3b bin/pwm_led bin/phy_id)
if(HAVE_FACE_MASK)
  list(APPEND expected include/zelk/zelk_face_mask.h lib/libface_mask.so lib/libface_mask.so.1
       lib/pkgconfig/zelk_face_mask.pc)
endif()
foreach(f ${expected})
  if(NOT EXISTS ${root}/${f})
    message(FATAL_ERROR "missing from the install tree: ${f}")
  endif()
endforeach()

foreach(lib fp_detect thermal_sensor)
  execute_process(COMMAND ${READELF} -d ${root}/lib/lib${lib}.so OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dyn MATCHES "Library soname: \\[lib${lib}\\.so\\.1\\]")
    message(FATAL_ERROR "lib${lib}.so has no SONAME lib${lib}.so.1:\n${dyn}")
  endif()
endforeach()

file(READ ${root}/lib/pkgconfig/zelk_fp_detect.pc pc)
if(NOT pc MATCHES "Libs: -L\\\${libdir} -lfp_detect" OR NOT pc MATCHES "includedir=\\\${prefix}/include/zelk")
  message(FATAL_ERROR "zelk_fp_detect.pc is wrong:\n${pc}")
endif()

# A consumer project finds the package in the staged tree and builds the C example.
set(cbuild ${STAGE}/consumer-build)
set(args -S ${CONSUMER_SRC} -B ${cbuild} -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${root} -DZelkCamera_DIR=${root}/lib/cmake/ZelkCamera -DZELK_STAGE=${root} -DEXAMPLES_SRC=${EXAMPLES_SRC})
if(TOOLCHAIN)
  list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer configure failed:\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${cbuild} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer build failed:\n${out}\n${err}")
endif()
message(STATUS "install tree and consumer build ok")
