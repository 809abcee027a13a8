# Installation: the integration kit a firmware build consumes.
#   cmake --install build/<cfg> --prefix /usr [--component ...]   (DESTDIR=... for a root file system)
# Libraries go to LIBDIR, Debian's multiarch folder lib/<triplet> where the
# target uses it (cmake/target_abi.cmake).
# Components:
#   runtime       the analysis libraries (with SONAMEs) and the thermal
#                 plug-in (plain file name) — what the camera runs
#   tools         the device tools (digit_display_4b, digit_display_3b,
#                 pwm_led, phy_id)
#   dev           public headers, the libraries' development links,
#                 pkg-config files, the CMake package ZelkCamera
#   simulator     the platform simulator's libmpi/libive/libnnie in the
#                 private folder LIBDIR/zelk-sim, for host-side integration
#                 (on the camera the vendor's libraries take their place)
#   simulator_dev the platform declarations and zelk_platform.pc
#   host_tools    model_pack, model_import (where the ONNX library is),
#                 camera_sim, the models of camera_sim's demo, manual pages
#   doc_<package> copyright and changelog of each Debian package
# A plain `cmake --install` installs runtime, tools and dev; the others are
# installed only when named. cmake/package.cmake builds Debian packages from
# these components.
include(GNUInstallDirs)

set(ZELK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZelkCamera)
set(ZELK_KIT_LIBS "")
foreach(lib fp_detect face_mask thermal_sensor)
  if(TARGET ${lib})
    list(APPEND ZELK_KIT_LIBS ${lib})
    # The build tree's include directories are the sources'; installed
    # consumers get include/zelk (INCLUDES DESTINATION below).
    get_target_property(_zelk_inc ${lib} INTERFACE_INCLUDE_DIRECTORIES)
    if(_zelk_inc)
      list(TRANSFORM _zelk_inc PREPEND "$<BUILD_INTERFACE:")
      list(TRANSFORM _zelk_inc APPEND ">")
      set_property(TARGET ${lib} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${_zelk_inc}")
    endif()
  endif()
endforeach()
unset(_zelk_inc)

# The simulator's libraries carry the platform's generic names (libmpi.so is
# also Open MPI's), so they live in a private folder that only our files
# search: LIBDIR/zelk-sim. (D-031)
set(ZELK_SIM_LIBDIR ${CMAKE_INSTALL_LIBDIR}/zelk-sim)
# The analysis libraries keep their SONAMEs (libfp_detect.so.1); the
# development link libfp_detect.so goes with the dev component. In a host
# build the libraries find the platform simulator in its private folder
# below them; on the camera the vendor's libraries lie in the loader's own
# folders, so the cross build's libraries carry no search path.
foreach(lib fp_detect face_mask)
  if(TARGET ${lib})
    set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
    if(NOT CMAKE_CROSSCOMPILING)
      set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN/zelk-sim")
    endif()
    # A cross linker with a sysroot looks for the libraries' own platform
    # dependencies below the sysroot, also in the build's search path; the
    # build tree's programs name the simulator's folders for it. (D-037)
    if(CMAKE_CROSSCOMPILING)
      foreach(sim mpi ive nnie)
        if(TARGET ${sim})
          set_property(TARGET ${lib} APPEND PROPERTY INTERFACE_LINK_OPTIONS
                       "$<BUILD_INTERFACE:-Wl,-rpath-link,$<TARGET_FILE_DIR:${sim}>>")
        endif()
      endforeach()
    endif()
  endif()
endforeach()
# The ISP framework opens the sensor plug-in by its plain file name,
# libthermal_sensor.so, so the plug-in carries no version suffix: the file
# the framework opens is the library itself, installed with the runtime. (D-026)
if(TARGET thermal_sensor)
  set_target_properties(thermal_sensor PROPERTIES OUTPUT_NAME thermal_sensor)
endif()
if(ZELK_KIT_LIBS)
  install(TARGETS ${ZELK_KIT_LIBS} EXPORT ZelkCameraTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelk)
endif()

install(FILES hisi/include/hisi_image.h fp_detect/include/zelk_fp_detect.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelk COMPONENT dev)
if(EXISTS ${CMAKE_SOURCE_DIR}/face_mask/include/zelk_face_mask.h)
  install(FILES face_mask/include/zelk_face_mask.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelk COMPONENT dev)
endif()

foreach(tool digit_display_4b digit_display_3b pwm_led phy_id)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# Host tools: the model packer, the ONNX importer and the camera simulator.
# Installed programs find the kit's libraries ($ORIGIN/../lib/<triplet>) and
# the simulator's private folder before any other library of the same name
# on the machine.
file(RELATIVE_PATH _zelk_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
foreach(tool model_pack model_import camera_sim)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${_zelk_bin_to_lib};$ORIGIN/${_zelk_bin_to_lib}/zelk-sim")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host_tools EXCLUDE_FROM_ALL)
  endif()
endforeach()
unset(_zelk_bin_to_lib)
# camera_sim's built-in demo finds its models here from its own folder.
if(TARGET demo_models)
  get_target_property(_zelk_models demo_models ZELK_MODELS_DIR)
  get_target_property(_zelk_models_dest demo_models ZELK_MODELS_DEST)
  install(FILES ${_zelk_models}/face_detect.bin ${_zelk_models}/obj_detect.bin ${_zelk_models}/face_mask.bin
          DESTINATION ${_zelk_models_dest} COMPONENT host_tools EXCLUDE_FROM_ALL)
  unset(_zelk_models)
  unset(_zelk_models_dest)
endif()

# libive and libnnie need libmpi: they find it beside them, not another
# libmpi.so in the system's folders (linker and loader alike).
foreach(sim mpi ive nnie)
  if(TARGET ${sim})
    if(NOT CMAKE_CROSSCOMPILING)
      set_target_properties(${sim} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
    install(TARGETS ${sim} LIBRARY DESTINATION ${ZELK_SIM_LIBDIR} COMPONENT simulator EXCLUDE_FROM_ALL)
  endif()
endforeach()
# The platform declarations go with the simulator, for host-side integration.
install(DIRECTORY platform/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelk/platform
        COMPONENT simulator_dev EXCLUDE_FROM_ALL FILES_MATCHING PATTERN "*.h")

# pkg-config files, right for any libdir (cmake/pkgconfig.cmake).
# The analysis libraries link the platform's libraries (libmpi, libive,
# libnnie: the vendor's on the camera, the simulator's on a PC); they are
# listed in Libs.private so that a static link, or a link in a staging folder
# where the linker cannot find the libraries' own dependencies, gets them
# (pkg-config --static). The vendor's libraries ship no pkg-config file, so
# they are not named in Requires.private: a missing required package would
# fail every pkg-config query. On a PC, zelk_platform (simulator component)
# gives the simulator's headers and libraries (by full path in their private
# folder, with -rpath to it, so that neither linker nor loader takes another
# libmpi.so), and the host build's files name them so in Libs.private. (D-025)
include(${CMAKE_CURRENT_LIST_DIR}/pkgconfig.cmake)
zelk_pc_locations("${CMAKE_INSTALL_LIBDIR}" "${CMAKE_INSTALL_INCLUDEDIR}")
if(CMAKE_CROSSCOMPILING)
  set(_zelk_platform_libs "-lmpi -live -lnnie")
else()
  set(_zelk_platform_libs "\${libdir}/zelk-sim/libmpi.so \${libdir}/zelk-sim/libive.so \${libdir}/zelk-sim/libnnie.so")
endif()
set(ZELK_PC_LIBS_PRIVATE_fp_detect "${_zelk_platform_libs}")
set(ZELK_PC_LIBS_PRIVATE_face_mask "${_zelk_platform_libs}")
unset(_zelk_platform_libs)
foreach(lib fp_detect face_mask)
  if(TARGET ${lib})
    set(ZELK_PC_NAME zelk_${lib})
    set(ZELK_PC_LIB ${lib})
    set(ZELK_PC_LIBS_PRIVATE "${ZELK_PC_LIBS_PRIVATE_${lib}}")
    configure_file(${CMAKE_SOURCE_DIR}/cmake/zelk_lib.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/zelk_${lib}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/zelk_${lib}.pc DESTINATION ${ZELK_PC_DIR} COMPONENT dev)
  endif()
endforeach()
if(TARGET mpi)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/zelk_platform.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/zelk_platform.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/zelk_platform.pc DESTINATION ${ZELK_PC_DIR}
          COMPONENT simulator_dev EXCLUDE_FROM_ALL)
endif()

# CMake package: the exported targets Zelk::fp_detect, Zelk::face_mask,
# Zelk::thermal_sensor, one component each, and Zelk::platform (the
# simulator's headers and libraries) where the simulator's development files
# are installed.
if(ZELK_KIT_LIBS)
  install(EXPORT ZelkCameraTargets NAMESPACE Zelk:: DESTINATION ${ZELK_CMAKE_DIR} COMPONENT dev)
endif()
include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/ZelkCameraConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/ZelkCameraConfig.cmake
  INSTALL_DESTINATION ${ZELK_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR ZELK_SIM_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/ZelkCameraConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/ZelkCameraConfig.cmake ${CMAKE_BINARY_DIR}/cmake/ZelkCameraConfigVersion.cmake
        DESTINATION ${ZELK_CMAKE_DIR} COMPONENT dev)

# Manual pages of the host tools, made by help2man from their --help.
find_program(ZELK_HELP2MAN help2man)
find_program(ZELK_GZIP gzip)
set(ZELK_MAN_PAGES "")
if(ZELK_HELP2MAN AND ZELK_GZIP AND NOT CMAKE_CROSSCOMPILING AND NOT ZELK_SANITIZE)
  set(ZELK_MAN_NAME_camera_sim "runs the camera's analysis on recorded frames over the platform simulator")
  set(ZELK_MAN_NAME_model_import "converts an ONNX model into a network image and a model file")
  set(ZELK_MAN_NAME_model_pack "packs a network image into a model file")
  foreach(tool camera_sim model_import model_pack)
    if(TARGET ${tool})
      set(page ${CMAKE_BINARY_DIR}/man/${tool}.1)
      add_custom_command(OUTPUT ${page}.gz
        COMMAND ${ZELK_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
                "--name=${ZELK_MAN_NAME_${tool}}" --output=${page} $<TARGET_FILE:${tool}>
        COMMAND ${ZELK_GZIP} -9nf ${page}
        DEPENDS ${tool} VERBATIM
        COMMENT "Manual page ${tool}(1)")
      list(APPEND ZELK_MAN_PAGES ${page}.gz)
    endif()
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${ZELK_MAN_PAGES})
  install(FILES ${ZELK_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT host_tools EXCLUDE_FROM_ALL)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
