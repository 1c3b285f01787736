# The process-wide Metal device cache of the service, as a library the service links:
# include(MetalDeviceCache.cmake) from the service's CMakeLists.txt.
add_library(mattora_metal_cache STATIC ${CMAKE_CURRENT_LIST_DIR}/MetalDeviceCache.cpp)
target_include_directories(mattora_metal_cache PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(mattora_metal_cache
  PUBLIC platform_foundation platform_fxplug platform_iosurface platform_metal
  PRIVATE mattora_shader_types)
