/*
 * Icon draws by supersampling: CountSamples maps sample points of a pixel into the design square
 * and counts those on the hub and on the mark, and the counts choose one colour and the alpha. The
 * mark is the union of the makeWedges polygons and a band along the triangle's edges. BGRA
 * reorders the finished bytes. The wedges are built on first use and only read afterwards, so
 * calls need no order.
 */
#include "tray/icon.h"

#include <algorithm>
#include <cmath>

namespace cwent::tray {

namespace {

constexpr double kEdgeHalfWidth = 3.0;
constexpr int kSamplesPerAxis = 4;
constexpr int kSamples = kSamplesPerAxis * kSamplesPerAxis;
constexpr int kMinSize = 8;

// The design point of local (p, q) in the frame of corner c turned towards
// the hub.
struct Frame {
  Point corner;
  double cos_t, sin_t;
  Point at(double p, double q) const { return {corner.x + p * cos_t - q * sin_t, corner.y + p * sin_t + q * cos_t}; }
};

// Counts the edges that a ray towards larger x crosses; an odd count means inside, which also
// holds for the notched dart. The two y tests differ only if the edge spans y, so a horizontal
// edge never reaches the division.
bool InPolygon(const Polygon& poly, double x, double y) {
  bool inside = false;
  for (size_t j = 0, k = poly.size() - 1; j < poly.size(); k = j++) {
    const Point& pj = poly[j];
    const Point& pk = poly[k];
    if ((pj.y > y) != (pk.y > y) && x < pj.x + (y - pj.y) * (pk.x - pj.x) / (pk.y - pj.y)) inside = !inside;
  }
  return inside;
}

struct Colours {
  RGB fg;
  RGB hub;
};

Colours ColoursFor(State state, bool dark) {
  const RGB fg = dark ? kForegroundDark : kForegroundLight;
  switch (state) {
    case State::kConnecting:
    case State::kRelay:
      return {fg, kHubAmber};
    case State::kDirect:
      return {fg, kHubGreen};
    case State::kError:
      return {fg, kHubRust};
    default: {
      const RGB grey = dark ? kGreyDark : kGreyLight;
      return {grey, grey};
    }
  }
}

}  // namespace

double segmentDist(Point p, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  // The projection of p on the line, 0 at a and 1 at b. The squared length is the divisor, so a
  // and b must differ.
  double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

const std::array<Polygon, 6>& makeWedges() {
  static const std::array<Polygon, 6> wedges = [] {
    std::array<Polygon, 6> out;
    for (size_t c = 0; c < kCorners.size(); ++c) {
      const Point P = kCorners[c];
      const double theta = std::atan2(kHubCentre.y - P.y, kHubCentre.x - P.x);
      const Frame f{P, std::cos(theta), std::sin(theta)};
      const double h = std::hypot(kHubCentre.x - P.x, kHubCentre.y - P.y);
      out[2 * c] = {f.at(0, -13), f.at(16.9, 0), f.at(0, 13), f.at(4.42, 0)};
      // The spoke ends 6.5 from the hub's centre, inside the 7.5 hole, so its tip shows while
      // connecting and is covered by the hub otherwise.
      out[2 * c + 1] = {f.at(13.65, -3.9), f.at(h - kHubRadius / 2, 0), f.at(13.65, 3.9)};
    }
    return out;
  }();
  return wedges;
}

bool inMark(double x, double y) {
  for (const Polygon& poly : makeWedges()) {
    if (InPolygon(poly, x, y)) return true;
  }
  const Point p{x, y};
  for (size_t e = 0; e < kCorners.size(); ++e) {
    if (segmentDist(p, kCorners[e], kCorners[(e + 1) % kCorners.size()]) < kEdgeHalfWidth) return true;
  }
  return false;
}

SampleCount CountSamples(State state, int n, int x, int y) {
  const double scale = 100.0 / n;
  SampleCount c;
  for (int i = 0; i < kSamplesPerAxis; ++i) {
    for (int j = 0; j < kSamplesPerAxis; ++j) {
      const double sx = (x + (i + 0.5) / kSamplesPerAxis) * scale;
      const double sy = (y + (j + 0.5) / kSamplesPerAxis) * scale;
      const double dx = sx - kHubCentre.x, dy = sy - kHubCentre.y;
      const double d2 = dx * dx + dy * dy;
      const bool in_hole = state == State::kConnecting && d2 < kHoleRadius * kHoleRadius;
      // The hub is tested first, so a sample counts once and the sum stays within 16.
      if (d2 < kHubRadius * kHubRadius && !in_hole) {
        ++c.hub;
      } else if (inMark(sx, sy)) {
        ++c.mark;
      }
    }
  }
  return c;
}

Image Icon(State state, int size, bool dark) {
  const int n = std::max(size, kMinSize);
  const Colours col = ColoursFor(state, dark);
  Image img;
  img.n = n;
  // Zero alpha keeps the pixels skipped below transparent.
  img.rgba.assign(4 * static_cast<size_t>(n) * n, 0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const SampleCount c = CountSamples(state, n, x, y);
      if (c.hub + c.mark == 0) continue;
      const RGB rgb = c.hub > c.mark ? col.hub : col.fg;
      uint8_t* px = &img.rgba[4 * (static_cast<size_t>(y) * n + x)];
      px[0] = rgb.r, px[1] = rgb.g, px[2] = rgb.b;
      // Coverage rounds down: 5 of 16 samples give 5 * 255 / 16 = 79, and all 16 give 255.
      px[3] = static_cast<uint8_t>((c.hub + c.mark) * 255 / kSamples);
    }
  }
  return img;
}

std::vector<uint8_t> BGRA(const Image& img) {
  std::vector<uint8_t> out(img.rgba.size());
  for (size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
    out[i] = img.rgba[i + 2];
    out[i + 1] = img.rgba[i + 1];
    out[i + 2] = img.rgba[i];
    out[i + 3] = img.rgba[i + 3];
  }
  return out;
}

}  // namespace cwent::tray
