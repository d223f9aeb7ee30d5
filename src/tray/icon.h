#pragma once

// The tray's icon, drawn in code for every state, size and taskbar theme: a
// triangle of three corner arrows pointing at a central disc (the hub),
// rendered with 4 x 4 samples a pixel in a 100 x 100 design square (x to the
// right, y downward).

#include <array>
#include <cstdint>
#include <vector>

#include "tray/model.h"

namespace cwent::tray {

struct Point {
  double x = 0;
  double y = 0;
};

struct RGB {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const RGB&, const RGB&) = default;
};

// n x n pixels, each red, green, blue and a straight (not premultiplied)
// alpha, rows from top to bottom.
struct Image {
  int n = 0;
  std::vector<uint8_t> rgba;  // 4 * n * n bytes

  const uint8_t* at(int x, int y) const { return &rgba[4 * (static_cast<size_t>(y) * n + x)]; }
};

// The icon of a state at size pixels (at least 8) for a light or dark
// taskbar. Off and any value outside connecting..error draw all grey.
Image Icon(State state, int size, bool dark);
// The pixel bytes of an icon bitmap: rows top to bottom, blue, green, red,
// straight alpha.
std::vector<uint8_t> BGRA(const Image& img);

// How many of a pixel's 16 samples fall on the hub and on the mark.
struct SampleCount {
  int hub = 0;
  int mark = 0;
};
SampleCount CountSamples(State state, int n, int x, int y);

// Whether a design point belongs to the mark (outside the hub).
bool inMark(double x, double y);
// The distance from p to the closed segment a-b.
double segmentDist(Point p, Point a, Point b);
// The six polygons of the mark: dart and spoke of the top, right and left
// corner, in that order. Computed once.
using Polygon = std::vector<Point>;
const std::array<Polygon, 6>& makeWedges();

// The design geometry.
inline constexpr Point kHubCentre{50, 56};
inline constexpr double kHubRadius = 13;
inline constexpr double kHoleRadius = 7.5;
inline constexpr std::array<Point, 3> kCorners{{{50, 9}, {91, 80}, {9, 80}}};  // top, right, left

// The colours: the mark on a light and on a dark taskbar, the hub by state,
// and the grey of the off state on either taskbar.
inline constexpr RGB kForegroundLight{29, 90, 142};
inline constexpr RGB kForegroundDark{239, 230, 210};
inline constexpr RGB kHubAmber{201, 150, 43};  // connecting and relay
inline constexpr RGB kHubGreen{47, 143, 106};  // direct
inline constexpr RGB kHubRust{181, 101, 58};   // error
inline constexpr RGB kGreyLight{91, 102, 114};
inline constexpr RGB kGreyDark{154, 163, 173};

}  // namespace cwent::tray
