# Face-to-person association, tracker and rule engine of the detection
# library, as one object library. Included once by whoever needs it (the
# library itself and the tests of these parts).
include_guard(GLOBAL)

set(ZELK_TRACKING_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/face_person_match.cpp
  ${CMAKE_CURRENT_LIST_DIR}/object_tracker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rule/i_rule.cpp)

add_library(fp_tracking_fp OBJECT ${ZELK_TRACKING_SOURCES})
zelk_flavor(fp_tracking_fp fp)
target_include_directories(fp_tracking_fp PUBLIC
  ${CMAKE_SOURCE_DIR}/hisi/include
  ${CMAKE_SOURCE_DIR}/fp_detect/include)
