// Stand-in for the refinement passes until they are built into the engine: every pass gives no
// result, so frames are drawn unchanged. Left out of the build once
// My_Keying_Vision_Refine.cpp exists.
#include "My_Keying_Vision/My_Keying_Vision.h"

My_Keying_Vision::TextureRef My_Keying_Vision::processMask(const TextureRef&, const TextureRef&,
                                                           const FxMyParaameter&) {
  return nullptr;
}
My_Keying_Vision::TextureRef My_Keying_Vision::dilate(const TextureRef&, bool, std::int64_t) {
  return nullptr;
}
My_Keying_Vision::TextureRef My_Keying_Vision::erode(const TextureRef&, bool, std::int64_t) {
  return nullptr;
}
My_Keying_Vision::TextureRef My_Keying_Vision::compositeWithMask(const TextureRef&,
                                                                 const TextureRef&) {
  return nullptr;
}
My_Keying_Vision::TextureRef My_Keying_Vision::runMorphologyKernel(
    const TextureRef&, bool, std::int64_t, PipelineRef My_Keying_Vision::*) {
  return nullptr;
}
My_Keying_Vision::TextureRef My_Keying_Vision::runAlphaKernel(const TextureRef&,
                                                              PipelineRef My_Keying_Vision::*,
                                                              float) {
  return nullptr;
}
