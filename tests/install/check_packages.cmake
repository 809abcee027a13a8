# The Debian packages of this build (cmake/package.cmake): builds them with
# cpack, checks their contents and control fields with dpkg-deb, and installs
# them with dpkg into scratch roots that have a package database of their own.
#   cross build: zelk-camera-runtime, zelk-camera-dev, zelk-camera-tools (armhf)
#   host build:  zelk-camera-runtime, zelk-camera-dev, zelk-camera-host-tools
# Every package: copyright and changelog.Debian.gz in /usr/share/doc/<package>,
# its Multi-Arch field, stripped ELF files whose debug symbols are in the
# package's -dbgsym archive under their build ID, no file of ours directly in
# the public library folder under a name that is not ours (the simulator's
# generic names only in its private folder, no path an installed package of
# this machine owns). The host kit's installed programs run, its manual pages
# render, and consumers built against the installed root run with an Open
# MPI-like libmpi.so in the system's library folder.
cmake_minimum_required(VERSION 3.18)
include(${CMAKE_CURRENT_LIST_DIR}/package_checks.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
run_checked("cpack" ${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK}/out)
set(v 1.0.0)
set(L usr/lib/${TRIPLET})
foreach(p runtime dev)
  set(${p} ${WORK}/out/zelk-camera-${p}_${v}_${DEB_ARCH}.deb)
endforeach()

# Contents of every package (paths as dpkg-deb lists them, without "./").
set(rt_has ${L}/libfp_detect.so.1 ${L}/libfp_detect.so.${v} ${L}/libthermal_sensor.so)
set(dev_has usr/include/zelk/zelk_fp_detect.h usr/include/zelk/hisi_image.h ${L}/libfp_detect.so
    ${L}/pkgconfig/zelk_fp_detect.pc ${L}/cmake/ZelkCamera/ZelkCameraConfig.cmake
    ${L}/cmake/ZelkCamera/ZelkCameraConfigVersion.cmake ${L}/cmake/ZelkCamera/ZelkCameraTargets.cmake)
if(HAVE_FACE_MASK)
  list(APPEND rt_has ${L}/libface_mask.so.1)
  list(APPEND dev_has usr/include/zelk/zelk_face_mask.h ${L}/libface_mask.so ${L}/pkgconfig/zelk_face_mask.pc)
endif()
set(sim_files ${L}/zelk-sim/libmpi.so ${L}/zelk-sim/libive.so ${L}/zelk-sim/libnnie.so)
set(generic_names ${L}/libmpi.so ${L}/libive.so ${L}/libnnie.so usr/lib/libmpi.so usr/lib/libive.so usr/lib/libnnie.so
    usr/lib/libfp_detect.so.1)
set(tool_bins usr/bin/camera_sim usr/bin/model_pack)
if(HAVE_MODEL_IMPORT)
  list(APPEND tool_bins usr/bin/model_import)
endif()
set(device_bins usr/bin/digit_display_4b usr/bin/digit_display_3b usr/bin/pwm_led usr/bin/phy_id)

if(CROSSCOMPILING)
  set(tools ${WORK}/out/zelk-camera-tools_${v}_${DEB_ARCH}.deb)
  set(debs ${runtime} ${dev} ${tools})
  check_contents(${runtime} HAS ${rt_has} HAS_NOT ${L}/libfp_detect.so ${L}/libthermal_sensor.so.1 usr/include/
                 ${sim_files} ${generic_names} usr/bin/)
  check_contents(${dev} HAS ${dev_has} HAS_NOT ${L}/libfp_detect.so.1 ${L}/libthermal_sensor.so ${sim_files}
                 ${generic_names} usr/include/zelk/platform/hi_mpi_sys.h ${L}/pkgconfig/zelk_platform.pc)
  check_contents(${tools} HAS ${device_bins} HAS_NOT usr/bin/camera_sim ${L}/)
  # The C and C++ libraries the configure step found (glibc of the sysroot,
  # the toolchain's libstdc++ and libgcc_s).
  if(NOT TARGET_LIBC MATCHES "^glibc ([0-9.]+)$")
    message(FATAL_ERROR "cross build reports C library '${TARGET_LIBC}', not glibc")
  endif()
  string(REPLACE "." "\\." glibc_re "${CMAKE_MATCH_1}")
  set(want_sys "libc6 \\(>= ${glibc_re}\\), libgcc-s1 \\(>= [0-9.]+\\), libstdc\\+\\+6 \\(>= [0-9]+\\)")
  check_field_matches(${runtime} Depends "^${want_sys}$")
  check_field_matches(${tools} Depends "^${want_sys}$")
  check_field(${dev} Depends "zelk-camera-runtime (= ${v})")
  check_field(${tools} Multi-Arch foreign)
else()
  set(tools ${WORK}/out/zelk-camera-host-tools_${v}_${DEB_ARCH}.deb)
  set(debs ${runtime} ${dev} ${tools})
  set(tools_has ${tool_bins} usr/share/zelk-camera/demo_models/face_detect.bin
      usr/share/zelk-camera/demo_models/obj_detect.bin usr/share/zelk-camera/demo_models/face_mask.bin
      usr/share/man/man1/camera_sim.1.gz usr/share/man/man1/model_pack.1.gz)
  if(HAVE_MODEL_IMPORT)
    list(APPEND tools_has usr/share/man/man1/model_import.1.gz)
  endif()
  check_contents(${runtime} HAS ${rt_has} ${sim_files} HAS_NOT ${generic_names} usr/include/ usr/bin/ ${L}/libfp_detect.so)
  check_contents(${dev} HAS ${dev_has} usr/include/zelk/platform/hi_mpi_sys.h ${L}/pkgconfig/zelk_platform.pc
                 HAS_NOT ${L}/libfp_detect.so.1 ${sim_files} ${generic_names})
  # The library-only user does not get the programs (and their FFmpeg and
  # ONNX dependencies); the device tools are not for a PC.
  check_contents(${tools} HAS ${tools_has} HAS_NOT ${L}/ ${device_bins} usr/include/)
  run_checked("dpkg-deb --field Depends" ${DPKG_DEB} --field ${runtime} Depends)
  string(STRIP "${OUT}" rt_depends)
  foreach(n libc6 "libstdc\\+\\+6" libgcc-s1)
    if(NOT rt_depends MATCHES "(^|, )${n} \\(>= ")
      message(FATAL_ERROR "runtime Depends lacks ${n}: ${rt_depends}")
    endif()
  endforeach()
  if(rt_depends MATCHES "libav|libpng|libjpeg|libonnx|libprotobuf")
    message(FATAL_ERROR "the libraries' package pulls the tools' dependencies: ${rt_depends}")
  endif()
  check_field(${dev} Depends "zelk-camera-runtime (= ${v})")
  # Depends of the tools names our runtime and every library they link
  # outside the kit.
  run_checked("dpkg-deb --field Depends" ${DPKG_DEB} --field ${tools} Depends)
  string(STRIP "${OUT}" tools_depends)
  set(tools_needs "zelk-camera-runtime \\(= ${v}\\)" "libc6 \\(>= " "libstdc\\+\\+6 \\(>= " "libpng16[0-9a-z.-]* \\(>= "
      "libjpeg62-turbo \\(>= " "libavcodec[0-9]* \\(>= " "libavformat[0-9]* \\(>= " "libswscale[0-9]* \\(>= "
      "libavutil[0-9]* \\(>= " "libfreetype6 \\(>= " "fonts-dejavu-core"
      "libmosquitto1 \\(>= ")
  if(HAVE_MODEL_IMPORT)
    list(APPEND tools_needs "libprotobuf[0-9]* \\(>= " "libonnx[0-9]* \\(>= ")
  endif()
  foreach(n ${tools_needs})
    if(NOT tools_depends MATCHES "(^|, )${n}")
      message(FATAL_ERROR "host tools' Depends lacks ${n}: ${tools_depends}")
    endif()
  endforeach()
  check_field(${tools} Multi-Arch foreign)
endif()
foreach(deb ${runtime} ${dev})
  check_field(${deb} Multi-Arch same)
endforeach()
foreach(deb ${debs})
  check_field(${deb} Architecture ${DEB_ARCH})
  check_field(${deb} Version ${v})
  check_package_files(${deb} ${WORK}/x)
endforeach()
# Each package with ELF files has its debug symbols; none without.
if(EXISTS ${WORK}/out/zelk-camera-dev-dbgsym_${v}_${DEB_ARCH}.ddeb)
  message(FATAL_ERROR "a -dbgsym package for the development files, which hold no program")
endif()

# --- installation into scratch roots
if(CROSSCOMPILING)
  # The development package alone is refused: it needs the runtime.
  set(root ${WORK}/root-dev-alone)
  scratch_root(${root} ARCH ${DEB_ARCH})
  dpkg_install(${root} ${dev})
  if(RC EQUAL 0 OR NOT ERR MATCHES "zelk-camera-runtime")
    message(FATAL_ERROR "the development package installed without the runtime:\n${ERR}")
  endif()
  # Without the target's C and C++ libraries the runtime is refused ...
  set(root ${WORK}/root-empty)
  scratch_root(${root} ARCH ${DEB_ARCH})
  dpkg_install(${root} ${runtime})
  if(RC EQUAL 0 OR NOT ERR MATCHES "libc6")
    message(FATAL_ERROR "the runtime installed into a root without the C library:\n${ERR}")
  endif()
  # ... with them (this machine's entries, the same Debian release, for the
  # target's architecture) every package installs.
  set(root ${WORK}/root)
  scratch_root(${root} ARCH ${DEB_ARCH} SEED_FOR ${DEB_ARCH} libc6 libstdc++6 libgcc-s1)
  dpkg_install(${root} ${runtime} ${dev} ${tools})
  if(NOT RC EQUAL 0)
    message(FATAL_ERROR "dpkg -i of the camera packages into ${root} failed:\n${ERR}")
  endif()
  expect_installed(${root} zelk-camera-runtime zelk-camera-dev zelk-camera-tools)
  foreach(p ${rt_has} ${dev_has} ${device_bins})
    if(NOT EXISTS ${root}/${p})
      message(FATAL_ERROR "${p} not installed into ${root}")
    endif()
  endforeach()
  # The installed development files compile a consumer through pkg-config.
  if(HAVE_FACE_MASK)
    run_checked("pkg-config in the scratch root" ${CMAKE_COMMAND} -E env PKG_CONFIG_SYSROOT_DIR=${root}
                PKG_CONFIG_LIBDIR=${root}/${L}/pkgconfig --unset=PKG_CONFIG_PATH
                ${PKG_CONFIG} --cflags zelk_fp_detect zelk_face_mask)
    separate_arguments(cflags UNIX_COMMAND "${OUT}")
    set(cc ${CC})
    if(SYSROOT)
      list(APPEND cc --sysroot=${SYSROOT})
    endif()
    run_checked("consumer compile against the installed package" ${cc} -std=c99 -Wall -Werror ${cflags}
                -c ${CONSUMER_SRC}/kit_consumer.c -o ${WORK}/kit_consumer.o)
  endif()
  message(STATUS "packages ok")
  return()
endif()

# Host: the tools without the libraries are refused; with only the C and C++
# libraries the codecs are missing ...
set(root ${WORK}/root-empty)
scratch_root(${root} SEED libc6 libstdc++6 libgcc-s1)
dpkg_install(${root} ${runtime} ${tools})
if(RC EQUAL 0 OR NOT ERR MATCHES "libpng16")
  message(FATAL_ERROR "the host tools installed into a root without libpng:\n${ERR}")
endif()
# ... the libraries alone need no more than those.
set(root ${WORK}/root-libs)
scratch_root(${root} SEED libc6 libstdc++6 libgcc-s1)
dpkg_install(${root} ${runtime} ${dev})
if(NOT RC EQUAL 0)
  message(FATAL_ERROR "the libraries and development files did not install with the C and C++ libraries only:\n${ERR}")
endif()
# With this machine's packages of every dependency all three install.
string(REGEX REPLACE " \\([^)]*\\)" "" dep_names "${tools_depends}, ${rt_depends}")
string(REPLACE ", " ";" dep_names "${dep_names}")
list(REMOVE_ITEM dep_names zelk-camera-runtime)
list(REMOVE_DUPLICATES dep_names)
set(root ${WORK}/root)
scratch_root(${root} SEED ${dep_names})
dpkg_install(${root} ${runtime} ${dev} ${tools})
if(NOT RC EQUAL 0)
  message(FATAL_ERROR "dpkg -i of the host packages into ${root} failed:\n${ERR}")
endif()
expect_installed(${root} zelk-camera-runtime zelk-camera-dev zelk-camera-host-tools)
if(NOT EXISTS ${WORK}/ldconfig.calls)
  message(FATAL_ERROR "the runtime's installation did not run ldconfig for its libraries")
endif()

# The installed programs find the kit's libraries and the simulator.
run_checked("installed camera_sim --help" ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
            ${root}/usr/bin/camera_sim --help)
if(NOT OUT MATCHES "--models")
  message(FATAL_ERROR "installed camera_sim --help printed:\n${OUT}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${root}/usr/bin/model_pack
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT "${out}${err}" MATCHES "model_pack")
  message(FATAL_ERROR "installed model_pack without arguments: ${rc}\n${out}\n${err}")
endif()
if(HAVE_MODEL_IMPORT)
  run_checked("installed model_import --help" ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
              ${root}/usr/bin/model_import --help)
  if(NOT OUT MATCHES "--output")
    message(FATAL_ERROR "installed model_import --help printed:\n${OUT}")
  endif()
endif()
# The installed demo runs on the models installed with it.
file(REAL_PATH ${root}/usr/share/zelk-camera/demo_models demo_models)
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                        ${root}/usr/bin/camera_sim --demo --demo-dir ${WORK}/demo
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err MATCHES "Models: ${demo_models}\n" OR NOT out MATCHES "\"summary\":{[^\n]*\"frames\":32")
  message(FATAL_ERROR "installed camera_sim demo (${rc}):\n${err}\n${out}")
endif()

# Manual pages: `man camera_sim` over the installed pages, and each page
# renders from its file (overstrike bold and underline taken out).
string(ASCII 8 bs)
function(man_text)
  run_checked("man ${ARGN}" ${CMAKE_COMMAND} -E env MANWIDTH=80 ${MAN} -P cat ${ARGN})
  string(REGEX REPLACE "[^\n]${bs}" "" text "${OUT}")
  set(OUT "${text}" PARENT_SCOPE)
endfunction()
man_text(-M ${root}/usr/share/man camera_sim)
if(NOT OUT MATCHES "camera_sim" OR NOT OUT MATCHES "--models")
  message(FATAL_ERROR "man camera_sim printed:\n${OUT}")
endif()
foreach(page ${tools_has})
  if(page MATCHES "^usr/share/man/man1/(.*)\\.1\\.gz$")
    set(tool ${CMAKE_MATCH_1})
    man_text(-l ${root}/${page})
    if(NOT OUT MATCHES "NAME[^\n]*\n *${tool} +- ")
      message(FATAL_ERROR "man -l ${page} printed:\n${OUT}")
    endif()
  endif()
endforeach()

# Open MPI's development package puts its libmpi.so into the system's
# library folder, where the runtime's libraries are too. A stand-in with the
# same file names (and none of the platform's calls) goes there; consumers
# built through pkg-config and through CMake against the installed root then
# run under the loader with that root as the system (qemu-x86_64 -L: the
# root's folders stand for the system's, searched after RUNPATH), every
# symbol bound at start. Found before the simulator, the stand-in fails them.
set(ompi ${WORK}/ompi)
file(MAKE_DIRECTORY ${ompi})
file(WRITE ${ompi}/mpi.c "int MPI_Init(int *argc, char ***argv) { (void)argc; (void)argv; return 0; }\n")
run_checked("stand-in libmpi" ${CC} -shared -fPIC -Wl,-soname,libmpi.so.40 ${ompi}/mpi.c -o ${root}/${L}/libmpi.so.40)
file(CREATE_LINK libmpi.so.40 ${root}/${L}/libmpi.so SYMBOLIC)
if(NOT QEMU_HOST)
  message(FATAL_ERROR "no qemu user emulator for this machine (qemu-user): the consumers cannot run against the root")
endif()
function(run_in_root what)
  run_checked("${what}" ${QEMU_HOST} -E LD_BIND_NOW=1 -U LD_LIBRARY_PATH -L ${root} ${ARGN})
  set(OUT "${OUT}" PARENT_SCOPE)
endfunction()
set(pcbuild ${WORK}/pc-consumer)
file(MAKE_DIRECTORY ${pcbuild})
set(pcenv ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${root}/${L}/pkgconfig --unset=PKG_CONFIG_PATH
    --unset=PKG_CONFIG_SYSROOT_DIR)
if(HAVE_FACE_MASK)
  run_checked("pkg-config" ${pcenv} ${PKG_CONFIG} --cflags --libs zelk_fp_detect zelk_face_mask)
  separate_arguments(flags UNIX_COMMAND "${OUT}")
  run_checked("kit consumer (pkg-config)" ${CC} -std=c99 -Wall -Werror ${CONSUMER_SRC}/kit_consumer.c
              -o ${pcbuild}/kit_consumer ${flags})
  run_in_root("kit consumer (pkg-config) beside Open MPI's libmpi.so" ${pcbuild}/kit_consumer)
  if(NOT OUT MATCHES "kit: zelk v1\\.0\\.0 zelk v1\\.1\\.1")
    message(FATAL_ERROR "kit consumer printed: ${OUT}")
  endif()
endif()
run_checked("pkg-config with the platform" ${pcenv} ${PKG_CONFIG} --cflags --libs zelk_fp_detect zelk_platform)
separate_arguments(flags UNIX_COMMAND "${OUT}")
run_checked("example (pkg-config)" ${CC} -std=c99 -Wall -Werror ${EXAMPLES_SRC}/fp_detect_example.c
            -o ${pcbuild}/fp_detect_example ${flags})
run_in_root("example (pkg-config) beside Open MPI's libmpi.so" ${pcbuild}/fp_detect_example
            /usr/share/zelk-camera/demo_models 2)
if(NOT OUT MATCHES "frame 1: [0-9]+ events, [0-9]+ tracks")
  message(FATAL_ERROR "example printed: ${OUT}")
endif()
# CMake: README's lines, find_package and the Zelk:: targets. The root's
# library folder is the system's for this build too: an implicit link
# folder, to which CMake writes no search path into the programs.
set(cbuild ${WORK}/cmake-consumer)
run_checked("CMake consumer configure" ${CMAKE_COMMAND} -S ${CONSUMER_SRC} -B ${cbuild} -G ${GENERATOR}
            -DCMAKE_PREFIX_PATH=${root}/usr -DEXAMPLES_SRC=${EXAMPLES_SRC}
            -DCMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES=${root}/${L})
run_checked("CMake consumer build" ${CMAKE_COMMAND} --build ${cbuild})
run_in_root("example (find_package) beside Open MPI's libmpi.so" ${cbuild}/fp_detect_example
            /usr/share/zelk-camera/demo_models 2)
if(NOT OUT MATCHES "frame 1: [0-9]+ events, [0-9]+ tracks")
  message(FATAL_ERROR "example (find_package) printed: ${OUT}")
endif()
if(HAVE_FACE_MASK)
  run_in_root("kit consumer (find_package) beside Open MPI's libmpi.so" ${cbuild}/kit_consumer)
  if(NOT OUT MATCHES "kit: zelk v1\\.0\\.0 zelk v1\\.1\\.1")
    message(FATAL_ERROR "kit consumer (find_package) printed: ${OUT}")
  endif()
endif()
message(STATUS "packages ok")
