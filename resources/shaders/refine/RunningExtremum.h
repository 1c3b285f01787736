#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

// Running minimum / maximum over a centred window, the core of the separable erosion and
// dilation kernels. Header-only so that the shader library and its tests share one copy.
namespace refine {

struct Min {
  static constexpr float kIdentity = __builtin_huge_valf();
  static float apply(float a, float b) { return b < a ? b : a; }
};
struct Max {
  static constexpr float kIdentity = -__builtin_huge_valf();
  static float apply(float a, float b) { return b > a ? b : a; }
};

// For each position i in [0, n) and each of L interleaved signals (element (i, l) at
// in[i * L + l]), out(i, l) = Op over in(j, l) for j in [i - radius, i + radius] ∩ [0, n):
// positions outside the line take no part. A radius of 0 or less copies.
//
// van Herk / Gil-Werman: the line is cut into blocks of k = 2r + 1 positions, block 0 starting
// at -r. Every window is then the tail of one block joined with the head of the next, so with
// per-block prefix and suffix extrema each output costs one operation, whatever the radius.
// `prefix` and `suffix` are scratch of n * L floats each; `in` and `out` must not overlap them.
template <int L, class Op>
void runningExtremum(const float* in, float* out, std::int64_t n, std::int64_t radius,
                     float* prefix, float* suffix) {
  if (n <= 0) return;
  // A window wider than the line sees all of it; clamping keeps the block arithmetic small.
  const std::int64_t r = std::clamp<std::int64_t>(radius, 0, n - 1);
  if (r == 0) {
    if (out != in) std::memcpy(out, in, sizeof(float) * n * L);
    return;
  }
  const std::int64_t k = 2 * r + 1;

  // Prefix extrema from each block's first real position; block j covers [j*k - r, j*k + r].
  for (std::int64_t start = 0; start < n; start = (start == 0 ? r + 1 : start + k)) {
    const std::int64_t end = std::min(n, start == 0 ? r + 1 : start + k);
    for (int l = 0; l < L; ++l) prefix[start * L + l] = in[start * L + l];
    for (std::int64_t i = start + 1; i < end; ++i)
      for (int l = 0; l < L; ++l)
        prefix[i * L + l] = Op::apply(prefix[(i - 1) * L + l], in[i * L + l]);
  }
  // Suffix extrema back to each block's first position.
  for (std::int64_t start = 0; start < n; start = (start == 0 ? r + 1 : start + k)) {
    const std::int64_t end = std::min(n, start == 0 ? r + 1 : start + k);
    for (int l = 0; l < L; ++l) suffix[(end - 1) * L + l] = in[(end - 1) * L + l];
    for (std::int64_t i = end - 2; i >= start; --i)
      for (int l = 0; l < L; ++l)
        suffix[i * L + l] = Op::apply(suffix[(i + 1) * L + l], in[i * L + l]);
  }

  // Windows that end inside the line: tail of the block holding the window's start (clamped to
  // 0, which lies in block 0 with every negative start), head of the block holding its end.
  const std::int64_t fullEnd = n - r;  // first i whose window runs past the end
  for (std::int64_t i = 0; i < std::min(fullEnd, n); ++i) {
    const float* s = suffix + std::max<std::int64_t>(i - r, 0) * L;
    const float* p = prefix + (i + r) * L;
    for (int l = 0; l < L; ++l) out[i * L + l] = Op::apply(s[l], p[l]);
  }
  // Windows that run past the end: when the last real position shares a block with the
  // window's end, the head of that block up to n - 1 joins in; otherwise the tail alone covers
  // the rest of the line.
  for (std::int64_t i = std::max<std::int64_t>(fullEnd, 0); i < n; ++i) {
    const std::int64_t lo = std::max<std::int64_t>(i - r, 0);
    const float* s = suffix + lo * L;
    const std::int64_t endBlockStart = i + r - (i + r + r) % k;
    const bool headJoins = endBlockStart <= n - 1;
    if (headJoins) {
      const float* p = prefix + (n - 1) * L;
      for (int l = 0; l < L; ++l) out[i * L + l] = Op::apply(s[l], p[l]);
    } else {
      for (int l = 0; l < L; ++l) out[i * L + l] = s[l];
    }
  }
}

}  // namespace refine
