# Checks the include direction of the layers and where ZELK_FACE_MASK_BUILD
# may be read, first on a small tree made here with one fault of each kind
# (each must be found), then on the source tree (nothing may be found).
#   -DSOURCE_DIR=<source tree> -DWORK=<scratch folder>
cmake_minimum_required(VERSION 3.16)

# Folders whose sources may not include the named upper layers.
set(below_platform hisi fp_detect face_mask)
set(below_hisi fp_detect face_mask)
# The only files with a preprocessor test of ZELK_FACE_MASK_BUILD: the header
# that turns it into constants, and the network runner's header, whose
# declarations differ per library.
set(macro_readers hisi/build_setting.h hisi/hisi_nnie.h)
set(macro_scanned fp_detect face_mask hisi tests host fuzz bench platform)

# check_tree(ROOT OUT): the faults found under ROOT, one line each, in OUT.
function(check_tree root out)
  set(faults "")
  foreach(layer platform hisi)
    file(GLOB_RECURSE sources ${root}/${layer}/*.h ${root}/${layer}/*.hpp ${root}/${layer}/*.c ${root}/${layer}/*.cpp)
    foreach(src ${sources})
      file(STRINGS ${src} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
      foreach(line ${includes})
        foreach(upper ${below_${layer}})
          if(line MATCHES "\"${upper}/")
            file(RELATIVE_PATH rel ${root} ${src})
            list(APPEND faults "${rel} (in ${layer}/) includes ${upper}/: ${line}")
          endif()
        endforeach()
      endforeach()
    endforeach()
  endforeach()
  foreach(dir ${macro_scanned})
    file(GLOB_RECURSE sources ${root}/${dir}/*.h ${root}/${dir}/*.hpp ${root}/${dir}/*.c ${root}/${dir}/*.cpp)
    foreach(src ${sources})
      file(RELATIVE_PATH rel ${root} ${src})
      if(rel IN_LIST macro_readers)
        continue()
      endif()
      file(STRINGS ${src} tests REGEX "^[ \t]*#[ \t]*(if|ifdef|ifndef|elif)[ \t].*ZELK_FACE_MASK_BUILD")
      foreach(line ${tests})
        list(APPEND faults "${rel} tests ZELK_FACE_MASK_BUILD (use k_face_mask_build of hisi/build_setting.h): ${line}")
      endforeach()
    endforeach()
  endforeach()
  set(${out} "${faults}" PARENT_SCOPE)
endfunction()

# A tree with one fault of each kind, and files that break no rule.
set(bad ${WORK}/bad)
file(REMOVE_RECURSE ${bad})
file(WRITE ${bad}/hisi/up.cpp "#include \"hisi/ok.h\"\n  #  include \"fp_detect/mutex.h\"\n")
file(WRITE ${bad}/platform/sim/up.h "#include \"face_mask/FaceMask.h\"\n")
file(WRITE ${bad}/fp_detect/flavour.cpp "int a;\n#ifdef ZELK_FACE_MASK_BUILD\n#endif\n")
file(WRITE ${bad}/tests/flavour.cpp "#if defined(ZELK_FACE_MASK_BUILD)\n#endif\n")
file(WRITE ${bad}/hisi/build_setting.h "#ifdef ZELK_FACE_MASK_BUILD\n#endif\n")
file(WRITE ${bad}/fp_detect/fine.cpp "#include \"hisi/zelk_log.h\"\n// ZELK_FACE_MASK_BUILD in a comment\n")
check_tree(${bad} found)
list(LENGTH found count)
foreach(expected "hisi/up.cpp \\(in hisi/\\) includes fp_detect/" "platform/sim/up.h \\(in platform/\\) includes face_mask/"
                 "fp_detect/flavour.cpp tests ZELK_FACE_MASK_BUILD" "tests/flavour.cpp tests ZELK_FACE_MASK_BUILD")
  if(NOT found MATCHES "${expected}")
    message(FATAL_ERROR "the check missed a fault (${expected}); it found:\n${found}")
  endif()
endforeach()
if(NOT count EQUAL 4)
  string(REPLACE ";" "\n" found "${found}")
  message(FATAL_ERROR "the check found ${count} faults in a tree with 4:\n${found}")
endif()

check_tree(${SOURCE_DIR} found)
if(found)
  string(REPLACE ";" "\n" found "${found}")
  message(FATAL_ERROR "layering faults:\n${found}")
endif()
string(REPLACE ";" ", " readers "${macro_readers}")
message(STATUS "layers: includes go down, ZELK_FACE_MASK_BUILD read only in ${readers}")
