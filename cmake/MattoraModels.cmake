# The converted models that a bundle carries, copied from ${MATTORA_CACHE_DIR}/models (made by
# scripts/setup.d/40-selfie-segmentation.sh and 50-rvm.sh; never committed).
#
#   include(${PROJECT_SOURCE_DIR}/cmake/MattoraModels.cmake)
#   mattora_add_models(<bundle>/Contents/Resources [TARGET name])
#
# adds a target (default `mattora_models`, built with ALL) that copies, at every build, each
# model present in the cache into the resources folder:
#   my_model_1920x1080_V1.mlmodelc/              (model.onnx + description.json)
#   selfie_segmentation.onnx, selfie_segmentation_landscape.onnx
# A model missing from the cache is reported and left out: the bundle still builds, and code
# that loads it takes its no-model path.
#
# Run as a script (cmake -DSOURCE=... -DDEST=... -P MattoraModels.cmake) it does the copy.

set(MATTORA_MODEL_ITEMS
    my_model_1920x1080_V1.mlmodelc selfie_segmentation.onnx selfie_segmentation_landscape.onnx)

if(CMAKE_SCRIPT_MODE_FILE)
  foreach(item IN LISTS MATTORA_MODEL_ITEMS)
    if(EXISTS "${SOURCE}/${item}")
      # file(COPY) skips files whose time stamps already match: cheap on every build.
      file(COPY "${SOURCE}/${item}" DESTINATION "${DEST}")
    else()
      message(STATUS "model ${item} is not in ${SOURCE}: run scripts/install-deps")
      file(REMOVE_RECURSE "${DEST}/${item}")
    endif()
  endforeach()
  return()
endif()

function(mattora_add_models resources_dir)
  cmake_parse_arguments(ARG "" "TARGET" "" ${ARGN})
  if(NOT ARG_TARGET)
    set(ARG_TARGET mattora_models)
  endif()
  set(cache "${MATTORA_CACHE_DIR}")
  if(NOT cache)
    set(cache "$ENV{HOME}/.cache/mattora")
  endif()
  add_custom_target(${ARG_TARGET} ALL
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${cache}/models -DDEST=${resources_dir}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Copying the converted models into ${resources_dir}"
    VERBATIM)
endfunction()
