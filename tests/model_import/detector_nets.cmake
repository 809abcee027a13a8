# Two generated networks in the detectors' exact output layouts, imported by
# model_import, packed into model files and run through camera_sim on a
# generated recording (test_detector_nets). Needs the importer and the
# camera simulator, so host builds only.
if(NOT TARGET camera_sim OR NOT TARGET model_import)
  return()
endif()
add_executable(onnx_detector_nets onnx_detector_nets.cpp)
zelk_cxx17(onnx_detector_nets)
target_link_libraries(onnx_detector_nets PRIVATE onnx_proto)
set(DETECTOR_NETS ${CMAKE_CURRENT_BINARY_DIR}/detector_nets)
add_custom_command(OUTPUT ${DETECTOR_NETS}/face_net.onnx ${DETECTOR_NETS}/person_net.onnx
         ${DETECTOR_NETS}/face_net_w8.onnx ${DETECTOR_NETS}/person_net_w8.onnx
  COMMAND ${CMAKE_COMMAND} -E make_directory ${DETECTOR_NETS}
  COMMAND onnx_detector_nets ${DETECTOR_NETS}
  DEPENDS onnx_detector_nets)
add_custom_target(detector_nets ALL DEPENDS ${DETECTOR_NETS}/face_net.onnx ${DETECTOR_NETS}/person_net.onnx)

zelk_test(NAME test_detector_nets SOURCES test_detector_nets.cpp LIBS camera_sim_core)
target_include_directories(test_detector_nets PRIVATE ${CMAKE_SOURCE_DIR}/tests/camera_sim)
target_compile_definitions(test_detector_nets PRIVATE DETECTOR_NETS="${DETECTOR_NETS}"
  CAMERA_SIM_EXE="$<TARGET_FILE:camera_sim>" MODEL_IMPORT_EXE="$<TARGET_FILE:model_import>")
add_dependencies(test_detector_nets detector_nets camera_sim model_import)
