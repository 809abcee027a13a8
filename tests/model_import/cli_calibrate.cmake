# model_import on the command line with --calibrate: pictures of each kind
# (PNG, JPEG, BMP, made by FFmpeg's test source), one error line per output
# on standard error; without --calibrate, one bound line per output.
#   cmake -DMODEL_IMPORT=... -DFFMPEG=... -DONNX=... -DWORK=... -DOUTPUTS=a;b;c -P cli_calibrate.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/frames)
set(i 0)
foreach(kind png jpg bmp)
  math(EXPR i "${i} + 1")
  execute_process(COMMAND ${FFMPEG} -v error -threads 1 -filter_threads 1 -f lavfi -i testsrc=size=64x48:rate=1 -vf "hue=h=${i}0"
                          -frames:v 1 -y ${WORK}/frames/f${i}.${kind} RESULT_VARIABLE rc ERROR_VARIABLE ferr)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ffmpeg could not write the ${kind} picture (${rc}): ${ferr}")
  endif()
endforeach()
file(WRITE ${WORK}/frames/notes.txt "not a picture: skipped by extension\n")

function(check_lines err pattern)
  string(REPLACE ";" "," err "${err}")  # a CMake list separator
  foreach(name ${OUTPUTS})
    string(REGEX MATCHALL "model_import: output \"${name}\": ${pattern}[^\n]*\n" lines "${err}")
    list(LENGTH lines n)
    if(NOT n EQUAL 1)
      message(FATAL_ERROR "expected one line for output ${name} matching '${pattern}', got ${n}:\n${err}")
    endif()
  endforeach()
  string(REGEX MATCHALL "model_import: output " all "${err}")
  list(LENGTH all n)
  list(LENGTH OUTPUTS want)
  if(NOT n EQUAL want)
    message(FATAL_ERROR "expected ${want} output lines, got ${n}:\n${err}")
  endif()
endfunction()

execute_process(COMMAND ${MODEL_IMPORT} --scale 0.00390625 --calibrate ${WORK}/frames ${ONNX} ${WORK}/cal.net
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "model_import --calibrate failed (${rc}):\n${err}")
endif()
check_lines("${err}" "error against float on 3 calibration frames: max abs [0-9.e+-]+, RMS [0-9.e+-]+")
message(STATUS "calibrated:\n${err}")

execute_process(COMMAND ${MODEL_IMPORT} --scale 0.00390625 ${ONNX} ${WORK}/plain.net
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "model_import failed (${rc}):\n${err}")
endif()
check_lines("${err}" "error against float at most [0-9.e+-]+ .bound from the weights, --calibrate DIR measures it.")

# A folder without pictures and a file that is not a picture are refused.
file(MAKE_DIRECTORY ${WORK}/empty)
execute_process(COMMAND ${MODEL_IMPORT} --calibrate ${WORK}/empty ${ONNX} ${WORK}/x.net
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "no PNG, JPEG or BMP pictures")
  message(FATAL_ERROR "an empty calibration folder was not refused (${rc}):\n${err}")
endif()
file(WRITE ${WORK}/frames/broken.png "not really a PNG")
execute_process(COMMAND ${MODEL_IMPORT} --calibrate ${WORK}/frames ${ONNX} ${WORK}/x.net
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "broken.png")
  message(FATAL_ERROR "a broken picture was not refused by name (${rc}):\n${err}")
endif()
if(EXISTS ${WORK}/x.net)
  message(FATAL_ERROR "a refused import wrote its image")
endif()
