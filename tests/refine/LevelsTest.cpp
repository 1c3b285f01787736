/*
 * Checks the scalar thin and thicken curves that the GPU kernels are compared against. It covers
 * fixed ends, identity at zero, negative or NaN amounts, sampled points on each curve, monotonic
 * order in both matte and amount, and clamping of out-of-range and NaN mattes.
 */
#include "refine/Levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Gives steps + 1 evenly spaced values from 0 to 1 inclusive; grid(40) steps by 0.025.
std::vector<float> grid(int steps) {
  std::vector<float> v;
  for (int i = 0; i <= steps; ++i) v.push_back(float(i) / float(steps));
  return v;
}

TEST(Levels, AmountZeroIsIdentityAndEndsStayFixed) {
  for (float a : grid(40)) {
    SCOPED_TRACE(a);
    EXPECT_EQ(refine::thin(0.0f, a), 0.0f);
    EXPECT_EQ(refine::thin(1.0f, a), 1.0f);
    EXPECT_EQ(refine::thicken(0.0f, a), 0.0f);
    EXPECT_EQ(refine::thicken(1.0f, a), 1.0f);
  }
  for (float m : grid(255)) {
    EXPECT_EQ(refine::thin(m, 0.0f), m);
    EXPECT_EQ(refine::thicken(m, 0.0f), m);
    // Negative and NaN amounts must also leave m unchanged.
    EXPECT_EQ(refine::thin(m, -0.5f), m);
    EXPECT_EQ(refine::thicken(m, NAN), m);
  }
}

TEST(Levels, FollowTheLevelsCurves) {
  // At amount 0.5, thin maps 0.75 to 0.5 and 0.25 to 0, while thicken maps 0.25 to 0.5 and 0.75 to
  // 1.
  EXPECT_FLOAT_EQ(refine::thin(0.75f, 0.5f), 0.5f);
  EXPECT_FLOAT_EQ(refine::thin(0.25f, 0.5f), 0.0f);
  EXPECT_FLOAT_EQ(refine::thicken(0.25f, 0.5f), 0.5f);
  EXPECT_FLOAT_EQ(refine::thicken(0.75f, 0.5f), 1.0f);
  EXPECT_FLOAT_EQ(refine::thin(0.65f, 0.3f), 0.5f);
  EXPECT_FLOAT_EQ(refine::thicken(0.35f, 0.3f), 0.5f);
  // At full amount both become thresholds.
  EXPECT_EQ(refine::thin(0.999f, 1.0f), 0.0f);
  EXPECT_EQ(refine::thicken(0.001f, 1.0f), 1.0f);
}

TEST(Levels, ThinLowersThickenRaisesBothMonotone) {
  const auto values = grid(200);
  const auto amounts = grid(50);
  for (std::size_t ai = 0; ai < amounts.size(); ++ai)
    for (std::size_t mi = 0; mi < values.size(); ++mi) {
      const float a = amounts[ai], m = values[mi];
      SCOPED_TRACE(testing::Message() << "m " << m << " a " << a);
      // Thin never raises a value and thicken never lowers one; the checks below add that both are
      // non-decreasing in m.
      EXPECT_LE(refine::thin(m, a), m);
      EXPECT_GE(refine::thicken(m, a), m);
      if (mi > 0) {
        EXPECT_GE(refine::thin(m, a), refine::thin(values[mi - 1], a));
        EXPECT_GE(refine::thicken(m, a), refine::thicken(values[mi - 1], a));
      }
      if (ai > 0) {
        // A larger amount thins at least as much and thickens at least as much as a smaller one.
        EXPECT_LE(refine::thin(m, a), refine::thin(m, amounts[ai - 1]));
        EXPECT_GE(refine::thicken(m, a), refine::thicken(m, amounts[ai - 1]));
      }
    }
}

TEST(Levels, OutOfRangeMatteIsClampedNaNToZero) {
  EXPECT_EQ(refine::thin(1.5f, 0.3f), 1.0f);
  EXPECT_EQ(refine::thicken(-0.5f, 0.3f), 0.0f);
  // A NaN matte gives 0 from both curves.
  EXPECT_EQ(refine::thin(NAN, 0.3f), 0.0f);
  EXPECT_EQ(refine::thicken(NAN, 0.3f), 0.0f);
}

}  // namespace
