#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace mps::detail {

// One-dimensional Gaussian convolution along a line, for L interleaved lanes (element (i, l)
// at [i * L + l]), with edge mode zero: positions outside the line read as 0.
//
// Small sigmas use a sampled kernel reaching 4 sigma; larger ones Deriche's fourth-order
// recursive approximation (two complex-conjugate pole pairs, causal plus anticausal, run in
// parallel form), whose cost per sample does not depend on sigma. Zero initial state is exact
// for edge mode zero. Both are normalised to unit gain, so a constant stays constant away from
// the edges.
class GaussianLine {
 public:
  // From this sigma on the recursive form is used (its error stays below 1e-3 of the range
  // there); below it the sampled kernel has at most 9 taps, so no sigma costs more than the
  // recursion.
  static constexpr double kRecursiveFrom = 1.0;
  // Larger sigmas (infinity included) act as this one.
  static constexpr double kLargestSigma = 1.0e5;

  // sigma <= 0 or NaN: identity.
  explicit GaussianLine(double sigma);

  bool isIdentity() const { return identity_; }
  bool isRecursive() const { return recursive_; }

  // out = in convolved along the line. `in` and `out` hold n * L floats and must not overlap.
  template <int L>
  void apply(const float* in, float* out, std::int64_t n) const;

 private:
  template <int L>
  void applyKernel(const float* in, float* out, std::int64_t n) const;
  template <int L>
  void applyRecursive(const float* in, float* out, std::int64_t n) const;
  // The recursion over `lanes` interleaved lines, vectorised across lanes for the CPU it runs
  // on. Every lane takes the same operations in the same order whatever the vector width, so
  // the result does not depend on the CPU or on the number of lanes.
  void applyRecursiveLanes(const float* in, float* out, std::int64_t n, int lanes) const;

  bool identity_ = true;
  bool recursive_ = false;
  std::vector<float> taps_;  // taps_[j] = weight at offset ±j
  // Recursive form: per pole pair k, pole z_k and residue a_k (scaled so that the whole
  // filter has unit gain). Causal term: 2 Re(y_k), y_k[i] = a_k x[i] + z_k y_k[i-1].
  // Anticausal term: 2 Re(a_k u_k), u_k[i] = z_k (x[i+1] + u_k[i+1]).
  float zr_[2] = {}, zi_[2] = {}, ar_[2] = {}, ai_[2] = {};
};

template <int L>
void GaussianLine::apply(const float* in, float* out, std::int64_t n) const {
  if (n <= 0) return;
  if (identity_) {
    std::memcpy(out, in, sizeof(float) * n * L);
  } else if (recursive_) {
    applyRecursive<L>(in, out, n);
  } else {
    applyKernel<L>(in, out, n);
  }
}

template <int L>
void GaussianLine::applyKernel(const float* in, float* out, std::int64_t n) const {
  const std::int64_t radius = static_cast<std::int64_t>(taps_.size()) - 1;
  for (std::int64_t i = 0; i < n; ++i) {
    float acc[L];
    const float w0 = taps_[0];
    for (int l = 0; l < L; ++l) acc[l] = w0 * in[i * L + l];
    const std::int64_t reach = std::min(radius, std::max(i, n - 1 - i));
    for (std::int64_t j = 1; j <= reach; ++j) {
      const float w = taps_[j];
      if (i - j >= 0 && i + j < n) {
        const float* a = in + (i - j) * L;
        const float* b = in + (i + j) * L;
        for (int l = 0; l < L; ++l) acc[l] += w * (a[l] + b[l]);
      } else {
        const float* a = in + (i - j >= 0 ? i - j : i + j) * L;
        for (int l = 0; l < L; ++l) acc[l] += w * a[l];
      }
    }
    std::memcpy(out + i * L, acc, sizeof acc);
  }
}

template <int L>
void GaussianLine::applyRecursive(const float* in, float* out, std::int64_t n) const {
  applyRecursiveLanes(in, out, n, L);
}

}  // namespace mps::detail
