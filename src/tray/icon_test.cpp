#include "tray/icon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "tray/png.h"
#include "tray/test_files_for_test.h"

namespace cwent::tray {
namespace {

constexpr State kAllStates[] = {State::kOff, State::kConnecting, State::kDirect, State::kRelay, State::kError};

RGB ColourAt(const Image& img, int x, int y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2]};
}
int AlphaAt(const Image& img, int x, int y) { return img.at(x, y)[3]; }

TEST(Icon, SizeIsAtLeastEight) {
  const std::pair<int, int> sizes[] = {{0, 8}, {-5, 8}, {7, 8}, {8, 8}, {9, 9}, {16, 16}, {256, 256}};
  for (const auto& [size, n] : sizes) {
    const Image img = Icon(State::kDirect, size, false);
    EXPECT_EQ(img.n, n) << size;
    EXPECT_EQ(img.rgba.size(), 4u * n * n) << size;
    EXPECT_EQ(BGRA(img).size(), 4u * n * n) << size;
  }
}

TEST(Icon, HubColourByStateAndTheme) {
  // At 64 px the pixel (32, 42) lies wholly in the hub's ring, outside the
  // connecting state's hole.
  struct Case {
    State state;
    bool dark;
    RGB hub;
  };
  const Case cases[] = {
      {State::kConnecting, false, kHubAmber},
      {State::kRelay, false, kHubAmber},
      {State::kDirect, false, kHubGreen},
      {State::kError, false, kHubRust},
      {State::kDirect, true, kHubGreen},
      {State::kOff, false, kGreyLight},
      {State::kOff, true, kGreyDark},
      {static_cast<State>(5), false, kGreyLight},
      {static_cast<State>(-1), true, kGreyDark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.state) + (c.dark ? " dark" : " light"));
    const Image img = Icon(c.state, 64, c.dark);
    EXPECT_EQ(CountSamples(c.state, 64, 32, 42).hub, 16);
    EXPECT_EQ(AlphaAt(img, 32, 42), 255);
    EXPECT_EQ(ColourAt(img, 32, 42), c.hub);
  }
}

TEST(Icon, OffAndUnknownStatesAreOneGrey) {
  for (const State s : {State::kOff, static_cast<State>(5), static_cast<State>(-1)}) {
    for (const bool dark : {false, true}) {
      const Image img = Icon(s, 32, dark);
      std::set<std::tuple<int, int, int>> colours;
      for (int y = 0; y < img.n; ++y) {
        for (int x = 0; x < img.n; ++x) {
          if (AlphaAt(img, x, y) == 0) continue;
          const RGB c = ColourAt(img, x, y);
          colours.insert({c.r, c.g, c.b});
        }
      }
      const RGB grey = dark ? kGreyDark : kGreyLight;
      EXPECT_EQ(colours, (std::set<std::tuple<int, int, int>>{{grey.r, grey.g, grey.b}})) << String(s) << dark;
    }
  }
  // The other states use the foreground for the mark and their hub colour.
  const Image direct = Icon(State::kDirect, 32, true);
  EXPECT_EQ(ColourAt(direct, 16, 4), kForegroundDark);  // the top corner's dart
  EXPECT_GT(AlphaAt(direct, 16, 4), 0);
}

TEST(Icon, SampleTiesTakeTheForeground) {
  // Find pixels on the hub's rim where the spokes meet it, by their sample
  // counts, and check the colour rule on each kind.
  bool tie = false, hub_wins = false, mark_wins = false;
  for (int n = 8; n <= 64 && !(tie && hub_wins && mark_wins); ++n) {
    const Image img = Icon(State::kDirect, n, false);
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        const SampleCount c = CountSamples(State::kDirect, n, x, y);
        if (c.hub == 0 || c.mark == 0) continue;
        SCOPED_TRACE(::testing::Message() << n << " px at " << x << "," << y << ": " << c.hub << "/" << c.mark);
        EXPECT_EQ(AlphaAt(img, x, y), (c.hub + c.mark) * 255 / 16);
        EXPECT_EQ(ColourAt(img, x, y), c.hub > c.mark ? kHubGreen : kForegroundLight);
        if (c.hub == 8 && c.mark == 8) {
          tie = true;
          EXPECT_EQ(AlphaAt(img, x, y), 255);
        }
        hub_wins = hub_wins || c.hub > c.mark;
        mark_wins = mark_wins || c.hub < c.mark;
      }
    }
  }
  EXPECT_TRUE(tie);
  EXPECT_TRUE(hub_wins);
  EXPECT_TRUE(mark_wins);
}

TEST(Icon, ConnectingHoleShowsTheSpokeTips) {
  constexpr int n = 256;
  const double px = n / 100.0;
  const Image connecting = Icon(State::kConnecting, n, false);
  const Image direct = Icon(State::kDirect, n, false);
  // The hole's centre is transparent; in the other states it is hub.
  const int cx = static_cast<int>(kHubCentre.x * px), cy = static_cast<int>(kHubCentre.y * px);
  EXPECT_EQ(AlphaAt(connecting, cx, cy), 0);
  EXPECT_EQ(AlphaAt(direct, cx, cy), 255);

  for (const Point corner : kCorners) {
    const double h = std::hypot(kHubCentre.x - corner.x, kHubCentre.y - corner.y);
    const Point tip{kHubCentre.x - 6.5 * (kHubCentre.x - corner.x) / h,
                    kHubCentre.y - 6.5 * (kHubCentre.y - corner.y) / h};
    SCOPED_TRACE(::testing::Message() << "tip at " << tip.x << "," << tip.y);
    // The pixels around the tip (within one pixel of it) inside the hole.
    int best = 0;
    for (int y = static_cast<int>(tip.y * px) - 2; y <= static_cast<int>(tip.y * px) + 2; ++y) {
      for (int x = static_cast<int>(tip.x * px) - 2; x <= static_cast<int>(tip.x * px) + 2; ++x) {
        const double dx = (x + 0.5) / px - tip.x, dy = (y + 0.5) / px - tip.y;
        if (std::hypot(dx, dy) * px > 1.5) continue;
        if (AlphaAt(connecting, x, y) > 0) {
          EXPECT_EQ(ColourAt(connecting, x, y), kForegroundLight);
          best = std::max(best, AlphaAt(connecting, x, y));
        }
        EXPECT_EQ(ColourAt(direct, x, y), kHubGreen);  // covered by the hub
      }
    }
    EXPECT_GT(best, 0);
  }
}

TEST(Icon, BGRAOrder) {
  Image img;
  img.n = 8;
  img.rgba.assign(4 * 64, 0);
  const uint8_t first[] = {10, 20, 30, 40};
  std::copy(first, first + 4, img.rgba.begin());
  const uint8_t second_row[] = {1, 2, 3, 4};
  std::copy(second_row, second_row + 4, img.rgba.begin() + 4 * 8);
  const std::vector<uint8_t> b = BGRA(img);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4), (std::vector<uint8_t>{30, 20, 10, 40}));
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 32, b.begin() + 36), (std::vector<uint8_t>{3, 2, 1, 4}));

  // On a real icon the alpha stays straight: a partly covered pixel keeps
  // its full colour.
  const Image icon = Icon(State::kError, 16, false);
  const std::vector<uint8_t> ib = BGRA(icon);
  for (size_t i = 0; i < ib.size(); i += 4) {
    if (ib[i + 3] == 0 || ib[i + 3] == 255) continue;
    const RGB c{ib[i + 2], ib[i + 1], ib[i]};
    EXPECT_TRUE(c == kForegroundLight || c == kHubRust) << i / 4;
  }
}

TEST(Geometry, SegmentDistance) {
  struct Case {
    Point p, a, b;
    double want;
  };
  const Case cases[] = {
      {{5, 3}, {0, 0}, {10, 0}, 3},   // over the segment
      {{-3, 4}, {0, 0}, {10, 0}, 5},  // before a: to a
      {{13, 4}, {0, 0}, {10, 0}, 5},  // beyond b: to b
      {{0, 0}, {0, 0}, {10, 0}, 0},  {{1, 1}, {0, 0}, {2, 2}, 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(segmentDist(c.p, c.a, c.b), c.want);
}

TEST(Geometry, MarkShape) {
  const auto& w = makeWedges();
  ASSERT_EQ(w.size(), 6u);
  for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i].size(), i % 2 == 0 ? 4u : 3u);
  // The top corner points straight down at the hub.
  EXPECT_NEAR(w[0][1].x, 50, 1e-9);
  EXPECT_NEAR(w[0][1].y, 9 + 16.9, 1e-9);
  EXPECT_NEAR(w[1][1].y, 56 - 6.5, 1e-9);
  EXPECT_NEAR(w[0][0].x, 63, 1e-9);

  struct Case {
    Point p;
    bool in;
  };
  const Case cases[] = {
      {{50, 20}, true},                                               // inside the top dart
      {{50, 14}, true},                                               // in the dart's notch, but near the edges
      {{50, 35}, true},                                               // on the top spoke
      {{50, 83}, false},                                              // exactly the half-width from the bottom edge
      {{50, 82.9}, true},   {{50, 77.1}, true}, {{50, 76.9}, false},  // inside the triangle, away from edges and wedges
      {{70.5, 44.5}, true},                                           // the middle of the top-right edge
      {{0, 0}, false},      {{50, 56}, false},                        // the hub's centre is not mark
  };
  for (const Case& c : cases) EXPECT_EQ(inMark(c.p.x, c.p.y), c.in) << c.p.x << "," << c.p.y;
}

// Writes the five states at 64 px, light over a light taskbar colour and
// dark over a dark one, into one picture for a person to look at.
TEST(Icon, PreviewPicture) {
  constexpr int n = 64, pad = 8;
  constexpr int w = 5 * (n + pad) + pad, h = 2 * (n + pad) + pad;
  std::vector<uint8_t> rgba(4 * w * h);
  for (int row = 0; row < 2; ++row) {
    const bool dark = row == 1;
    const RGB bg = dark ? RGB{32, 32, 32} : RGB{243, 243, 243};
    for (int y = row * (n + pad); y < (row + 1) * (n + pad) + (row == 1 ? pad : 0); ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &rgba[4 * (y * w + x)];
        p[0] = bg.r, p[1] = bg.g, p[2] = bg.b, p[3] = 255;
      }
    }
    for (int s = 0; s < 5; ++s) {
      const Image icon = Icon(kAllStates[s], n, dark);
      for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
          const uint8_t* src = icon.at(x, y);
          uint8_t* p = &rgba[4 * ((pad + row * (n + pad) + y) * w + pad + s * (n + pad) + x)];
          for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((src[k] * src[3] + p[k] * (255 - src[3])) / 255);
        }
      }
    }
  }
  const std::vector<uint8_t> png = EncodePNG(w, h, rgba);
  const std::string path = testing::BinaryPath("tray_icons.png");
  ASSERT_TRUE(testing::WriteAll(path, std::string(png.begin(), png.end()))) << path;
}

}  // namespace
}  // namespace cwent::tray
