#pragma once

#include <cstdint>

#include "coreml/ModelDescription.h"
#include "corevideo/CVPixelBuffer.h"

namespace coreml::detail {

// Conversions between an image feature's pixel buffer and its network tensor, following the
// feature's constraint (channel order, layout; inputs tensor = pixel * scale + bias, outputs
// pixel = tensor * scale + bias). The buffer must
// already have the constraint's size and pixel format. `Element` is float or std::uint16_t
// (half precision bits). Rows are shared out over the metal worker pool; the call returns when
// every row is done.
template <class Element>
void imageToTensor(corevideo::CVPixelBuffer& buffer, const MLImageConstraint& image,
                   Element* tensor);
template <class Element>
void tensorToImage(const Element* tensor, const MLImageConstraint& image,
                   corevideo::CVPixelBuffer& buffer);

}  // namespace coreml::detail
