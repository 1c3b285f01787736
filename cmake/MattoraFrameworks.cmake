# The shared libraries a bundle carries beyond the system's packages, in
# <bundle>/Contents/Frameworks, found by the bundle's executable relative to itself: the bundle
# runs for any user and wherever it is copied.
#
#   include(${PROJECT_SOURCE_DIR}/cmake/MattoraFrameworks.cmake)
#   mattora_bundle_onnxruntime(<executable target> <bundle>)
#
# copies ONNX Runtime into Contents/Frameworks under the name the loader asks for
# (libonnxruntime.so.1), its licence and notices into Contents/Frameworks/onnxruntime/, and
# gives the executable the one RUNPATH $ORIGIN/../Frameworks, in the build tree as well, so
# that it never loads the builder's cached copy.

function(mattora_bundle_onnxruntime target bundle)
  set(frameworks ${bundle}/Contents/Frameworks)
  get_target_property(notices onnxruntime::onnxruntime MATTORA_NOTICES)
  set(outputs ${frameworks}/libonnxruntime.so.1)
  set(copies COMMAND ${CMAKE_COMMAND} -E copy_if_different
             $<TARGET_FILE:onnxruntime::onnxruntime> ${frameworks}/libonnxruntime.so.1)
  foreach(file IN LISTS notices)
    get_filename_component(name ${file} NAME)
    list(APPEND outputs ${frameworks}/onnxruntime/${name})
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy_if_different ${file}
                               ${frameworks}/onnxruntime/${name})
  endforeach()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${frameworks}/onnxruntime
    ${copies}
    DEPENDS $<TARGET_FILE:onnxruntime::onnxruntime> ${notices}
    COMMENT "Copying ONNX Runtime into ${frameworks}"
    VERBATIM)
  add_custom_target(${target}_frameworks DEPENDS ${outputs})
  add_dependencies(${target} ${target}_frameworks)
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/../Frameworks")
endfunction()
