# Installation: the integration kit a firmware build consumes.
#   cmake --install build/<cfg> --prefix /usr [--component ...]   (DESTDIR=... for a root file system)
# Installs the public headers, the three libraries with SONAMEs, the tools,
# pkg-config files and a CMake package (ZelkCamera) with imported targets.
# The simulator's libmpi/libive/libnnie are installed only with the
# "simulator" component: on the camera the vendor's libraries take their place.
include(GNUInstallDirs)

set(ZELK_KIT_LIBS "")
foreach(lib fp_detect face_mask thermal_sensor)
  if(TARGET ${lib})
    set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
    install(TARGETS ${lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
    list(APPEND ZELK_KIT_LIBS ${lib})
  endif()
endforeach()
# The ISP framework opens the sensor plug-in by its plain file name.
if(TARGET thermal_sensor)
  set_target_properties(thermal_sensor PROPERTIES OUTPUT_NAME thermal_sensor)
endif()

install(FILES hisi/include/hisi_image.h fp_detect/include/zelk_fp_detect.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelk COMPONENT dev)
if(EXISTS ${CMAKE_SOURCE_DIR}/face_mask/include/zelk_face_mask.h)
  install(FILES face_mask/include/zelk_face_mask.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelk COMPONENT dev)
endif()

foreach(tool digit_display_4b digit_display_3b pwm_led phy_id)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()

foreach(sim mpi ive nnie)
  if(TARGET ${sim})
    install(TARGETS ${sim} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT simulator EXCLUDE_FROM_ALL)
  endif()
endforeach()

foreach(lib fp_detect face_mask)
  if(TARGET ${lib})
    set(ZELK_PC_NAME zelk_${lib})
    set(ZELK_PC_LIB ${lib})
    configure_file(${CMAKE_SOURCE_DIR}/cmake/zelk_lib.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/zelk_${lib}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/zelk_${lib}.pc
            DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
  endif()
endforeach()

include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/ZelkCameraConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/ZelkCameraConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ZelkCamera
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/ZelkCameraConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/ZelkCameraConfig.cmake ${CMAKE_BINARY_DIR}/cmake/ZelkCameraConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ZelkCamera COMPONENT dev)

# The platform declarations go with the simulator, for host-side integration.
install(DIRECTORY platform/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelk/platform
        COMPONENT simulator EXCLUDE_FROM_ALL FILES_MATCHING PATTERN "*.h")
