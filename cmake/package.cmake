# Debian packages of the kit (CPack, DEB generator), made from the install
# components of cmake/install.cmake. The same package names in both
# architectures, so Debian's cross set-up installs the host's and the
# camera's side by side (Multi-Arch: same, files in lib/<triplet>):
#   zelk-camera-runtime      runtime: the analysis libraries and the thermal
#                            plug-in; in the host build also the platform
#                            simulator (simulator, in lib/<triplet>/zelk-sim)
#   zelk-camera-dev          dev: headers, development links, pkg-config, the
#                            CMake package; in the host build also the
#                            platform headers and zelk_platform.pc
#   cross build for the camera (armhf) only:
#     zelk-camera-tools      tools: the device tools (Multi-Arch: foreign)
#   host build only:
#     zelk-camera-host-tools host_tools: camera_sim, model_pack, model_import,
#                            the demo's models, manual pages (FFmpeg, ONNX ...)
# Every package holds /usr/share/doc/<package>/copyright and
# changelog.Debian.gz; ELF files are stripped, their debug symbols go into
# <package>-dbgsym (.ddeb, /usr/lib/debug/.build-id). The build type should
# carry -g (RelWithDebInfo; `./run package` builds Release with -g).
# `./run package` builds both configurations and their packages;
# `cpack --config build/<cfg>/CPackConfig.cmake` builds one configuration's.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelk-camera)
set(CPACK_PACKAGE_VENDOR "Zelk")
set(CPACK_PACKAGE_CONTACT "Zelk camera developers <camera-dev@zelk.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it before every
# package's own description, whose first line is the package's summary.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION embedded)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZELK_DEB_ARCH})
# Split debug symbols; the target's own binutils strip and split (the
# host's objcopy need not know ARM).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})

set(_zelk_ver "${PROJECT_VERSION}")
if(CMAKE_CROSSCOMPILING)
  set(_zelk_packages runtime dev tools)
  set(CPACK_COMPONENTS_ALL runtime dev tools)
  set(CPACK_COMPONENT_RUNTIME_GROUP runtime)
  set(CPACK_COMPONENT_DEV_GROUP dev)
  set(CPACK_COMPONENT_TOOLS_GROUP tools)
  # The C and C++ libraries the files need: at least the sysroot's C library
  # (the configure step's report) and the toolchain's libstdc++ (its GCC
  # version numbers Debian's libstdc++6 and libgcc-s1). A root file system
  # that is not Debian's (uClibc, musl) has no such packages: no Depends then. (D-033)
  set(_zelk_sysdeps "")
  if(ZELK_TARGET_LIBC MATCHES "^glibc ([0-9]+\\.[0-9]+)$")
    set(_zelk_glibc ${CMAKE_MATCH_1})
    string(REGEX MATCH "^[0-9]+" _zelk_gcc "${CMAKE_CXX_COMPILER_VERSION}")
    set(_zelk_sysdeps "libc6 (>= ${_zelk_glibc}), libgcc-s1 (>= 3.5), libstdc++6 (>= ${_zelk_gcc})")
    unset(_zelk_glibc)
    unset(_zelk_gcc)
  endif()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${_zelk_sysdeps}")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_zelk_sysdeps}")
  unset(_zelk_sysdeps)
  # The camera's rootfs brings the vendor's libmpi/libive/libnnie, not as
  # Debian packages: they are not named.
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
      "Zelk AI camera libraries\nlibfp_detect, libface_mask and the thermal sensor plug-in libthermal_sensor.so,\nbuilt for the camera; they link the platform's libmpi, libive and libnnie.")
  set(CPACK_DEBIAN_DEV_DESCRIPTION
      "Zelk AI camera libraries: development files\nPublic headers, development links, pkg-config files (zelk_fp_detect,\nzelk_face_mask) and the CMake package ZelkCamera.")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zelk-camera-tools)
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION
      "Zelk AI camera device tools\ndigit_display_4b, digit_display_3b, pwm_led and phy_id.")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION embedded)
else()
  set(_zelk_packages runtime dev host_tools)
  set(CPACK_COMPONENTS_ALL runtime simulator dev simulator_dev host_tools)
  set(CPACK_COMPONENT_RUNTIME_GROUP runtime)
  set(CPACK_COMPONENT_SIMULATOR_GROUP runtime)
  set(CPACK_COMPONENT_DEV_GROUP dev)
  set(CPACK_COMPONENT_SIMULATOR_DEV_GROUP dev)
  set(CPACK_COMPONENT_HOST_TOOLS_GROUP host_tools)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
      "Zelk AI camera libraries with the platform simulator\nlibfp_detect, libface_mask and the thermal sensor plug-in built for this\nmachine, over the platform simulator (libmpi, libive, libnnie in the\nprivate folder zelk-sim): host-side integration.")
  set(CPACK_DEBIAN_DEV_DESCRIPTION
      "Zelk AI camera libraries: development files\nPublic headers, development links, pkg-config files (zelk_fp_detect,\nzelk_face_mask, zelk_platform), the platform headers and the CMake package\nZelkCamera (with Zelk::platform).")
  set(CPACK_DEBIAN_HOST_TOOLS_PACKAGE_NAME zelk-camera-host-tools)
  set(CPACK_DEBIAN_HOST_TOOLS_DESCRIPTION
      "Zelk AI camera host tools: camera_sim, model_pack, model_import\ncamera_sim runs the camera's analysis on recorded frames, with its demo's\nmodels; model_pack packs network images into model files; model_import\nconverts ONNX networks.")
  set(CPACK_DEBIAN_HOST_TOOLS_PACKAGE_SECTION devel)
  # Dependencies outside the kit (C and C++ libraries, codecs, protobuf and
  # ONNX) come from dpkg-shlibdeps over the packaged files; it finds our own
  # libraries (needed by the tools, packaged apart) in the build tree. (D-044)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_HOST_TOOLS_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
  foreach(_zelk_t fp_detect face_mask thermal_sensor mpi ive nnie)
    if(TARGET ${_zelk_t})
      get_target_property(_zelk_d ${_zelk_t} BINARY_DIR)
      list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_zelk_d})
    endif()
  endforeach()
  unset(_zelk_t)
  unset(_zelk_d)
  # camera_sim's annotated pictures draw their text in DejaVu Sans.
  set(CPACK_DEBIAN_HOST_TOOLS_PACKAGE_DEPENDS "zelk-camera-runtime (= ${_zelk_ver}), fonts-dejavu-core")
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME zelk-camera-runtime)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME zelk-camera-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "zelk-camera-runtime (= ${_zelk_ver})")

# Multi-Arch fields (CPack writes none; cmake/deb_fields.cmake adds them after
# packaging): the libraries and development files of both architectures
# install together; the programs serve any architecture.
set(CPACK_ZELK_MULTIARCH "zelk-camera-runtime=same;zelk-camera-dev=same;zelk-camera-tools=foreign;zelk-camera-host-tools=foreign")
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_fields.cmake)
find_program(ZELK_DPKG_DEB dpkg-deb)
set(CPACK_ZELK_DPKG_DEB "${ZELK_DPKG_DEB}")

# copyright and changelog.Debian.gz of each package (Debian policy 12.5, 12.7).
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog.Debian @ONLY)
find_program(ZELK_GZIP gzip)
if(ZELK_GZIP)
  execute_process(COMMAND ${ZELK_GZIP} -9nc ${CMAKE_BINARY_DIR}/debian/changelog.Debian
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz RESULT_VARIABLE _zelk_rc)
  if(NOT _zelk_rc EQUAL 0)
    message(FATAL_ERROR "gzip of the Debian changelog failed")
  endif()
  unset(_zelk_rc)
  foreach(_zelk_p ${_zelk_packages})
    string(TOUPPER ${_zelk_p} _zelk_up)
    set(_zelk_name ${CPACK_DEBIAN_${_zelk_up}_PACKAGE_NAME})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_zelk_name} COMPONENT doc_${_zelk_p} EXCLUDE_FROM_ALL)
    list(APPEND CPACK_COMPONENTS_ALL doc_${_zelk_p})
    set(CPACK_COMPONENT_DOC_${_zelk_up}_GROUP ${_zelk_p})
  endforeach()
  unset(_zelk_p)
  unset(_zelk_up)
  unset(_zelk_name)
endif()
unset(_zelk_packages)
unset(_zelk_ver)

include(CPack)
