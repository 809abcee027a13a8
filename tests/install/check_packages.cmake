# The Debian packages of this build (cmake/package.cmake): builds them with
# cpack, checks their contents and control fields with dpkg-deb, and installs
# them with dpkg into a scratch root that has a package database of its own.
#   cross build: zelk-camera-runtime and zelk-camera-dev (armhf)
#   host build:  zelk-camera-host-kit
function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "${what} failed (${rc}):\n${cmd}\n${out}\n${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
endfunction()

# contents(deb must_have must_not): every path of must_have in the archive
# (as dpkg-deb lists it, "./usr/..."), none of must_not.
function(check_contents deb)
  cmake_parse_arguments(C "" "" "HAS;HAS_NOT" ${ARGN})
  run_checked("dpkg-deb --contents ${deb}" ${DPKG_DEB} --contents ${deb})
  set(listing "${OUT}")
  foreach(p ${C_HAS})
    string(REGEX REPLACE "([.+])" "\\\\\\1" re "${p}")
    if(NOT listing MATCHES " \\./${re}( -> [^\n]*)?\n")
      message(FATAL_ERROR "${deb} does not hold ${p}:\n${listing}")
    endif()
  endforeach()
  foreach(p ${C_HAS_NOT})
    string(REGEX REPLACE "([.+])" "\\\\\\1" re "${p}")
    if(listing MATCHES " \\./${re}( -> [^\n]*)?\n")
      message(FATAL_ERROR "${deb} should not hold ${p}:\n${listing}")
    endif()
  endforeach()
endfunction()

function(check_field deb field want)
  run_checked("dpkg-deb --field ${deb}" ${DPKG_DEB} --field ${deb} ${field})
  string(STRIP "${OUT}" got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${deb}: ${field} is '${got}', not '${want}'")
  endif()
endfunction()

# A scratch root with an empty package database; SEED names host packages
# whose database entries are copied in (the dependencies the root provides).
function(scratch_root root)
  cmake_parse_arguments(S "" "" "SEED;ARCH" ${ARGN})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/var/lib/dpkg/info ${root}/var/lib/dpkg/updates ${root}/var/lib/dpkg/triggers)
  set(status "")
  if(S_SEED)
    run_checked("dpkg-query -s" ${DPKG_QUERY} -s ${S_SEED})
    set(status "${OUT}")
  endif()
  file(WRITE ${root}/var/lib/dpkg/status "${status}")
  run_checked("dpkg --print-architecture" ${DPKG} --print-architecture)
  string(STRIP "${OUT}" native)
  foreach(a ${S_ARCH})
    if(NOT a STREQUAL native)
      run_checked("dpkg --add-architecture ${a}" ${DPKG} --root=${root} --add-architecture ${a})
    endif()
  endforeach()
endfunction()

set(dpkg_opts --log=${WORK}/dpkg.log)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  list(APPEND dpkg_opts --force-not-root)
endif()

# The host kit's maintainer scripts run ldconfig for its libraries in
# /usr/lib. The scratch root has no shell to chroot into, so scripts run
# outside it, with a stand-in ldconfig that only notes the call (the real one
# would rebuild this machine's cache).
list(APPEND dpkg_opts --force-script-chrootless)

function(dpkg_install root)
  if(NOT EXISTS ${WORK}/standin-bin/ldconfig)
    file(MAKE_DIRECTORY ${WORK}/standin-bin)
    file(WRITE ${WORK}/standin-bin/ldconfig "#!/bin/sh\necho \"ldconfig $*\" >> \"${WORK}/ldconfig.calls\"\n")
    file(CHMOD ${WORK}/standin-bin/ldconfig PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${WORK}/standin-bin:$ENV{PATH}"
                          ${DPKG} --root=${root} ${dpkg_opts} -i ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(RC ${rc} PARENT_SCOPE)
  set(ERR "${out}\n${err}" PARENT_SCOPE)
endfunction()

function(expect_installed root)
  foreach(pkg ${ARGN})
    run_checked("dpkg-query" ${DPKG_QUERY} --admindir=${root}/var/lib/dpkg -W -f=\${Status} ${pkg})
    if(NOT OUT STREQUAL "install ok installed")
      message(FATAL_ERROR "${pkg} in ${root}: ${OUT}")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
run_checked("cpack" ${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK}/out)
set(v 1.0.0)

if(CROSSCOMPILING)
  set(runtime ${WORK}/out/zelk-camera-runtime_${v}_${DEB_ARCH}.deb)
  set(dev ${WORK}/out/zelk-camera-dev_${v}_${DEB_ARCH}.deb)
  set(rt_has usr/lib/libfp_detect.so.1 usr/lib/libfp_detect.so.${v} usr/lib/libthermal_sensor.so
      usr/bin/digit_display_4b usr/bin/digit_display_3b usr/bin/pwm_led usr/bin/phy_id)
  set(dev_has usr/include/zelk/zelk_fp_detect.h usr/include/zelk/hisi_image.h usr/lib/libfp_detect.so
      usr/lib/pkgconfig/zelk_fp_detect.pc usr/lib/cmake/ZelkCamera/ZelkCameraConfig.cmake
      usr/lib/cmake/ZelkCamera/ZelkCameraConfigVersion.cmake usr/lib/cmake/ZelkCamera/ZelkCameraTargets.cmake)
  if(HAVE_FACE_MASK)
    list(APPEND rt_has usr/lib/libface_mask.so.1)
    list(APPEND dev_has usr/include/zelk/zelk_face_mask.h usr/lib/libface_mask.so usr/lib/pkgconfig/zelk_face_mask.pc)
  endif()
  # The platform's libraries are the vendor's on the camera; the host
  # programs are not for the camera.
  set(camera_has_not usr/lib/libmpi.so usr/lib/libive.so usr/lib/libnnie.so usr/bin/model_pack usr/bin/camera_sim
      usr/include/zelk/platform/hi_mpi_sys.h)
  check_contents(${runtime} HAS ${rt_has} HAS_NOT usr/lib/libfp_detect.so usr/lib/libthermal_sensor.so.1 usr/include/
                 ${camera_has_not})
  check_contents(${dev} HAS ${dev_has} HAS_NOT usr/lib/libfp_detect.so.1 usr/lib/libthermal_sensor.so ${camera_has_not})
  check_field(${runtime} Architecture ${DEB_ARCH})
  check_field(${dev} Architecture ${DEB_ARCH})
  check_field(${runtime} Depends "")
  check_field(${dev} Depends "zelk-camera-runtime (= ${v})")

  # The development package alone is refused: it needs the runtime.
  set(root ${WORK}/root-dev-alone)
  scratch_root(${root} ARCH ${DEB_ARCH})
  dpkg_install(${root} ${dev})
  if(RC EQUAL 0 OR NOT ERR MATCHES "zelk-camera-runtime")
    message(FATAL_ERROR "the development package installed without the runtime:\n${ERR}")
  endif()

  set(root ${WORK}/root)
  scratch_root(${root} ARCH ${DEB_ARCH})
  dpkg_install(${root} ${runtime} ${dev})
  if(NOT RC EQUAL 0)
    message(FATAL_ERROR "dpkg -i of the camera packages into ${root} failed:\n${ERR}")
  endif()
  expect_installed(${root} zelk-camera-runtime zelk-camera-dev)
  foreach(p ${rt_has} ${dev_has})
    if(NOT EXISTS ${root}/${p})
      message(FATAL_ERROR "${p} not installed into ${root}")
    endif()
  endforeach()
  # The installed development files compile a consumer through pkg-config.
  if(HAVE_FACE_MASK)
    run_checked("pkg-config in the scratch root" ${CMAKE_COMMAND} -E env PKG_CONFIG_SYSROOT_DIR=${root}
                PKG_CONFIG_LIBDIR=${root}/usr/lib/pkgconfig --unset=PKG_CONFIG_PATH
                ${PKG_CONFIG} --cflags zelk_fp_detect zelk_face_mask)
    separate_arguments(cflags UNIX_COMMAND "${OUT}")
    set(cc ${CC})
    if(SYSROOT)
      list(APPEND cc --sysroot=${SYSROOT})
    endif()
    run_checked("consumer compile against the installed package" ${cc} -std=c99 -Wall -Werror ${cflags}
                -c ${CONSUMER_SRC}/kit_consumer.c -o ${WORK}/kit_consumer.o)
  endif()
else()
  set(kit ${WORK}/out/zelk-camera-host-kit_${v}_${DEB_ARCH}.deb)
  set(kit_has usr/bin/camera_sim usr/bin/model_pack usr/lib/libmpi.so usr/lib/libive.so usr/lib/libnnie.so
      usr/lib/libfp_detect.so.1 usr/lib/libfp_detect.so usr/lib/libthermal_sensor.so
      usr/include/zelk/zelk_fp_detect.h usr/include/zelk/platform/hi_mpi_sys.h
      usr/lib/pkgconfig/zelk_fp_detect.pc usr/lib/pkgconfig/zelk_platform.pc
      usr/lib/cmake/ZelkCamera/ZelkCameraConfig.cmake)
  list(APPEND kit_has usr/share/zelk-camera/demo_models/face_detect.bin usr/share/zelk-camera/demo_models/obj_detect.bin
       usr/share/zelk-camera/demo_models/face_mask.bin)
  if(HAVE_FACE_MASK)
    list(APPEND kit_has usr/lib/libface_mask.so.1)
  endif()
  if(HAVE_MODEL_IMPORT)
    list(APPEND kit_has usr/bin/model_import)
  endif()
  check_contents(${kit} HAS ${kit_has})
  check_field(${kit} Architecture ${DEB_ARCH})
  check_field(${kit} Package zelk-camera-host-kit)
  # Depends names every library the programs link outside the kit.
  run_checked("dpkg-deb --field Depends" ${DPKG_DEB} --field ${kit} Depends)
  string(STRIP "${OUT}" kit_depends)
  set(kit_needs libc6 "libstdc\\+\\+6" libgcc-s1 libpng16 libjpeg62-turbo libavcodec libavformat libswscale libavutil)
  if(HAVE_MODEL_IMPORT)
    list(APPEND kit_needs libprotobuf libonnx)
  endif()
  foreach(n ${kit_needs})
    if(NOT kit_depends MATCHES "(^|, )${n}[0-9a-z.-]* \\(>= ")
      message(FATAL_ERROR "host kit Depends lacks ${n}: ${kit_depends}")
    endif()
  endforeach()
  # The package names of Depends ("name (>= v)" entries, ", "-separated).
  string(REGEX REPLACE " \\([^)]*\\)" "" dep_names "${kit_depends}")
  string(REPLACE ", " ";" dep_names "${dep_names}")
  list(REMOVE_DUPLICATES dep_names)

  # Without its libraries the kit is refused: with only the C and C++
  # libraries, the codecs are missing ...
  set(root ${WORK}/root-empty)
  scratch_root(${root} SEED libc6 libstdc++6 libgcc-s1)
  dpkg_install(${root} ${kit})
  if(RC EQUAL 0 OR NOT ERR MATCHES "libpng16")
    message(FATAL_ERROR "the host kit installed into a root without libpng:\n${ERR}")
  endif()
  # ... with this machine's packages of every dependency it installs.
  set(root ${WORK}/root)
  scratch_root(${root} SEED ${dep_names})
  dpkg_install(${root} ${kit})
  if(NOT RC EQUAL 0)
    message(FATAL_ERROR "dpkg -i of the host kit into ${root} failed:\n${ERR}")
  endif()
  expect_installed(${root} zelk-camera-host-kit)
  if(NOT EXISTS ${WORK}/ldconfig.calls)
    message(FATAL_ERROR "the host kit's installation did not run ldconfig for its libraries")
  endif()
  # The installed programs find the kit's libraries beside them.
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
endif()
message(STATUS "packages ok")
