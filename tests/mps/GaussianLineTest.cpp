#include "GaussianLine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using mps::detail::GaussianLine;

// Exact convolution with the sampled Gaussian reaching `reach` sigma, normalised, edge zero.
std::vector<double> exactGaussian(const std::vector<float>& x, double sigma, double reach) {
  const auto n = static_cast<std::int64_t>(x.size());
  const auto radius = static_cast<std::int64_t>(std::ceil(reach * sigma));
  std::vector<double> w(radius + 1);
  double sum = 0.0;
  for (std::int64_t j = 0; j <= radius; ++j) {
    w[j] = std::exp(-0.5 * double(j * j) / (sigma * sigma));
    sum += j ? 2.0 * w[j] : w[j];
  }
  std::vector<double> y(n, 0.0);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = -radius; j <= radius; ++j)
      if (i + j >= 0 && i + j < n) y[i] += w[std::abs(j)] / sum * x[i + j];
  return y;
}

std::vector<float> signal(std::int64_t n, int kind, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<float> x(n);
  for (std::int64_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0:
        x[i] = i == n / 2 ? 1.0f : 0.0f;
        break;  // impulse
      case 1:
        x[i] = (i > n / 3 && i < 2 * n / 3) ? 1.0f : 0.0f;
        break;  // box with steps
      case 2:
        x[i] = float(rng() % 2);
        break;  // binary noise
      default:
        x[i] = 1.0f;
        break;  // constant to the edges
    }
  }
  return x;
}

TEST(GaussianLine, WithinOneLevelOfTheExactGaussian) {
  // 1/255 of the range over both passes of a 2-D blur: each line pass gets half.
  const double tolerance = 0.5 / 255.0;
  for (double sigma : {0.1, 0.3, 0.5, 0.99, 1.0, 1.5, 2.0, 3.0, 5.0, 10.0, 33.3, 64.0, 100.0}) {
    const GaussianLine line(sigma);
    for (int kind = 0; kind < 4; ++kind) {
      SCOPED_TRACE(testing::Message() << "sigma " << sigma << " signal " << kind);
      const std::int64_t n = 1500;
      const auto x = signal(n, kind, unsigned(sigma * 10));
      std::vector<float> y(n);
      line.apply<1>(x.data(), y.data(), n);
      const auto exact = exactGaussian(x, sigma, 6.0);
      double worst = 0.0;
      for (std::int64_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(y[i] - exact[i]));
      EXPECT_LT(worst, tolerance);
    }
  }
}

TEST(GaussianLine, ZeroNegativeAndNaNSigmaCopy) {
  for (double sigma : {0.0, -3.0, double(NAN)}) {
    const GaussianLine line(sigma);
    EXPECT_TRUE(line.isIdentity());
    const auto x = signal(64, 2, 5);
    std::vector<float> y(64);
    line.apply<1>(x.data(), y.data(), 64);
    EXPECT_EQ(x, y);
  }
}

// Lines filtered side by side give each line exactly what it gets alone, for lane counts that
// take every path of the recursion: whole vectors of each width, and single lanes left over.
template <int L>
void expectLanesMatchSingleLines(double sigma) {
  SCOPED_TRACE(testing::Message() << "sigma " << sigma << " lanes " << L);
  const std::int64_t n = 777;
  const GaussianLine line(sigma);
  std::vector<float> lanes(n * L), out(n * L);
  std::vector<std::vector<float>> single;
  for (int l = 0; l < L; ++l) {
    single.push_back(signal(n, l % 4, unsigned(l)));
    for (std::int64_t i = 0; i < n; ++i) lanes[i * L + l] = single.back()[i];
  }
  line.apply<L>(lanes.data(), out.data(), n);
  for (int l = 0; l < L; ++l) {
    std::vector<float> y(n);
    line.apply<1>(single[l].data(), y.data(), n);
    for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(out[i * L + l], y[i]) << l << " " << i;
  }
}

TEST(GaussianLine, LanesMatchSingleLines) {
  for (double sigma : {0.7, 4.0, 60.0}) {
    expectLanesMatchSingleLines<3>(sigma);
    expectLanesMatchSingleLines<8>(sigma);
    expectLanesMatchSingleLines<16>(sigma);
    expectLanesMatchSingleLines<27>(sigma);
    expectLanesMatchSingleLines<64>(sigma);
  }
}

}  // namespace
