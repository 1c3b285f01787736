/*
 * Checks refine::runningExtremum, which gives each element the min or max over the elements within
 * radius r of it, against a direct scan of that window. fast runs the routine with prefix and
 * suffix scratch buffers as long as the input. reference scans every window element by element.
 * randomLine supplies seeded, repeatable data so a failure reproduces.
 */
#include "refine/RunningExtremum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Plain window scan: the definition the fast form must match.
template <class Op>
std::vector<float> reference(const std::vector<float>& in, std::int64_t n, int lanes,
                             std::int64_t r) {
  std::vector<float> out(in.size());
  for (std::int64_t i = 0; i < n; ++i)
    for (int l = 0; l < lanes; ++l) {
      float v = in[i * lanes + l];
      // The window is [i - r, i + r] clipped to the line; a negative r empties it, e.g. r = -2 at
      // i = 3 runs j from 5 to 3, so the element stays itself.
      for (std::int64_t j = std::max<std::int64_t>(0, i - r);
           j <= std::min<std::int64_t>(n - 1, i + std::max<std::int64_t>(r, 0)); ++j)
        v = Op::apply(v, in[j * lanes + l]);
      out[i * lanes + l] = v;
    }
  return out;
}

// L is the lane count; results must match reference's layout, where element i of lane l sits at i
// * L + l.
template <int L, class Op>
std::vector<float> fast(const std::vector<float>& in, std::int64_t n, std::int64_t r) {
  std::vector<float> out(in.size()), prefix(in.size()), suffix(in.size());
  refine::runningExtremum<L, Op>(in.data(), out.data(), n, r, prefix.data(), suffix.data());
  return out;
}

std::vector<float> randomLine(std::int64_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) x = u(rng);
  return v;
}

TEST(RunningExtremum, MatchesWindowScanForEveryLengthAndRadius) {
  // Every length up to 40 against every radius up to past the length covers block alignments
  // at both ends, windows wider than the line and lines shorter than one block.
  for (std::int64_t n = 1; n <= 40; ++n)
    for (std::int64_t r = -2; r <= n + 3; ++r) {
      SCOPED_TRACE(testing::Message() << "n " << n << " r " << r);
      // The seed n * 100 + r + 7 differs for every pair because r + 7 stays between 5 and 50,
      // below 100.
      const auto in = randomLine(n, unsigned(n * 100 + r + 7));
      EXPECT_EQ((fast<1, refine::Min>(in, n, r)), reference<refine::Min>(in, n, 1, r));
      EXPECT_EQ((fast<1, refine::Max>(in, n, r)), reference<refine::Max>(in, n, 1, r));
    }
}

TEST(RunningExtremum, LanesAreIndependent) {
  for (std::int64_t n : {1, 17, 300, 1081})
    for (std::int64_t r : {0, 1, 7, 150, 300, 2000}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " r " << r);
      // Sixteen interleaved lanes of n elements each; r = 2000 is wider than every line here.
      const auto in = randomLine(n * 16, unsigned(n + r));
      EXPECT_EQ((fast<16, refine::Min>(in, n, r)), reference<refine::Min>(in, n, 16, r));
      EXPECT_EQ((fast<16, refine::Max>(in, n, r)), reference<refine::Max>(in, n, 16, r));
    }
}

TEST(RunningExtremum, ErosionNeverRaisesDilationNeverLowers) {
  const auto in = randomLine(16 * 500, 3);
  const auto lo = fast<16, refine::Min>(in, 500, 9);
  const auto hi = fast<16, refine::Max>(in, 500, 9);
  // With r >= 0 each window contains the element itself, so min cannot exceed it and max cannot
  // fall below it.
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_LE(lo[i], in[i]);
    EXPECT_GE(hi[i], in[i]);
  }
}

}  // namespace
