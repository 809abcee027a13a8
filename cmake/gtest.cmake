# GoogleTest is built from the sources Debian's libgtest-dev ships, with the
# configuration's own compiler and sanitizer flags (needed for armhf and for
# sanitizer builds alike).
set(ZELK_GTEST_SRC "/usr/src/googletest" CACHE PATH "GoogleTest sources")
if(NOT EXISTS "${ZELK_GTEST_SRC}/CMakeLists.txt")
  message(FATAL_ERROR "GoogleTest sources not found in ${ZELK_GTEST_SRC} (install libgtest-dev and googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
# GoogleTest itself is not held to our -Werror.
set(_zelk_saved_opts "${CMAKE_CXX_FLAGS}")
add_subdirectory(${ZELK_GTEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock gmock_main)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE -Wno-error)
    set_target_properties(${t} PROPERTIES CXX_STANDARD 17 CXX_VISIBILITY_PRESET default VISIBILITY_INLINES_HIDDEN OFF)
  endif()
endforeach()
if(NOT TARGET GTest::gtest_main)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
  add_library(GTest::gmock ALIAS gmock)
endif()
