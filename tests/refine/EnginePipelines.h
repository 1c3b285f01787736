#pragma once

#include "My_Keying_Vision/My_Keying_Vision.h"
#include "foundation/Error.h"
#include "metal/Device.h"
#include "metal/Library.h"
#include "metal/PipelineState.h"

// Points the engine at the system default device with its five pipelines taken from the
// shader library at `path` (none when `path` is null). False when the library does not load.
inline bool usePipelinesFrom(My_Keying_Vision& engine, const char* path) {
  engine.device = metal::MTLCreateSystemDefaultDevice();
  engine.library.reset();
  engine.add_ChromaKeyFragment_pipeline = engine.dilation_pipeline = engine.erosion_pipeline =
      engine.thinKernel_pipeline = engine.thickenKernel_pipeline = nullptr;
  if (!path) return true;
  foundation::Error error;
  engine.library = engine.device->newLibraryWithFile(path, &error);
  if (!engine.library) return false;
  auto make = [&](const char* name) {
    return engine.device->newComputePipelineStateWithFunction(
        engine.library->newFunctionWithName(name), &error);
  };
  engine.add_ChromaKeyFragment_pipeline = make("add_ChromaKeyFragment");
  engine.dilation_pipeline = make("dilationKernel");
  engine.erosion_pipeline = make("erosionKernel");
  engine.thinKernel_pipeline = make("thinKernel");
  engine.thickenKernel_pipeline = make("thickenKernel");
  return true;
}
