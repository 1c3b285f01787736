#pragma once

#include <vector>

#include "ImageOps.h"

namespace vision::detail {

// Side of the square heat map that objectness saliency gives.
inline constexpr int kSaliencyMapSize = 68;
// Side of the square working image the map is computed on.
inline constexpr int kSaliencyWorkSize = 136;

// Object-level saliency of an RGB image (three planes, 0..1), by the minimum barrier distance
// transform with the image-boundary contrast cue (Zhang, Sclaroff, Lin, Shen, Price, Mech:
// "Minimum Barrier Salient Object Detection at 80 FPS", ICCV 2015), followed by smoothing,
// a centre prior and contrast enhancement. Gives a plane of the input's size in 0..1, the most
// salient object bright and the background dark. Deterministic; independent parts run on the
// worker pool.
Plane minimumBarrierSaliency(const std::vector<Plane>& rgb);

}  // namespace vision::detail
