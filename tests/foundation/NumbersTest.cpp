/*
 * Checks shortestDescription: whole numbers keep a trailing .0, large ones such as 1e16 switch to
 * exponent form, and each overload prints the fewest digits for its own width.
 */
#include "foundation/Numbers.h"

#include <gtest/gtest.h>

TEST(ShortestDescription, DoubleAndFloat) {
  struct Case {
    double value;
    const char* expected;
  } doubles[] = {{0.0, "0.0"},
                 {2.0, "2.0"},
                 {2.5, "2.5"},
                 {12.5, "12.5"},
                 {0.1, "0.1"},
                 {-3.0, "-3.0"},
                 {1.0 / 3, "0.3333333333333333"},
                 {1e16, "1e+16"},
                 {123456.0, "123456.0"}};
  for (const auto& c : doubles) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(foundation::shortestDescription(c.value), c.expected);
  }
  // 32-bit values are shortest for 32 bits, not for their widened doubles.
  EXPECT_EQ(foundation::shortestDescription(0.1f), "0.1");
  EXPECT_EQ(foundation::shortestDescription(1.1f), "1.1");
  EXPECT_EQ(foundation::shortestDescription(2.0f), "2.0");
  // Widening 1.1f to double exposes its binary error, so the double overload prints
  // 1.100000023841858 while the float overload prints 1.1.
  EXPECT_EQ(foundation::shortestDescription(static_cast<double>(1.1f)), "1.100000023841858");
}
