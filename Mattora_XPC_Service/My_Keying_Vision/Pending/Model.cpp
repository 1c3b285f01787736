// Stand-in for the matting-model path until it is built into the engine: the model is never
// loaded, so recognition type 0 gives no mask and frames are drawn unchanged. Left out of the
// build once My_Keying_Vision_Model.cpp exists.
#include "My_Keying_Vision/My_Keying_Vision.h"

my_model_1920x1080_V1* My_Keying_Vision::segmentationModel() {
  segmentationModelState_ = ModelState::FailedToLoad;
  return nullptr;
}

std::optional<coreimage::CIImage> My_Keying_Vision::predictMatte(
    const corevideo::CVPixelBufferRef&) {
  (void)segmentationModel();
  return std::nullopt;
}
