#include "Saliency.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "metal/WorkerPool.h"

namespace vision::detail {

namespace {

// sRGB (0..1) to CIE Lab (D65), each channel scaled to about 0..1 so that the channels weigh
// alike in the barrier distance.
std::vector<Plane> toLab(const std::vector<Plane>& rgb) {
  const int w = rgb[0].width, h = rgb[0].height;
  std::vector<Plane> lab(3, Plane(w, h));
  auto linear = [](float c) {
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
  };
  auto f = [](float t) { return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 16.0f / 116.0f; };
  for (std::size_t i = 0; i < rgb[0].values.size(); ++i) {
    const float r = linear(rgb[0].values[i]), g = linear(rgb[1].values[i]),
                b = linear(rgb[2].values[i]);
    const float x = (0.4124f * r + 0.3576f * g + 0.1805f * b) / 0.95047f;
    const float y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    const float z = (0.0193f * r + 0.1192f * g + 0.9505f * b) / 1.08883f;
    const float fx = f(x), fy = f(y), fz = f(z);
    lab[0].values[i] = (116.0f * fy - 16.0f) / 100.0f;
    lab[1].values[i] = (500.0f * (fx - fy)) / 200.0f + 0.5f;
    lab[2].values[i] = (200.0f * (fy - fz)) / 200.0f + 0.5f;
  }
  return lab;
}

// FastMBD: the minimum barrier distance of every pixel to the image boundary, approximated by
// alternating forward and backward raster scans.
Plane barrierDistance(const Plane& image, int passes) {
  const int w = image.width, h = image.height;
  constexpr float kInf = std::numeric_limits<float>::max();
  Plane distance(w, h, kInf), upper = image, lower = image;
  for (int x = 0; x < w; ++x) distance.at(x, 0) = distance.at(x, h - 1) = 0;
  for (int y = 0; y < h; ++y) distance.at(0, y) = distance.at(w - 1, y) = 0;

  auto relax = [&](int x, int y, int nx, int ny) {
    const float v = image.at(x, y);
    const float u = std::max(upper.at(nx, ny), v), l = std::min(lower.at(nx, ny), v);
    if (u - l < distance.at(x, y)) {
      distance.at(x, y) = u - l;
      upper.at(x, y) = u;
      lower.at(x, y) = l;
    }
  };
  for (int pass = 0; pass < passes; ++pass) {
    if (pass % 2 == 0) {
      for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) relax(x, y, x - 1, y), relax(x, y, x, y - 1);
    } else {
      for (int y = h - 2; y > 0; --y)
        for (int x = w - 2; x > 0; --x) relax(x, y, x + 1, y), relax(x, y, x, y + 1);
    }
  }
  return distance;
}

void normalise(Plane& p) {
  const auto [lo, hi] = std::minmax_element(p.values.begin(), p.values.end());
  const float min = *lo, range = *hi - *lo;
  for (float& v : p.values) v = range > 0 ? (v - min) / range : 0.0f;
}

// Image-boundary contrast: for each of the four border strips, the Mahalanobis colour distance
// of every pixel to that strip; the four maps summed less their largest, so that one strip
// that happens to share the object's colour does not hide the object.
Plane boundaryContrast(const std::vector<Plane>& lab) {
  const int w = lab[0].width, h = lab[0].height;
  const int strip = std::max(1, std::min(w, h) / 10);
  struct Region {
    int x0, y0, x1, y1;
  };
  const std::array<Region, 4> regions = {
      {{0, 0, w, strip}, {0, h - strip, w, h}, {0, 0, strip, h}, {w - strip, 0, w, h}}};
  std::array<Plane, 4> maps;
  // The four maps are independent: one worker each.
  metal::WorkerPool::shared().parallelFor(regions.size(), [&](std::size_t k) {
    const Region& r = regions[k];
    double mean[3] = {0, 0, 0}, cov[3][3] = {};
    const double n = double(r.x1 - r.x0) * double(r.y1 - r.y0);
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x)
        for (int c = 0; c < 3; ++c) mean[c] += lab[std::size_t(c)].at(x, y) / n;
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x)
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j)
            cov[i][j] += (lab[std::size_t(i)].at(x, y) - mean[i]) *
                         (lab[std::size_t(j)].at(x, y) - mean[j]) / n;
    for (int i = 0; i < 3; ++i) cov[i][i] += 1e-3;  // flat strips stay invertible
    // Inverse of the symmetric 3x3 covariance by cofactors.
    const double det = cov[0][0] * (cov[1][1] * cov[2][2] - cov[1][2] * cov[2][1]) -
                       cov[0][1] * (cov[1][0] * cov[2][2] - cov[1][2] * cov[2][0]) +
                       cov[0][2] * (cov[1][0] * cov[2][1] - cov[1][1] * cov[2][0]);
    double inv[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const int a0 = (j + 1) % 3, a1 = (j + 2) % 3, b0 = (i + 1) % 3, b1 = (i + 2) % 3;
        inv[i][j] = (cov[a0][b0] * cov[a1][b1] - cov[a0][b1] * cov[a1][b0]) / det;
      }
    Plane& map = maps[k] = Plane(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double d[3];
        for (int c = 0; c < 3; ++c) d[c] = lab[std::size_t(c)].at(x, y) - mean[c];
        double q = 0;
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) q += d[i] * inv[i][j] * d[j];
        map.at(x, y) = float(std::sqrt(std::max(0.0, q)));
      }
    normalise(map);
  });
  Plane out(w, h);
  for (std::size_t i = 0; i < out.values.size(); ++i) {
    float sum = 0, largest = 0;
    for (const Plane& m : maps) sum += m.values[i], largest = std::max(largest, m.values[i]);
    out.values[i] = sum - largest;
  }
  normalise(out);
  return out;
}

// Otsu's threshold of values in 0..1.
float otsuThreshold(const Plane& p) {
  constexpr int kBins = 64;
  std::array<double, kBins> histogram{};
  for (float v : p.values) histogram[std::size_t(std::clamp(int(v * kBins), 0, kBins - 1))] += 1;
  const double total = double(p.values.size());
  double sumAll = 0;
  for (int i = 0; i < kBins; ++i) sumAll += i * histogram[std::size_t(i)];
  double weightBelow = 0, sumBelow = 0, best = -1;
  int bestBin = kBins / 2;
  for (int i = 0; i < kBins; ++i) {
    weightBelow += histogram[std::size_t(i)];
    sumBelow += i * histogram[std::size_t(i)];
    const double weightAbove = total - weightBelow;
    if (weightBelow == 0 || weightAbove == 0) continue;
    const double meanBelow = sumBelow / weightBelow;
    const double meanAbove = (sumAll - sumBelow) / weightAbove;
    const double between =
        weightBelow * weightAbove * (meanBelow - meanAbove) * (meanBelow - meanAbove);
    if (between > best) best = between, bestBin = i;
  }
  return (bestBin + 1.0f) / kBins;
}

}  // namespace

Plane minimumBarrierSaliency(const std::vector<Plane>& rgb) {
  const std::vector<Plane> lab = toLab(rgb);
  const int w = lab[0].width, h = lab[0].height;

  Plane mbd(w, h);
  // The channels' distances are independent: one worker each, summed in channel order.
  std::vector<Plane> distances(lab.size());
  metal::WorkerPool::shared().parallelFor(
      lab.size(), [&](std::size_t c) { distances[c] = barrierDistance(lab[c], 3); });
  for (const Plane& d : distances)
    for (std::size_t i = 0; i < mbd.values.size(); ++i) mbd.values[i] += d.values[i];
  normalise(mbd);
  Plane saliency = boundaryContrast(lab);
  for (std::size_t i = 0; i < saliency.values.size(); ++i) saliency.values[i] += mbd.values[i];
  normalise(saliency);

  // Smoothing at a scale that grows with the salient area, as the paper's morphological step.
  double mean = 0;
  for (float v : saliency.values) mean += v;
  mean /= double(saliency.values.size());
  const int radius = std::max(1, int(std::lround(std::sqrt(mean) * w * 0.05)));
  saliency = boxMean(boxMean(saliency, radius), radius);
  normalise(saliency);

  // Centre prior: a broad Gaussian around the image centre.
  const float sigma = 0.5f;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float dx = (x + 0.5f) / w - 0.5f, dy = (y + 0.5f) / h - 0.5f;
      saliency.at(x, y) *= std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
    }
  normalise(saliency);

  // Contrast enhancement: a sigmoid around Otsu's threshold separates object from background.
  const float threshold = otsuThreshold(saliency);
  for (float& v : saliency.values) v = 1.0f / (1.0f + std::exp(-10.0f * (v - threshold)));
  normalise(saliency);
  return saliency;
}

}  // namespace vision::detail
