# The face detector, the person and vehicle detector and detector control
# of the detection library. Included by every CMakeLists.txt that needs them
# (the library, tests, benchmarks); the guard defines the targets once.
include_guard(GLOBAL)

include(${CMAKE_CURRENT_LIST_DIR}/support.cmake)

set(ZELK_DETECTORS_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ZELK_DETECTORS_SOURCES
  ${ZELK_DETECTORS_DIR}/detect_ctrl.cpp
  ${ZELK_DETECTORS_DIR}/output_layers.cpp
  ${ZELK_DETECTORS_DIR}/frame_fit.cpp
  ${ZELK_DETECTORS_DIR}/face_detect/i_face_detect.cpp
  ${ZELK_DETECTORS_DIR}/face_detect/face_nnie_detect.cpp
  ${ZELK_DETECTORS_DIR}/person_detect/i_person_detect.cpp
  ${ZELK_DETECTORS_DIR}/person_detect/person_nnie_detect.cpp)

add_library(fp_detectors_fp OBJECT ${ZELK_DETECTORS_SOURCES})
zelk_flavor(fp_detectors_fp fp)
target_include_directories(fp_detectors_fp PUBLIC ${CMAKE_SOURCE_DIR}/hisi/include)
target_link_libraries(fp_detectors_fp PUBLIC detect_support_fp hisi_fp)
