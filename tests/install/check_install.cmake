# The install tree as a firmware build gets it. Stages the components into
# DESTDIR folders and checks:
#   - a runtime-only install: the libraries with their SONAMEs in LIBDIR
#     (lib/<triplet>), the thermal plug-in under its plain file name; no
#     development files, no tools; the tools component has the tools;
#   - the whole kit (runtime, tools, dev, simulator, simulator_dev,
#     host_tools): headers, links, pkg-config files, CMake package, the
#     simulator in LIBDIR/zelk-sim only, model_pack, model_import; the
#     staged camera_sim runs its demo on the models staged with it;
#   - a C consumer compiled and linked through pkg-config alone in the
#     staging folder (plain and --static, with and without
#     PKG_CONFIG_SYSROOT_DIR), and run; on the host the plain link runs with
#     only the kit's LIBDIR on the search path (the simulator found through
#     the libraries' RUNPATH);
#   - a CMake consumer through find_package alone, with and without
#     components, the frame-feeding example through Zelk::platform; an
#     unknown component fails find_package.
# Everything with the build's own compiler (host or armhf; armhf programs run
# under the emulator).
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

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
set(L ${LIBDIR})
stage(${STAGE}/runtime runtime)
expect_files(${rt} ${L}/libfp_detect.so.1 ${L}/libthermal_sensor.so)
expect_no_files(${rt} ${L}/libfp_detect.so ${L}/libthermal_sensor.so.1 include ${L}/pkgconfig ${L}/cmake
                ${L}/libmpi.so ${L}/zelk-sim bin)
if(NOT L STREQUAL "lib")
  expect_no_files(${rt} lib/libfp_detect.so.1)
endif()
if(IS_SYMLINK ${rt}/${L}/libthermal_sensor.so)
  message(FATAL_ERROR "libthermal_sensor.so of the runtime is a link; the ISP framework opens the plug-in itself")
endif()
expect_soname(${rt}/${L}/libfp_detect.so.1 libfp_detect.so.1)
expect_soname(${rt}/${L}/libthermal_sensor.so libthermal_sensor.so)
if(HAVE_FACE_MASK)
  expect_files(${rt} ${L}/libface_mask.so.1)
  expect_soname(${rt}/${L}/libface_mask.so.1 libface_mask.so.1)
endif()
stage(${STAGE}/tools tools)
expect_files(${STAGE}/tools/usr bin/digit_display_4b bin/digit_display_3b bin/pwm_led bin/phy_id)
expect_no_files(${STAGE}/tools/usr lib)

# --- the whole kit
set(root ${STAGE}/kit/usr)
stage(${STAGE}/kit runtime tools dev simulator simulator_dev host_tools)
expect_files(${root}
  include/zelk/zelk_fp_detect.h include/zelk/hisi_image.h include/zelk/platform/hi_mpi_sys.h
  ${L}/libfp_detect.so ${L}/libfp_detect.so.1 ${L}/libthermal_sensor.so
  ${L}/pkgconfig/zelk_fp_detect.pc ${L}/pkgconfig/zelk_platform.pc
  ${L}/cmake/ZelkCamera/ZelkCameraConfig.cmake ${L}/cmake/ZelkCamera/ZelkCameraTargets.cmake
  ${L}/zelk-sim/libmpi.so ${L}/zelk-sim/libive.so ${L}/zelk-sim/libnnie.so bin/model_pack)
# The simulator's generic names stay in its private folder.
expect_no_files(${root} ${L}/libmpi.so ${L}/libive.so ${L}/libnnie.so lib/libmpi.so)
if(HAVE_FACE_MASK)
  expect_files(${root} include/zelk/zelk_face_mask.h ${L}/libface_mask.so ${L}/pkgconfig/zelk_face_mask.pc)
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
# The prefix is as many ".." above the pkgconfig folder as it lies below it;
# the host build's platform libraries are the simulator's private ones.
file(READ ${root}/${L}/pkgconfig/zelk_fp_detect.pc pc)
string(REGEX REPLACE "[^/]+" ".." up "${L}/pkgconfig")
string(REPLACE "." "\\." up "${up}")
if(EMULATOR)
  set(want_private "-lmpi -live -lnnie")
else()
  set(want_private "\\\${libdir}/zelk-sim/libmpi\\.so \\\${libdir}/zelk-sim/libive\\.so \\\${libdir}/zelk-sim/libnnie\\.so")
endif()
if(NOT pc MATCHES "^prefix=\\\${pcfiledir}/${up}\n" OR NOT pc MATCHES "\nLibs.private: ${want_private}\n")
  message(FATAL_ERROR "zelk_fp_detect.pc is wrong:\n${pc}")
endif()

# --- a C consumer through pkg-config alone
set(pcbuild ${STAGE}/pc-consumer)
file(MAKE_DIRECTORY ${pcbuild})
set(ENV{PKG_CONFIG_LIBDIR} ${root}/${L}/pkgconfig)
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
# The platform's libraries for a run of the target's programs: on the host
# the libraries' RUNPATH finds the simulator, so only the kit's LIBDIR is
# on the search path (as the system's library folder would be); the cross
# build's libraries carry no search path (on the camera the vendor's
# libraries are in the loader's folders), so the staged simulator is named.
set(run_libdir ${root}/${L})
if(EMULATOR)
  set(run_libdir "${root}/${L}:${root}/${L}/zelk-sim")
endif()
if(HAVE_FACE_MASK)
  # Linked with --static: Libs.private brings the platform's libraries, which
  # the linker cannot find on its own in a staging folder; the cross build's
  # name no folder (the vendor's are the sysroot's), so the platform's own
  # flags (here the staged simulator's folder) come with them.
  run_checked("pkg-config --static --libs" ${PKG_CONFIG} --static --libs ${pkgs})
  separate_arguments(libs UNIX_COMMAND "${OUT}")
  if(EMULATOR)
    list(APPEND libs -L${root}/${L}/zelk-sim)
  endif()
  run_checked("kit consumer build (pkg-config --static)"
    ${cc} -std=c99 -Wall -Werror ${cflags} ${CONSUMER_SRC}/kit_consumer.c -o ${pcbuild}/kit_consumer ${libs})
  run_target("kit consumer (pkg-config)" ${run_libdir} ${pcbuild}/kit_consumer)
  if(NOT OUT MATCHES "kit: zelk v1\\.0\\.0 zelk v1\\.1\\.1")
    message(FATAL_ERROR "kit consumer printed: ${OUT}")
  endif()
  if(NOT EMULATOR)
    # A plain link: the linker finds the simulator through the libraries'
    # RUNPATH, and so does the loader.
    run_checked("pkg-config --libs" ${PKG_CONFIG} --libs ${pkgs})
    separate_arguments(libs UNIX_COMMAND "${OUT}")
    run_checked("kit consumer build (pkg-config)"
      ${cc} -std=c99 -Wall -Werror ${cflags} ${CONSUMER_SRC}/kit_consumer.c -o ${pcbuild}/kit_consumer_dyn ${libs})
    run_target("kit consumer (pkg-config, plain link)" ${run_libdir} ${pcbuild}/kit_consumer_dyn)
    if(NOT OUT MATCHES "kit: zelk v1\\.0\\.0 zelk v1\\.1\\.1")
      message(FATAL_ERROR "kit consumer printed: ${OUT}")
    endif()
  endif()
endif()
# The example uses the platform's memory calls: the simulator's pkg-config
# file names them (on the camera the vendor's SDK does).
run_checked("pkg-config --cflags --libs with the platform" ${PKG_CONFIG} --cflags --libs zelk_fp_detect zelk_platform)
separate_arguments(flags UNIX_COMMAND "${OUT}")
run_checked("example build (pkg-config)"
  ${cc} -std=c99 -Wall -Werror ${EXAMPLES_SRC}/fp_detect_example.c -o ${pcbuild}/fp_detect_example ${flags})
if(MODELS AND EXISTS ${MODELS}/obj_detect.bin)
  run_target("example (pkg-config)" ${run_libdir} ${pcbuild}/fp_detect_example ${MODELS} 2)
  if(NOT OUT MATCHES "frame 1: [0-9]+ events, [0-9]+ tracks")
    message(FATAL_ERROR "example printed: ${OUT}")
  endif()
endif()
unset(ENV{PKG_CONFIG_LIBDIR})

# --- a CMake consumer through find_package alone
set(cargs -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${root} -DEXAMPLES_SRC=${EXAMPLES_SRC})
if(TOOLCHAIN)
  # A cross build searches packages in the target's root only: the staged
  # package is named by its folder.
  # The libraries' platform dependencies are the vendor's, in the sysroot,
  # on the camera; here the staged simulator is named for the linker.
  list(APPEND cargs -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DZELK_CROSS_PREFIX=${CROSS_PREFIX} -DZELK_SYSROOT=${SYSROOT}
       -DZelkCamera_DIR=${root}/${L}/cmake/ZelkCamera -DCMAKE_EXE_LINKER_FLAGS=-Wl,-rpath-link,${root}/${L}/zelk-sim)
endif()
set(comps "")
if(HAVE_FACE_MASK)
  set(comps "-DZELK_COMPONENTS=fp_detect\\;face_mask\\;thermal_sensor\\;platform")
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
  run_target("kit consumer (find_package)" ${run_libdir} ${STAGE}/consumer-whole/kit_consumer)
  if(NOT OUT MATCHES "kit: zelk v1\\.0\\.0 zelk v1\\.1\\.1")
    message(FATAL_ERROR "kit consumer printed: ${OUT}")
  endif()
endif()
# The frame-feeding example built from README's lines (Zelk::fp_detect,
# Zelk::platform) runs on the demo's models.
if(MODELS AND EXISTS ${MODELS}/obj_detect.bin)
  run_target("example (find_package)" ${run_libdir} ${STAGE}/consumer-whole/fp_detect_example ${MODELS} 2)
  if(NOT OUT MATCHES "frame 1: [0-9]+ events, [0-9]+ tracks")
    message(FATAL_ERROR "example (find_package) printed: ${OUT}")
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
