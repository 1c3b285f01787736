#pragma once

// Point-wise matte curves of the thin and thicken kernels.
// A matte value m is a coverage in [0, 1] (the properties below hold there); results with a
// positive amount are clamped to that range.
namespace refine {

// Clamps to [0, 1]; NaN gives 0, so a broken matte value never leaks into the output.
inline float clampUnit(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// Levels curve that pulls the matte in: (m - a) / (1 - a). Amount 0 (or less, or NaN) is the
// identity; at 1 and above only full coverage survives. Never raises a value; monotone in m
// and in a; keeps 0 and 1.
inline float thin(float m, float a) {
  if (!(a > 0.0f)) return m;
  if (a >= 1.0f) return m >= 1.0f ? 1.0f : 0.0f;
  // In double the difference and the divisor are exact, so the one rounding keeps the curve
  // monotone in both m and a.
  return clampUnit(static_cast<float>((double{m} - a) / (1.0 - a)));
}

// Levels curve that pushes the matte out: m / (1 - a). Amount 0 (or less, or NaN) is the
// identity; at 1 and above any coverage becomes full. Never lowers a value; monotone in m and
// in a; keeps 0 and 1.
inline float thicken(float m, float a) {
  if (!(a > 0.0f)) return m;
  if (a >= 1.0f) return m > 0.0f ? 1.0f : 0.0f;
  return clampUnit(static_cast<float>(double{m} / (1.0 - a)));
}

}  // namespace refine
