#include "GaussianLine.h"

#include <complex>

namespace mps::detail {

namespace {

// Deriche's fourth-order fit of the unit Gaussian for t >= 0:
// g(t) ~ (1 / sqrt(2 pi)) * sum over k of alpha_k exp(-lambda_k t), taken with the conjugates.
// "Recursively implementing the Gaussian and its derivatives", INRIA RR-1893, 1993.
constexpr std::complex<double> kAlpha[2] = {{0.84, 1.8675}, {-0.34015, -0.1299}};
constexpr std::complex<double> kLambda[2] = {{1.783, 0.6318}, {1.723, 1.997}};

}  // namespace

GaussianLine::GaussianLine(double sigma) {
  if (!(sigma > 0.0)) return;
  identity_ = false;
  // Past this the blur of any texture is within 1e-4 of zero everywhere, and the poles stay
  // far enough from 1 for the float recursion.
  sigma = std::min(sigma, kLargestSigma);
  if (sigma < kRecursiveFrom) {
    const auto radius = static_cast<std::int64_t>(std::ceil(4.0 * sigma));
    taps_.resize(radius + 1);
    double sum = 0.0;
    for (std::int64_t j = 0; j <= radius; ++j) {
      const double w = std::exp(-0.5 * double(j * j) / (sigma * sigma));
      taps_[j] = static_cast<float>(w);
      sum += j == 0 ? w : 2.0 * w;
    }
    for (float& w : taps_) w = static_cast<float>(w / sum);
    // A kernel whose side taps vanish in float is the identity.
    if (taps_.size() == 1 || taps_[1] == 0.0f) identity_ = true;
    return;
  }
  recursive_ = true;
  std::complex<double> z[2], a[2];
  double gain = 0.0;
  for (int k = 0; k < 2; ++k) {
    z[k] = std::exp(-kLambda[k] / sigma);
    a[k] = 2.0 * kAlpha[k];  // the conjugate term doubles the real part
    gain += std::real(a[k] * (1.0 + z[k]) / (1.0 - z[k]));
  }
  for (int k = 0; k < 2; ++k) {
    a[k] /= gain;
    zr_[k] = static_cast<float>(z[k].real());
    zi_[k] = static_cast<float>(z[k].imag());
    ar_[k] = static_cast<float>(a[k].real());
    ai_[k] = static_cast<float>(a[k].imag());
  }
}

}  // namespace mps::detail
