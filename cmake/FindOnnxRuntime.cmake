# FindOnnxRuntime: the ONNX Runtime shared library and C/C++ headers that
# scripts/setup.d/20-onnxruntime.sh caches in ${MATTORA_CACHE_DIR}/onnxruntime.
#
#   list(APPEND CMAKE_MODULE_PATH ${PROJECT_SOURCE_DIR}/cmake)
#   find_package(OnnxRuntime REQUIRED)
#   target_link_libraries(mine PRIVATE onnxruntime::onnxruntime)
#
# Gives the global imported target onnxruntime::onnxruntime, OnnxRuntime_FOUND,
# OnnxRuntime_LIBRARY (the .so a bundle must carry) and OnnxRuntime_INCLUDE_DIR. The target's
# property MATTORA_NOTICES lists the licence and notices files that go wherever the library goes.
# Executables in the build tree find the library through their build RPATH (CMake adds the
# directory of an imported shared library with a full path); a bundle carries its own copy
# (mattora_bundle_onnxruntime in MattoraFrameworks.cmake).

if(TARGET onnxruntime::onnxruntime)
  set(OnnxRuntime_FOUND TRUE)
  return()
endif()

if(NOT MATTORA_CACHE_DIR)
  if(DEFINED ENV{MATTORA_CACHE_DIR} AND NOT "$ENV{MATTORA_CACHE_DIR}" STREQUAL "")
    set(MATTORA_CACHE_DIR "$ENV{MATTORA_CACHE_DIR}")
  else()
    set(MATTORA_CACHE_DIR "$ENV{HOME}/.cache/mattora")
  endif()
endif()

find_path(OnnxRuntime_INCLUDE_DIR onnxruntime_cxx_api.h
  HINTS ${MATTORA_CACHE_DIR}/onnxruntime/include NO_DEFAULT_PATH)
find_library(OnnxRuntime_LIBRARY NAMES onnxruntime
  HINTS ${MATTORA_CACHE_DIR}/onnxruntime/lib NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OnnxRuntime
  REQUIRED_VARS OnnxRuntime_LIBRARY OnnxRuntime_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "run scripts/install-deps (it caches ONNX Runtime in ${MATTORA_CACHE_DIR}/onnxruntime)")

if(OnnxRuntime_FOUND)
  # Resolve the link so that IMPORTED_LOCATION names the file itself, not the symlink.
  get_filename_component(OnnxRuntime_LIBRARY "${OnnxRuntime_LIBRARY}" REALPATH)
  add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${OnnxRuntime_LIBRARY}"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${OnnxRuntime_INCLUDE_DIR}"
    MATTORA_NOTICES "${MATTORA_CACHE_DIR}/onnxruntime/LICENSE;${MATTORA_CACHE_DIR}/onnxruntime/ThirdPartyNotices.txt")
endif()
mark_as_advanced(OnnxRuntime_INCLUDE_DIR OnnxRuntime_LIBRARY)
