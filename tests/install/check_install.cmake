# The install tree as a firmware build gets it. Stages the components into
# DESTDIR folders and checks:
#   - a runtime-only install: the libraries with their SONAMEs, the thermal
#     plug-in under its plain file name, the tools; no development files;
#   - the whole kit (runtime, dev, simulator, host_tools): headers, links,
#     pkg-config files, CMake package, model_pack, model_import; the staged
#     camera_sim runs its demo on the models staged with it;
#   - a C consumer compiled and linked through pkg-config alone in the
#     staging folder (plain and --static, with and without
#     PKG_CONFIG_SYSROOT_DIR), and run;
#   - a CMake consumer through find_package alone, with and without
#     components; an unknown component fails find_package.
# Everything with the build's own compiler (host or armhf; armhf programs run
# under the emulator).
function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "${what} failed (${rc}):\n${cmd}\n${out}\n${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
endfunction()

function(stage dest)
  file(REMOVE_RECURSE ${dest})
  set(ENV{DESTDIR} ${dest})
  foreach(component ${ARGN})
    run_checked("install of ${component}" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr --component ${component})
  endforeach()
  unset(ENV{DESTDIR})
endfunction()

function(expect_files root)
  foreach(f ${ARGN})
    if(NOT EXISTS ${root}/${f})
      message(FATAL_ERROR "missing from ${root}: ${f}")
    endif()
  endforeach()
endfunction()

function(expect_no_files root)
  foreach(f ${ARGN})
    if(EXISTS ${root}/${f} OR IS_SYMLINK ${root}/${f})
      message(FATAL_ERROR "${root}/${f} should not be installed here")
    endif()
  endforeach()
endfunction()

function(expect_soname file soname)
  run_checked("readelf ${file}" ${READELF} -d ${file})
  string(REPLACE "." "\\." re "${soname}")
  if(NOT OUT MATCHES "Library soname: \\[${re}\\]")
    message(FATAL_ERROR "${file} has not the SONAME ${soname}:\n${OUT}")
  endif()
endfunction()

# Runs a program of the target with the staged libraries.
function(run_target what libdir)
  if(EMULATOR)
    run_checked("${what}" ${EMULATOR} -E LD_LIBRARY_PATH=${libdir} ${ARGN})
  else()
    run_checked("${what}" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${ARGN})
  endif()
  set(OUT "${OUT}" PARENT_SCOPE)
endfunction()

# --- runtime only: what the camera's root file system gets
set(rt ${STAGE}/runtime/usr)
stage(${STAGE}/runtime runtime)
expect_files(${rt} lib/libfp_detect.so.1 lib/libthermal_sensor.so
             bin/digit_display_4b bin/digit_display_3b bin/pwm_led bin/phy_id)
expect_no_files(${rt} lib/libfp_detect.so lib/libthermal_sensor.so.1 include lib/pkgconfig lib/cmake
                lib/libmpi.so bin/model_pack)
if(IS_SYMLINK ${rt}/lib/libthermal_sensor.so)
  message(FATAL_ERROR "libthermal_sensor.so of the runtime is a link; the ISP framework opens the plug-in itself")
endif()
expect_soname(${rt}/lib/libfp_detect.so.1 libfp_detect.so.1)
expect_soname(${rt}/lib/libthermal_sensor.so libthermal_sensor.so)
if(HAVE_FACE_MASK)
  expect_files(${rt} lib/libface_mask.so.1)
  expect_soname(${rt}/lib/libface_mask.so.1 libface_mask.so.1)
endif()

# --- the whole kit
set(root ${STAGE}/kit/usr)
stage(${STAGE}/kit runtime dev simulator host_tools)
expect_files(${root}
  include/zelk/zelk_fp_detect.h include/zelk/hisi_image.h include/zelk/platform/hi_mpi_sys.h
  lib/libfp_detect.so lib/libfp_detect.so.1 lib/libthermal_sensor.so
  lib/pkgconfig/zelk_fp_detect.pc lib/pkgconfig/zelk_platform.pc
  lib/cmake/ZelkCamera/ZelkCameraConfig.cmake lib/cmake/ZelkCamera/ZelkCameraTargets.cmake
  lib/libmpi.so lib/libive.so lib/libnnie.so bin/model_pack)
if(HAVE_FACE_MASK)
  expect_files(${root} include/zelk/zelk_face_mask.h lib/libface_mask.so lib/pkgconfig/zelk_face_mask.pc)
endif()
if(HAVE_MODEL_IMPORT)
  expect_files(${root} bin/model_import)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${root}/bin/model_import --help
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "--output")
    message(FATAL_ERROR "staged model_import --help: ${rc}\n${out}\n${err}")
  endif()
endif()
if(HAVE_CAMERA_SIM)
  # The staged program's demo takes the models staged with it (found from its
  # own folder), not the build tree's.
  set(demo_models ${root}/share/zelk-camera/demo_models)
  expect_files(${demo_models} face_detect.bin obj_detect.bin face_mask.bin)
  file(REAL_PATH ${demo_models} demo_models_real)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                          ${root}/bin/camera_sim --demo --demo-dir ${STAGE}/demo
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "\n" lines "${out}")
  list(LENGTH lines nlines)
  if(NOT rc EQUAL 0 OR NOT err MATCHES "Models: ${demo_models_real}\n" OR NOT nlines EQUAL 33
     OR NOT out MATCHES "\"summary\":{[^\n]*\"frames\":32")
    message(FATAL_ERROR "staged camera_sim demo (${rc}, ${nlines} lines):\n${err}\n${out}")
  endif()
endif()
file(READ ${root}/lib/pkgconfig/zelk_fp_detect.pc pc)
if(NOT pc MATCHES "^prefix=\\\${pcfiledir}/\\.\\./\\.\\.\n" OR NOT pc MATCHES "\nLibs.private: -lmpi -live -lnnie\n")
  message(FATAL_ERROR "zelk_fp_detect.pc is wrong:\n${pc}")
endif()

# --- a C consumer through pkg-config alone
set(pcbuild ${STAGE}/pc-consumer)
file(MAKE_DIRECTORY ${pcbuild})
set(ENV{PKG_CONFIG_LIBDIR} ${root}/lib/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
set(cc ${CC})
if(SYSROOT)
  list(APPEND cc --sysroot=${SYSROOT})
endif()
set(pkgs zelk_fp_detect)
if(HAVE_FACE_MASK)
  list(APPEND pkgs zelk_face_mask)
endif()
run_checked("pkg-config --cflags" ${PKG_CONFIG} --cflags ${pkgs})
string(STRIP "${OUT}" cflags_plain)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${STAGE}/kit)
run_checked("pkg-config --cflags with a sysroot" ${PKG_CONFIG} --cflags ${pkgs})
string(STRIP "${OUT}" cflags_sysroot)
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
separate_arguments(cflags UNIX_COMMAND "${cflags_plain}")
separate_arguments(cflags_s UNIX_COMMAND "${cflags_sysroot}")
foreach(set_name cflags cflags_s)
  foreach(flag ${${set_name}})
    string(REGEX REPLACE "^-I" "" dir "${flag}")
    if(NOT IS_DIRECTORY ${dir} OR NOT EXISTS ${dir}/zelk_fp_detect.h)
      message(FATAL_ERROR "pkg-config gives ${flag}, not the staged header folder")
    endif()
  endforeach()
endforeach()
if(HAVE_FACE_MASK)
  # Linked with --static: Libs.private brings the platform's libraries, which
  # the linker cannot find on its own in a staging folder.
  run_checked("pkg-config --static --libs" ${PKG_CONFIG} --static --libs ${pkgs})
  separate_arguments(libs UNIX_COMMAND "${OUT}")
  run_checked("kit consumer build (pkg-config --static)"
    ${cc} -std=c99 -Wall -Werror ${cflags} ${CONSUMER_SRC}/kit_consumer.c -o ${pcbuild}/kit_consumer ${libs})
  run_target("kit consumer (pkg-config)" ${root}/lib ${pcbuild}/kit_consumer)
  if(NOT OUT MATCHES "kit: zelk v1\\.0\\.0 zelk v1\\.1\\.1")
    message(FATAL_ERROR "kit consumer printed: ${OUT}")
  endif()
endif()
# The example uses the platform's memory calls: the simulator's pkg-config
# file names them (on the camera the vendor's SDK does).
run_checked("pkg-config --cflags --libs with the platform" ${PKG_CONFIG} --cflags --libs zelk_fp_detect zelk_platform)
separate_arguments(flags UNIX_COMMAND "${OUT}")
run_checked("example build (pkg-config)"
  ${cc} -std=c99 -Wall -Werror ${EXAMPLES_SRC}/fp_detect_example.c -o ${pcbuild}/fp_detect_example ${flags})
if(MODELS AND EXISTS ${MODELS}/obj_detect.bin)
  run_target("example (pkg-config)" ${root}/lib ${pcbuild}/fp_detect_example ${MODELS} 2)
  if(NOT OUT MATCHES "frame 1: [0-9]+ events, [0-9]+ tracks")
    message(FATAL_ERROR "example printed: ${OUT}")
  endif()
endif()
unset(ENV{PKG_CONFIG_LIBDIR})

# --- a CMake consumer through find_package alone
set(cargs -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${root} -DZELK_STAGE=${root} -DEXAMPLES_SRC=${EXAMPLES_SRC})
if(TOOLCHAIN)
  # A cross build searches packages in the target's root only: the staged
  # package is named by its folder.
  list(APPEND cargs -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DZELK_CROSS_PREFIX=${CROSS_PREFIX} -DZELK_SYSROOT=${SYSROOT}
       -DZelkCamera_DIR=${root}/lib/cmake/ZelkCamera)
endif()
set(comps "")
if(HAVE_FACE_MASK)
  set(comps "-DZELK_COMPONENTS=fp_detect\\;face_mask\\;thermal_sensor")
endif()
foreach(variant whole components)
  set(cbuild ${STAGE}/consumer-${variant})
  set(extra "")
  if(variant STREQUAL "components")
    if(NOT comps)
      continue()
    endif()
    set(extra ${comps})
  endif()
  run_checked("consumer configure (${variant})" ${CMAKE_COMMAND} -S ${CONSUMER_SRC} -B ${cbuild} ${cargs} ${extra})
  run_checked("consumer build (${variant})" ${CMAKE_COMMAND} --build ${cbuild})
endforeach()
if(HAVE_FACE_MASK)
  run_target("kit consumer (find_package)" ${root}/lib ${STAGE}/consumer-whole/kit_consumer)
  if(NOT OUT MATCHES "kit: zelk v1\\.0\\.0 zelk v1\\.1\\.1")
    message(FATAL_ERROR "kit consumer printed: ${OUT}")
  endif()
endif()

# Unknown components fail, whether required or optional.
foreach(ask "-DZELK_COMPONENTS=fp_detect\\;bogus" "-DZELK_OPTIONAL_COMPONENTS=bogus")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_SRC} -B ${STAGE}/consumer-bogus ${cargs} ${ask}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0 OR NOT err MATCHES "ZelkCamera has no component bogus")
    message(FATAL_ERROR "find_package with an unknown component did not fail as it should (${rc}):\n${out}\n${err}")
  endif()
endforeach()
message(STATUS "install tree, pkg-config and CMake consumers ok")
