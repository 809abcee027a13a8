# The scrambling key of the model-file header is a build setting: a file of
# 285 printable ASCII characters (ZELK_MODEL_KEY_FILE, default
# fp_detect/detect/model_key.txt). The libraries and the packer compile the
# same generated array, so packed models and readers always agree. A build
# for other model files points the setting at their key. (D-095)
set(ZELK_MODEL_KEY_FILE "${CMAKE_SOURCE_DIR}/fp_detect/detect/model_key.txt" CACHE FILEPATH
    "File holding the 285-character model-file key")
file(READ "${ZELK_MODEL_KEY_FILE}" _zelk_key)
string(REGEX REPLACE "\r?\n$" "" _zelk_key "${_zelk_key}")
string(LENGTH "${_zelk_key}" _zelk_key_len)
if(NOT _zelk_key_len EQUAL 285)
  message(FATAL_ERROR "${ZELK_MODEL_KEY_FILE}: the model key must be 285 characters, not ${_zelk_key_len}")
endif()
file(READ "${ZELK_MODEL_KEY_FILE}" _zelk_hex HEX)
string(SUBSTRING "${_zelk_hex}" 0 570 _zelk_hex)
string(REGEX MATCHALL ".." _zelk_bytes "${_zelk_hex}")
set(_zelk_array "")
foreach(b ${_zelk_bytes})
  if(NOT b MATCHES "^(2[0-9a-f]|[3-6][0-9a-f]|7[0-9a-e])$")
    message(FATAL_ERROR "${ZELK_MODEL_KEY_FILE}: the model key must be printable ASCII")
  endif()
  string(APPEND _zelk_array "0x${b},")
endforeach()
set(ZELK_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${ZELK_GENERATED_DIR}/zelk_model_key.inc" CONTENT
  "// Generated from ${ZELK_MODEL_KEY_FILE}; do not edit.\nconst uint8_t kModelKey[] = {${_zelk_array}0x00};\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ZELK_MODEL_KEY_FILE}")
include_directories("${ZELK_GENERATED_DIR}")
