#include "GaussianLine.h"

#include <complex>
#include <cstring>

namespace mps::detail {

namespace {

// Deriche's fourth-order fit of the unit Gaussian for t >= 0:
// g(t) ~ (1 / sqrt(2 pi)) * sum over k of alpha_k exp(-lambda_k t), taken with the conjugates.
// "Recursively implementing the Gaussian and its derivatives", INRIA RR-1893, 1993.
constexpr std::complex<double> kAlpha[2] = {{0.84, 1.8675}, {-0.34015, -0.1299}};
constexpr std::complex<double> kLambda[2] = {{1.783, 0.6318}, {1.723, 1.997}};

// Lanes of one vector register: the compiler maps the generic vector operations to the
// instructions of the function's target.
typedef float Float8 __attribute__((vector_size(32)));
typedef float Float16 __attribute__((vector_size(64)));

struct Poles {
  float zr[2], zi[2], ar[2], ai[2];
};

// The two sweeps of the recursion (see GaussianLine) for the sizeof(V) / 4 lanes starting at
// in / out, lines of n positions `stride` floats apart. V is a float vector, or float for one
// lane; the arithmetic is written once so that every width computes bit-identical results.
// Contraction into fused multiply-adds is off for this file for the same reason.
template <class V>
[[gnu::always_inline]] inline void sweepLanes(const Poles& p, const float* in, float* out,
                                              std::int64_t n, std::int64_t stride) {
  const V zr0 = V{} + p.zr[0], zi0 = V{} + p.zi[0], ar0 = V{} + p.ar[0], ai0 = V{} + p.ai[0];
  const V zr1 = V{} + p.zr[1], zi1 = V{} + p.zi[1], ar1 = V{} + p.ar[1], ai1 = V{} + p.ai[1];
  // Causal sweep: out = sum over k of 2 Re(y_k), the residues carrying the factor 2.
  V yr0{}, yi0{}, yr1{}, yi1{};
  for (std::int64_t i = 0; i < n; ++i) {
    V x;
    std::memcpy(&x, in + i * stride, sizeof x);
    const V r0 = ar0 * x + zr0 * yr0 - zi0 * yi0;
    const V q0 = ai0 * x + zr0 * yi0 + zi0 * yr0;
    const V r1 = ar1 * x + zr1 * yr1 - zi1 * yi1;
    const V q1 = ai1 * x + zr1 * yi1 + zi1 * yr1;
    yr0 = r0, yi0 = q0, yr1 = r1, yi1 = q1;
    const V o = r0 + r1;
    std::memcpy(out + i * stride, &o, sizeof o);
  }
  // Anticausal sweep: u_k at the last position is 0 (nothing beyond the edge).
  V ur0{}, ui0{}, ur1{}, ui1{};
  for (std::int64_t i = n - 1; i >= 0; --i) {
    V x, o;
    std::memcpy(&x, in + i * stride, sizeof x);
    std::memcpy(&o, out + i * stride, sizeof o);
    o += ar0 * ur0 - ai0 * ui0 + ar1 * ur1 - ai1 * ui1;
    std::memcpy(out + i * stride, &o, sizeof o);
    const V s0 = x + ur0, s1 = x + ur1;
    const V r0 = zr0 * s0 - zi0 * ui0;
    const V q0 = zr0 * ui0 + zi0 * s0;
    const V r1 = zr1 * s1 - zi1 * ui1;
    const V q1 = zr1 * ui1 + zi1 * s1;
    ur0 = r0, ui0 = q0, ur1 = r1, ui1 = q1;
  }
}

// Lanes [*lane, lanes) in steps of the vector width, as far as whole vectors reach; *lane is
// left at the first lane not done.
template <class V>
[[gnu::always_inline]] inline void sweepVectors(const Poles& p, const float* in, float* out,
                                                std::int64_t n, int lanes, int* lane) {
  constexpr int kWidth = sizeof(V) / sizeof(float);
  for (; *lane + kWidth <= lanes; *lane += kWidth)
    sweepLanes<V>(p, in + *lane, out + *lane, n, lanes);
}

__attribute__((target("avx512f"))) void sweepAVX512(const Poles& p, const float* in, float* out,
                                                    std::int64_t n, int lanes, int* lane) {
  sweepVectors<Float16>(p, in, out, n, lanes, lane);
}

__attribute__((target("avx2"))) void sweepAVX2(const Poles& p, const float* in, float* out,
                                               std::int64_t n, int lanes, int* lane) {
  sweepVectors<Float8>(p, in, out, n, lanes, lane);
}

}  // namespace

void GaussianLine::applyRecursiveLanes(const float* in, float* out, std::int64_t n,
                                       int lanes) const {
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const Poles p{{zr_[0], zr_[1]}, {zi_[0], zi_[1]}, {ar_[0], ar_[1]}, {ai_[0], ai_[1]}};
  int lane = 0;
  if (avx512) sweepAVX512(p, in, out, n, lanes, &lane);
  if (avx2) sweepAVX2(p, in, out, n, lanes, &lane);
  sweepVectors<Float8>(p, in, out, n, lanes, &lane);
  for (; lane < lanes; ++lane) sweepLanes<float>(p, in + lane, out + lane, n, lanes);
}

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
