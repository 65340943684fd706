/*
 * Runs centred_window over a table of DPI and work area pairs and compares whole boxes, so a wrong
 * position fails as surely as a wrong size.
 */
#include "app/shell/webview2/window_geometry.h"

#include <gtest/gtest.h>

namespace lumeno::webview2 {
namespace {

TEST(WindowGeometry, ScaledByDpiAndCentredInTheWorkArea) {
  struct Case {
    unsigned dpi;
    Box work;
    Box expected;
  };
  // Odd leftovers truncate: at 120 dpi, (1920 - 675) / 2 is 622. The work area's origin is added
  // last, so the second monitor gives 1920 + 370 = 2290.
  const Case cases[] = {
      {96, {0, 0, 1280, 1024}, {370, 312, 540, 400}},
      {0, {0, 0, 1280, 1024}, {370, 312, 540, 400}},        // unknown: 100 %
      {120, {0, 0, 1920, 1040}, {622, 270, 675, 500}},      // 125 %, taskbar below
      {144, {0, 0, 2560, 1400}, {875, 400, 810, 600}},      // 150 %
      {168, {0, 0, 2560, 1400}, {807, 350, 945, 700}},      // 175 %
      {192, {0, 0, 3840, 2100}, {1380, 650, 1080, 800}},    // 200 %
      {96, {1920, 40, 1280, 984}, {2290, 332, 540, 400}},   // second monitor, taskbar on top
      {96, {-1280, 0, 1280, 1024}, {-910, 312, 540, 400}},  // monitor left of the primary
      {96, {0, 0, 500, 300}, {-20, -50, 540, 400}},         // smaller than the window
  };
  for (const Case& c : cases) {
    // Names the failing row, since every row shares one assertion.
    SCOPED_TRACE(::testing::Message()
                 << c.dpi << " dpi, work " << c.work.left << "," << c.work.top);
    EXPECT_EQ(centred_window(c.dpi, c.work), c.expected);
  }
}

}  // namespace
}  // namespace lumeno::webview2
