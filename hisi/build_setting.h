// What differs between the two analysis libraries' builds of the sources they
// share (hisi/, and from fp_detect/ the handle table, the lock and the
// resizer), as constants.
//
// The build compiles those sources once per library (zelk_flavor in
// cmake/flags.cmake) and sets two macros:
//   ZELK_NS               the namespace of that library's copy of the code
//                         (zelk_fp_detect or zelk_face_mask), so each library
//                         has its own singleton, tables and chip memory;
//   ZELK_FACE_MASK_BUILD  defined in the face-mask library's build only.
// Code branches on the constants below with a plain `if`, so both builds
// compile both paths (D-019). An #if on ZELK_FACE_MASK_BUILD is left only where a
// type or a declaration differs, with a comment saying why (D-020).
#ifndef HISI_BUILD_SETTING_H
#define HISI_BUILD_SETTING_H

#ifndef ZELK_NS
#error "ZELK_NS must be set by the build (zelk_flavor in cmake/flags.cmake)"
#endif

namespace ZELK_NS {

// The face-mask library's build (true) or the detection library's (false).
#ifdef ZELK_FACE_MASK_BUILD
constexpr bool k_face_mask_build = true;
#else
constexpr bool k_face_mask_build = false;
#endif

// The tag every log line of the library carries (hisi/zelk_log.h).
constexpr const char *k_log_tag = k_face_mask_build ? "FD" : "fp_detect";

}  // namespace ZELK_NS

#endif
