# Detector support: model files, the input resizer, the fixed-point
# exponential and overlap suppression. Included by every CMakeLists.txt that
# needs these targets (the libraries, tests, benchmarks, host tools); the
# guard defines them once.

# Variables are set in every including directory; the targets once.
set(ZELK_DETECT_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR})
# The model-file source alone: the host packer compiles it to share the key.
set(ZELK_MODEL_FILE_SOURCES ${ZELK_DETECT_SUPPORT_DIR}/model_file.cpp)
include_guard(GLOBAL)

# Detection library: everything.
add_library(detect_support_fp OBJECT
  ${ZELK_DETECT_SUPPORT_DIR}/model_file.cpp
  ${ZELK_DETECT_SUPPORT_DIR}/bilinear_resizer.cpp
  ${ZELK_DETECT_SUPPORT_DIR}/resize_rows.cpp
  ${ZELK_DETECT_SUPPORT_DIR}/resize_rows_neon.cpp
  ${ZELK_DETECT_SUPPORT_DIR}/resize_rows_x86.cpp
  ${ZELK_DETECT_SUPPORT_DIR}/fixed_exp.cpp
  ${ZELK_DETECT_SUPPORT_DIR}/nms_boxes.cpp)
zelk_flavor(detect_support_fp fp)
target_include_directories(detect_support_fp PUBLIC ${CMAKE_SOURCE_DIR}/hisi/include)
target_link_libraries(detect_support_fp PUBLIC zelk_fastpath)

# Face-mask library: the model descrambler and the resizer, from the same sources.
add_library(detect_support_fm OBJECT
  ${ZELK_DETECT_SUPPORT_DIR}/model_file.cpp
  ${ZELK_DETECT_SUPPORT_DIR}/bilinear_resizer.cpp
  ${ZELK_DETECT_SUPPORT_DIR}/resize_rows.cpp
  ${ZELK_DETECT_SUPPORT_DIR}/resize_rows_neon.cpp
  ${ZELK_DETECT_SUPPORT_DIR}/resize_rows_x86.cpp)
zelk_flavor(detect_support_fm fm)
target_include_directories(detect_support_fm PUBLIC ${CMAKE_SOURCE_DIR}/hisi/include)
target_link_libraries(detect_support_fm PUBLIC zelk_fastpath)
