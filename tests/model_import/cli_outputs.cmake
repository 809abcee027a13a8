# model_import's options and outputs on the command line: every option and
# output path is checked before the conversion; a failure gives its status
# and message and leaves the folder as it was (an earlier network image
# unchanged, no model file, nothing beside them); success replaces regular
# files whole and writes devices and links in place.
#   cmake -DMODEL_IMPORT=... -DONNX=... -DNOT_ONNX=... -DWORK=... -P cli_outputs.cmake
# ONNX is a model with a tensor "Conv2"; NOT_ONNX a file that is not one.
cmake_minimum_required(VERSION 3.18)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/folder.net)
file(COPY_FILE ${ONNX} ${WORK}/in.onnx)
set(W ${WORK})
string(REPEAT "n" 32 long_name)

# A failing run: status `want_rc`, standard error matching `want_err`, and
# the folder as before (old.net still "old", no other file added or removed).
function(refused what want_rc want_err)
  file(WRITE ${W}/old.net "old")
  file(GLOB before RELATIVE ${W} ${W}/*)
  execute_process(COMMAND ${MODEL_IMPORT} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL want_rc)
    message(FATAL_ERROR "${what}: status ${rc}, expected ${want_rc}\n${out}\n${err}")
  endif()
  if(NOT err MATCHES "${want_err}")
    message(FATAL_ERROR "${what}: standard error does not match '${want_err}':\n${err}")
  endif()
  file(GLOB after RELATIVE ${W} ${W}/*)
  if(NOT before STREQUAL after)
    message(FATAL_ERROR "${what}: the folder held '${before}' and holds '${after}' after the failure")
  endif()
  file(READ ${W}/old.net content)
  if(NOT content STREQUAL "old")
    message(FATAL_ERROR "${what}: the earlier network image was changed")
  endif()
endfunction()

refused("name over 31 characters" 2 "name longer than 31 characters"
        ${ONNX} ${W}/old.net --model ${W}/new.bin -n ${long_name})
refused("cut name over 31 characters" 2 "--output name longer than 31"
        ${ONNX} ${W}/old.net --output ${long_name}=Conv2)
refused("cut name twice" 2 "--output name given twice: a" ${ONNX} ${W}/old.net --output a=Conv2 --output a=Conv2)
refused("mean not a number" 2 "--mean wants" ${ONNX} ${W}/old.net --mean nan)
refused("scale zero" 2 "--scale wants" ${ONNX} ${W}/old.net --scale 1,0,1)
refused("scale infinite" 2 "--scale wants" ${ONNX} ${W}/old.net --scale inf)
foreach(size -1x8 0x8 5000x8 8x 8x8x8 x8)
  refused("size ${size}" 2 "--size wants" ${ONNX} ${W}/old.net --size ${size})
endforeach()
refused("image and model one file" 2 "are the same file" ${ONNX} ${W}/old.net --model ${W}/old.net)
refused("output over the ONNX model" 2 "overwrite the ONNX model" ${W}/in.onnx ${W}/old.net --model ${W}/in.onnx)
refused("model in a missing folder" 1 "cannot write '${W}/missing/m.bin'"
        ${ONNX} ${W}/old.net --model ${W}/missing/m.bin)
refused("image in a missing folder" 1 "cannot write '${W}/missing/x.net'"
        ${ONNX} ${W}/missing/x.net --model ${W}/new.bin)
refused("image path a folder" 1 "cannot write '${W}/folder.net'" ${ONNX} ${W}/folder.net --model ${W}/new.bin)
refused("not an ONNX model" 1 "not an ONNX model" ${NOT_ONNX} ${W}/old.net --model ${W}/new.bin)
refused("ONNX model a folder" 1 "${W}/folder.net is a folder, not an ONNX model" ${W}/folder.net ${W}/old.net)
refused("ONNX model missing" 1 "cannot open ${W}/none.onnx" ${W}/none.onnx ${W}/old.net)
if(EXISTS /dev/full)
  # The conversion succeeds and one output cannot be written: neither is.
  # The device is reached through a link, so that a program which replaced
  # its output path would replace the link, never the device.
  file(CREATE_LINK /dev/full ${W}/full SYMBOLIC)
  refused("model file on a full device" 1 "cannot write '${W}/full'.*No space" ${ONNX} ${W}/old.net --model ${W}/full)
  refused("image on a full device" 1 "cannot write '${W}/full'.*No space" ${ONNX} ${W}/full --model ${W}/new.bin)
  if(NOT IS_SYMLINK ${W}/full)
    message(FATAL_ERROR "the link to the full device was replaced by a plain file")
  endif()
  file(REMOVE ${W}/full)
endif()

# Success: both files in place, nothing beside them.
execute_process(COMMAND ${MODEL_IMPORT} ${ONNX} ${W}/old.net --model ${W}/new.bin -n net
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "import: status ${rc}\n${out}\n${err}")
endif()
file(SIZE ${W}/old.net image_size)
file(SIZE ${W}/new.bin model_size)
math(EXPR header "${model_size} - ${image_size}")
if(NOT header EQUAL 36)
  message(FATAL_ERROR "model file of ${model_size} bytes for a network image of ${image_size}")
endif()
file(GLOB left RELATIVE ${W} ${W}/*part*)
if(left)
  message(FATAL_ERROR "left beside the outputs: ${left}")
endif()

# Through symbolic links: the links stay links, their targets get the bytes.
file(CREATE_LINK ${W}/target.net ${W}/link.net SYMBOLIC)
file(CREATE_LINK ${W}/target.bin ${W}/link.bin SYMBOLIC)
execute_process(COMMAND ${MODEL_IMPORT} ${ONNX} ${W}/link.net --model ${W}/link.bin -n net
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "import through links: status ${rc}\n${out}\n${err}")
endif()
foreach(ext net bin)
  if(NOT IS_SYMLINK ${W}/link.${ext})
    message(FATAL_ERROR "link.${ext} was replaced by a plain file")
  endif()
endforeach()
file(SHA256 ${W}/old.net a)
file(SHA256 ${W}/target.net b)
file(SHA256 ${W}/new.bin c)
file(SHA256 ${W}/target.bin d)
if(NOT a STREQUAL b OR NOT c STREQUAL d)
  message(FATAL_ERROR "the files written through links differ from the plain ones")
endif()
