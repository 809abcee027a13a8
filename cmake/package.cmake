# Debian packages of the kit (CPack, DEB generator), made from the install
# components of cmake/install.cmake:
#   cross build for the camera (armhf):
#     zelk-camera-runtime   runtime: analysis libraries, thermal plug-in, device tools
#     zelk-camera-dev       dev: headers, development links, pkg-config, CMake package
#   host build:
#     zelk-camera-host-kit  the PC's build of the libraries with the platform
#                           simulator, camera_sim, model_pack, model_import, headers,
#                           pkg-config and CMake package: host-side integration
# `./run package` builds both configurations and their packages;
# `cpack --config build/<cfg>/CPackConfig.cmake` builds one configuration's.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelk-camera)
set(CPACK_PACKAGE_VENDOR "Zelk")
set(CPACK_PACKAGE_CONTACT "Zelk camera developers <camera-dev@zelk.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zelk AI camera application-side software")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION embedded)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZELK_DEB_ARCH})

set(_zelk_ver "${PROJECT_VERSION}")
if(CMAKE_CROSSCOMPILING)
  set(CPACK_COMPONENTS_ALL runtime dev)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME zelk-camera-runtime)
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME zelk-camera-dev)
  # The camera's root file system brings its own C library and the vendor's
  # libmpi/libive/libnnie, neither of them as Debian packages: the runtime
  # package names no dependency outside the kit.
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
      "Zelk AI camera libraries and tools\nlibfp_detect, libface_mask, the thermal sensor plug-in libthermal_sensor.so\nand the device tools (digit_display_4b, digit_display_3b, pwm_led, phy_id).")
  set(CPACK_DEBIAN_DEV_DESCRIPTION
      "Zelk AI camera libraries: development files\nPublic headers, development links, pkg-config files (zelk_fp_detect,\nzelk_face_mask) and the CMake package ZelkCamera.")
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "zelk-camera-runtime (= ${_zelk_ver})")
else()
  set(CPACK_COMPONENTS_ALL runtime dev simulator host_tools)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_COMPONENT_RUNTIME_GROUP host_kit)
  set(CPACK_COMPONENT_DEV_GROUP host_kit)
  set(CPACK_COMPONENT_SIMULATOR_GROUP host_kit)
  set(CPACK_COMPONENT_HOST_TOOLS_GROUP host_kit)
  set(CPACK_DEBIAN_HOST_KIT_DESCRIPTION
      "Zelk AI camera host kit: libraries, platform simulator, camera_sim, model tools\nThe analysis libraries built for this machine over the platform simulator\n(libmpi, libive, libnnie), camera_sim with its demo models, model_pack,\nmodel_import (ONNX networks into model files), the public and platform\nheaders, pkg-config files and the CMake package ZelkCamera.")
  set(CPACK_DEBIAN_HOST_KIT_PACKAGE_NAME zelk-camera-host-kit)
  # Every library the packaged programs and libraries link outside the kit
  # (the C and C++ libraries, image and video codecs, protobuf and ONNX),
  # found by dpkg-shlibdeps from the ELF files themselves.
  set(CPACK_DEBIAN_HOST_KIT_PACKAGE_SHLIBDEPS ON)
  # With it CPack adds the ldconfig call for the libraries in /usr/lib.
  # Same files as the camera packages (other architecture): one or the other.
  set(CPACK_DEBIAN_HOST_KIT_PACKAGE_CONFLICTS "zelk-camera-runtime, zelk-camera-dev")
endif()
unset(_zelk_ver)

include(CPack)
