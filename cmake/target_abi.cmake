# Configure-time report of what the build targets: the compiler's target
# triple, its C library (name and version, from the sysroot's headers) and,
# on ARM, the float ABI (hard: arguments in VFP registers, the armhf ABI;
# softfp: VFP code with the soft-float calling convention; soft: no FPU). A
# camera root file system runs the output only if its C library is at least
# as new and its float ABI is the same, so the configure step says both:
#   -- Target: arm-linux-gnueabihf, C library glibc 2.36, float ABI hard
# Results: ZELK_TARGET_TRIPLE, ZELK_TARGET_LIBC ("glibc 2.36", "uClibc 0.9.33",
# "musl", "unknown"), ZELK_TARGET_FLOAT_ABI ("hard", "softfp", "soft", or ""
# off ARM), and ZELK_DEB_ARCH, the Debian architecture of the packages.

# zelk_detect_target(CC FLAGS TRIPLE_VAR LIBC_VAR ABI_VAR): asks the C
# compiler CC (with the list FLAGS) for its target triple and predefined
# macros, and names the C library and the float ABI from them.
function(zelk_detect_target cc flags triple_var libc_var abi_var)
  execute_process(COMMAND ${cc} ${flags} -dumpmachine OUTPUT_VARIABLE triple
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(probe ${CMAKE_BINARY_DIR}/CMakeFiles/zelk_target_abi.c)
  # limits.h pulls in the C library's features.h where there is one.
  file(WRITE ${probe} "#include <limits.h>\n")
  execute_process(COMMAND ${cc} ${flags} -dM -E ${probe} OUTPUT_VARIABLE macros RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "The C compiler ${cc} cannot read its C library's headers:\n${err}")
  endif()
  set(libc unknown)
  if(macros MATCHES "#define __UCLIBC__ ")
    set(libc uClibc)
    set(version "")
    foreach(part MAJOR MINOR SUBLEVEL)
      if(macros MATCHES "#define __UCLIBC_${part}__ ([0-9]+)\n")
        list(APPEND version ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(version)
      string(REPLACE ";" "." version "${version}")
      set(libc "uClibc ${version}")
    endif()
  elseif(macros MATCHES "#define __GLIBC__ ([0-9]+)\n")
    set(major ${CMAKE_MATCH_1})
    string(REGEX MATCH "#define __GLIBC_MINOR__ ([0-9]+)\n" _ "${macros}")
    set(libc "glibc ${major}.${CMAKE_MATCH_1}")
  elseif(triple MATCHES "musl")
    set(libc musl)
  endif()
  set(abi "")
  if(macros MATCHES "#define __arm__ 1\n")
    if(macros MATCHES "#define __ARM_PCS_VFP 1\n")
      set(abi hard)
    elseif(macros MATCHES "#define __SOFTFP__ 1\n")
      set(abi soft)
    else()
      set(abi softfp)
    endif()
  endif()
  set(${triple_var} "${triple}" PARENT_SCOPE)
  set(${libc_var} "${libc}" PARENT_SCOPE)
  set(${abi_var} "${abi}" PARENT_SCOPE)
endfunction()

function(zelk_target_abi)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_C_FLAGS}")
  if(CMAKE_SYSROOT)
    list(APPEND flags "--sysroot=${CMAKE_SYSROOT}")
  endif()
  zelk_detect_target(${CMAKE_C_COMPILER} "${flags}" triple libc abi)
  set(ZELK_TARGET_TRIPLE "${triple}" CACHE INTERNAL "target triple of the C compiler")
  set(ZELK_TARGET_LIBC "${libc}" CACHE INTERNAL "C library the build targets")
  set(ZELK_TARGET_FLOAT_ABI "${abi}" CACHE INTERNAL "ARM float ABI the build targets")
  if(abi)
    message(STATUS "Target: ${triple}, C library ${libc}, float ABI ${abi}")
  else()
    message(STATUS "Target: ${triple}, C library ${libc}")
  endif()
endfunction()
if(CMAKE_SCRIPT_MODE_FILE)
  return() # included by a test for zelk_detect_target
endif()
zelk_target_abi()

# The Debian architecture of the files: the host's for a host build; for the
# camera, armhf (hard-float ABI) or armel (soft-float).
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  if(ZELK_TARGET_FLOAT_ABI STREQUAL "soft" OR ZELK_TARGET_FLOAT_ABI STREQUAL "softfp")
    set(_zelk_deb_arch armel)
  else()
    set(_zelk_deb_arch armhf)
  endif()
else()
  find_program(ZELK_DPKG dpkg)
  if(ZELK_DPKG)
    execute_process(COMMAND ${ZELK_DPKG} --print-architecture OUTPUT_VARIABLE _zelk_deb_arch
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    set(_zelk_deb_arch amd64)
  endif()
endif()
set(ZELK_DEB_ARCH "${_zelk_deb_arch}" CACHE STRING "Debian architecture of the packages")
unset(_zelk_deb_arch)

# Where libraries install: Debian's multiarch folder lib/<triplet> (the
# host's triplet, or the camera's from cmake/armhf.cmake), so the host's and
# the camera's development files install side by side. A camera root file
# system without that layout (a sysroot with no lib/<triplet> or
# usr/lib/<triplet> folder, e.g. a uClibc SDK) keeps plain lib, the only
# folder its loader searches. -DCMAKE_INSTALL_LIBDIR=... decides otherwise.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(_zelk_multiarch ON)
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSROOT AND NOT IS_DIRECTORY "${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
     AND NOT IS_DIRECTORY "${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
    set(_zelk_multiarch OFF)
  endif()
  if(_zelk_multiarch)
    set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)")
  else()
    set(CMAKE_INSTALL_LIBDIR "lib" CACHE PATH "Object code libraries (LIBDIR)")
  endif()
  unset(_zelk_multiarch)
endif()
